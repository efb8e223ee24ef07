// The activity indicator beside the prompt: hidden until a turn starts, the
// status or the running tool, the elapsed time, the pulsing dot, and stop.
#include "app_gui/ui/ai/activity_indicator.h"

#include <QLayout>
#include <QTest>

#include "app_gui/theme_tokens.h"
#include "chat_fixture.h"

namespace tundrel {
namespace {

// The indicator reads its time from `ms` through the lambda, so tests move the clock by assignment
// instead of sleeping.
class ActivityIndicatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensure_application("activity_indicator_test"); }
  void SetUp() override {
    ASSERT_TRUE(set_language("en"));
    window.resize(320, 40);
    auto* layout = new QHBoxLayout(&window);
    layout->addWidget(indicator);
    window.show();
    // isVisible() is true only when the parents are shown too, so without a visible window the
    // visibility checks would say nothing about the indicator.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // Not zero, so elapsed time has to be measured from the start and can't simply be the clock's
  // reading.
  std::int64_t ms = 5000;
  QWidget window;
  // Declared after the window, which must exist first and, as its parent, deletes it.
  ActivityIndicator* indicator = new ActivityIndicator(&window, [this] { return ms; });
};

TEST_F(ActivityIndicatorTest, StatesFromStartToStop) {
  EXPECT_FALSE(indicator->isVisible());
  EXPECT_FALSE(indicator->is_active());
  EXPECT_EQ(indicator->elapsed_seconds(), 0.0);

  indicator->start("Thinking");
  EXPECT_TRUE(indicator->isVisible());
  EXPECT_TRUE(indicator->is_active());
  EXPECT_TRUE(indicator->dot()->is_pulsing());
  EXPECT_TRUE(indicator->tick_timer().isActive());
  EXPECT_EQ(indicator->tick_timer().interval(), 1000);
  EXPECT_EQ(indicator->status_label()->text().toStdString(), "Thinking");
  EXPECT_EQ(indicator->elapsed_label()->text().toStdString(), "0s");

  struct Step {
    std::int64_t at_ms;
    const char* elapsed;
  };
  // Seconds are cut off, not rounded: 59'999 ms is still "59s". From a minute on they get two
  // digits: 125'000 ms is 2 * 60 + 5 seconds, so "2m 05s".
  const Step steps[] = {{1000, "1s"}, {59'999, "59s"}, {60'000, "1m 00s"}, {125'000, "2m 05s"}};
  for (const Step& s : steps) {
    ms = 5000 + s.at_ms;
    // Called directly, so the test needn't wait for the one-second timer.
    indicator->refresh();
    EXPECT_EQ(indicator->elapsed_label()->text().toStdString(), s.elapsed) << s.at_ms;
  }
  EXPECT_DOUBLE_EQ(indicator->elapsed_seconds(), 125.0);

  indicator->set_tool_name("search_records");
  EXPECT_EQ(indicator->status_text().toStdString(), t("ai.activityRunningTool", vmap({{"tool", "search_records"}})));
  // An empty name ends the tool display and brings back the status given to start().
  indicator->set_tool_name("");
  EXPECT_EQ(indicator->status_text().toStdString(), "Thinking");

  indicator->stop();
  EXPECT_FALSE(indicator->isVisible());
  EXPECT_FALSE(indicator->is_active());
  EXPECT_FALSE(indicator->dot()->is_pulsing());
  // A stop in mid-pulse must not leave the dot half faded.
  EXPECT_DOUBLE_EQ(indicator->dot()->opacity(), 1.0);
  EXPECT_FALSE(indicator->tick_timer().isActive());

  // A new start counts from zero and forgets the tool.
  indicator->start("Again");
  indicator->set_tool_name("takeout");
  indicator->stop();
  indicator->start("Fresh");
  EXPECT_EQ(indicator->status_text().toStdString(), "Fresh");
  // The clock still reads 130'000 here, so "0s" shows that the start time was taken anew.
  EXPECT_EQ(indicator->elapsed_label()->text().toStdString(), "0s");
}

TEST_F(ActivityIndicatorTest, ALongStatusIsElidedWithTheFullTextAsTooltip) {
  indicator->start("short");
  EXPECT_TRUE(indicator->status_label()->toolTip().isEmpty());
  // 200 wide letters can't fit a window 320 pixels across, whatever the font in normal use.
  const QString long_text = QString(200, QLatin1Char('w'));
  indicator->start(long_text);
  // Lets the layout settle, since the shortened text depends on the label's width.
  QApplication::processEvents();
  EXPECT_NE(indicator->status_label()->text(), long_text);
  // U+2026, the single ellipsis character, not three dots.
  EXPECT_TRUE(indicator->status_label()->text().endsWith(QChar(0x2026)));
  EXPECT_FALSE(indicator->status_label()->toolTip().isEmpty());
  // The accessible name keeps the whole text, so screen readers don't get the shortened one.
  EXPECT_EQ(indicator->status_label()->accessibleName(), long_text);

  // With no status the label gives up its place, while the elapsed time stays visible.
  indicator->start("");
  EXPECT_FALSE(indicator->status_label()->isVisible());
  EXPECT_TRUE(indicator->elapsed_label()->isVisible());
}

TEST_F(ActivityIndicatorTest, TheDotPulsesBetweenAQuarterAndFull) {
  PulsingDot* dot = indicator->dot();
  EXPECT_EQ(dot->size(), QSize(14, 14));
  EXPECT_EQ(dot->animation()->duration(), 900);
  EXPECT_DOUBLE_EQ(dot->animation()->startValue().toDouble(), 0.25);
  EXPECT_DOUBLE_EQ(dot->animation()->endValue().toDouble(), 1.0);
  EXPECT_EQ(dot->animation()->easingCurve().type(), QEasingCurve::InOutSine);
  // In Qt, -1 means the animation repeats until it is stopped.
  EXPECT_EQ(dot->animation()->loopCount(), -1);
  EXPECT_EQ(dot->color(), QColor(QString::fromStdString(resolve_theme_token("indicator-active", std::nullopt, "#38bdf8"))));
  indicator->start("x");
  // Proves that the animation really drives the opacity; 3000 ms leaves room for more than three
  // pulses of 900 ms.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dot->opacity() < 0.9; }, 3000));
  EXPECT_GE(dot->opacity(), 0.25);
}

TEST_F(ActivityIndicatorTest, LayoutAndNames) {
  EXPECT_EQ(indicator->objectName().toStdString(), "activityIndicator");
  EXPECT_EQ(indicator->status_label()->objectName().toStdString(), "activityStatusLabel");
  EXPECT_EQ(indicator->elapsed_label()->objectName().toStdString(), "activityElapsedLabel");
  EXPECT_EQ(indicator->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
  EXPECT_EQ(indicator->layout()->spacing(), 4);
  EXPECT_EQ(indicator->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_FALSE(indicator->accessibleName().isEmpty());
  // Plain text, so that markup characters in a status or tool name appear as typed.
  EXPECT_EQ(indicator->status_label()->textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace tundrel
