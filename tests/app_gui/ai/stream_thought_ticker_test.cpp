// The thinking time: counted while running, kept over pauses, and ticking
// every 100 ms only while it runs.
#include "app_gui/ai/stream_thought_ticker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace tundrel {
namespace {

// Drives the ticker with a clock held in a member, so the counted time depends only on what a test
// adds to it. The ticks themselves come from a real Qt timer and need a running event loop, which
// the second test provides by processing events.
class StreamThoughtTickerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt allows one application object per process and its timers need one, so an existing object
    // is reused.
    if (!QCoreApplication::instance()) {
      // Qt keeps referring to argc and argv while the application exists, so they must outlive
      // this function.
      static int argc = 1;
      static char name[] = "stream_thought_ticker_test";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);
    }
  }
  std::int64_t ms = 1000;
  // Declared after `ms`, which its clock reads, so the value is set before the ticker is built.
  StreamThoughtTicker ticker{nullptr, [this] { return ms; }};
};

TEST_F(StreamThoughtTickerTest, CountsWhileRunningAndKeepsTheTimeOverPauses) {
  struct Step {
    const char* what;
    std::int64_t advance;
    void (StreamThoughtTicker::*action)();
    const char* text;
    bool running;
  };
  // Counting starts at 0; 1250 ms give 1.2s, the 5000 ms of pause add nothing, and 500 more make
  // 1.75 s, shown as 1.8s.
  const Step steps[] = {
      {"not started", 0, nullptr, "0.0s", false},
      {"started", 0, &StreamThoughtTicker::start, "0.0s", true},
      {"1.25 s later", 1250, nullptr, "1.2s", true},
      {"paused", 0, &StreamThoughtTicker::pause, "1.2s", false},
      {"time passes while paused", 5000, nullptr, "1.2s", false},
      {"resumed", 0, &StreamThoughtTicker::start, "1.2s", true},
      {"0.5 s more", 500, nullptr, "1.8s", true},
      {"a second start changes nothing", 0, &StreamThoughtTicker::start, "1.8s", true},
      {"reset", 0, &StreamThoughtTicker::reset, "0.0s", false},
      {"a pause when stopped changes nothing", 700, &StreamThoughtTicker::pause, "0.0s", false},
  };
  for (const Step& s : steps) {
    // Time moves before the action, so a pause would include its row's advance.
    ms += s.advance;
    if (s.action) (ticker.*s.action)();
    EXPECT_EQ(ticker.elapsed_text().toStdString(), s.text) << s.what;
    EXPECT_EQ(ticker.is_running(), s.running) << s.what;
    EXPECT_EQ(ticker.timer().isActive(), s.running) << s.what;
  }
}

TEST_F(StreamThoughtTickerTest, TicksEveryHundredMilliseconds) {
  EXPECT_EQ(ticker.timer().interval(), STREAM_THOUGHT_TICK_MS);
  int ticks = 0;
  QObject::connect(&ticker, &StreamThoughtTicker::tick, [&] { ++ticks; });
  ticker.start();
  QElapsedTimer waited;
  waited.start();
  while (ticks < 2 && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_GE(ticks, 2);
  ticker.pause();
  const int after_pause = ticks;
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(ticks, after_pause);
}

}  // namespace
}  // namespace tundrel
