/*
 * Checks that calls made on other threads run on the Qt GUI thread and that results, exceptions,
 * timeouts and closing get back to the caller. The test thread plays the GUI thread: the fixture
 * creates the application on it, and from_worker keeps its events flowing while a second thread
 * calls the dispatcher. The timeout and closing tests start their own thread instead, so that this
 * thread can leave the event loop unserved.
 */
#include "app_gui/application/open_api/main_thread_dispatcher.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace tundrel {
namespace {

// QCoreApplication keeps references to argc and argv, so all three are static and live as long as
// the application.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "main_thread_dispatcher_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs fn on a thread of its own while this (the GUI) thread serves its event loop.
template <class F>
auto from_worker(F fn) {
  auto future = std::async(std::launch::async, std::move(fn));
  // A plain get() here would block the thread the dispatched call has to run on, and both sides
  // would wait for each other.
  while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // get() also rethrows whatever fn threw, so a failure on the worker fails the test.
  return future.get();
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() { application(); }
};

TEST_F(DispatcherTest, RunsOnTheGuiThreadAndGivesTheResult) {
  MainThreadDispatcher dispatcher;
  const auto gui = std::this_thread::get_id();
  std::thread::id ran_on;
  Value v = from_worker([&] { return dispatcher.call([&] { ran_on = std::this_thread::get_id(); return Value(42); }); });
  EXPECT_EQ(v, Value(42));
  EXPECT_EQ(ran_on, gui);
}

TEST_F(DispatcherTest, OnItsOwnThreadRunsAtOnce) {
  MainThreadDispatcher dispatcher;
  EXPECT_EQ(dispatcher.call([] { return Value("now"); }), Value("now"));  // no event loop needed
}

TEST_F(DispatcherTest, FailuresReachTheCaller) {
  MainThreadDispatcher dispatcher;
  EXPECT_THROW(dispatcher.call(std::function<Value()>()), std::invalid_argument);
  try {
    dispatcher.call(std::function<Value()>());
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "fn must be callable");
  }
  // The exception is thrown on the GUI thread but caught inside the worker, which hands back its
  // text.
  std::string message = from_worker([&]() -> std::string {
    try {
      dispatcher.call([]() -> Value { throw std::runtime_error("window said no"); });
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  });
  EXPECT_EQ(message, "window said no");
}

TEST_F(DispatcherTest, ATimedOutHandoffIsAbandonedAndSkipped) {
  MainThreadDispatcher dispatcher(std::chrono::milliseconds(50));
  std::atomic<int> ran{0};
  // The GUI thread is busy (it serves no events) while the worker waits.
  auto future = std::async(std::launch::async, [&]() -> std::string {
    try {
      dispatcher.call([&] {
        ++ran;
        return Value();
      });
    } catch (const MainThreadDispatchError& e) {
      return e.what();
    }
    return "ran";
  });
  // Blocks without processing events, so the 50 ms limit must run out before the queued function
  // can start.
  EXPECT_EQ(future.get(), "Main-thread dispatch timed out");
  EXPECT_EQ(dispatcher.abandoned_count(), 1u);
  // The GUI thread gets to it later: nothing runs.
  QCoreApplication::processEvents();
  EXPECT_EQ(dispatcher.run_pending(), 0u);
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(DispatcherTest, ClosingFailsWaitingAndLaterCalls) {
  // With a 30 second limit, a wait that ends early can only come from close().
  MainThreadDispatcher dispatcher(std::chrono::seconds(30));
  std::atomic<bool> queued{false};
  auto future = std::async(std::launch::async, [&]() -> std::string {
    queued = true;
    try {
      dispatcher.call([] { return Value(); });
    } catch (const MainThreadDispatchError& e) {
      return e.what();
    }
    return "ran";
  });
  while (!queued) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the call reach its wait
  dispatcher.close();
  EXPECT_EQ(future.get(), "Main-thread dispatch is closed");
  std::string later = from_worker([&]() -> std::string {
    try {
      dispatcher.call([] { return Value(); });
    } catch (const MainThreadDispatchError& e) {
      return e.what();
    }
    return "ran";
  });
  EXPECT_EQ(later, "Main-thread dispatch is closed");
}

TEST_F(DispatcherTest, ManyCallersAreServedInTurn) {
  MainThreadDispatcher dispatcher;
  int counter = 0;  // touched on the GUI thread only
  int total = from_worker([&] {
    std::vector<std::future<Value>> calls;
    for (int i = 0; i < 16; ++i)
      calls.push_back(std::async(std::launch::async, [&] { return dispatcher.call([&] { return Value(++counter); }); }));
    int sum = 0;
    for (auto& c : calls) sum += static_cast<int>(c.get().as_int());
    return sum;
  });
  EXPECT_EQ(counter, 16);
  // The callers finish in no fixed order, but each gets a distinct value from 1 to 16, so the sum
  // is 136 whatever the order.
  EXPECT_EQ(total, 16 * 17 / 2);
}

}  // namespace
}  // namespace tundrel
