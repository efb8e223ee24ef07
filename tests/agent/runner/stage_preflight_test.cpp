// The background preflight after staging, on a clock the test moves: one run
// per burst, a verdict for exactly the items it saw, one more run for a call
// that came while it ran.
#include "agent/runner/stage_preflight.h"

#include <gtest/gtest.h>

#include "agent/runner/runner_fixture.h"
#include "lib/plan/plan_staging.h"

namespace tundrel {
namespace {

using namespace std::chrono_literals;
using test::move_args;
using test::takeout_args;

std::vector<std::string> statuses(const PlanStore& plan) {
  std::vector<std::string> out;
  const Value items = plan.list_items();
  for (const Value& item : items.as_list()) out.push_back(PlanStore::validation_status(item));
  return out;
}

class StagePreflightTest : public test::RunnerTest {};

TEST_F(StagePreflightTest, ABurstOfStagingCallsLeadsToOnePreflightAfterTheLast) {
  int preflights = 0;
  PlanPreflightFn counting = [&, real = executor_preflight()](const fs::path& p, const Value& items,
                                                              const GuiToolBridge* b) {
    ++preflights;
    return real(p, items, b);
  };
  auto runner = make_runner(true, counting);
  const std::vector<Value> calls = {takeout_args(1, 1, 1), takeout_args(2, 1, 2), takeout_args(3, 2, 5),
                                    move_args(1, 1, 1, 40), move_args(2, 1, 2, 41)};
  for (const Value& args : calls) {
    const char* tool = args.get("entries").at(0).contains("to_box") ? "move" : "takeout";
    ASSERT_TRUE(truthy(runner->run(tool, args, "trace-b").get("ok")));
    EXPECT_EQ(timer->pending(), 1u) << "a new call replaces the pending timer";
    timer->advance(500ms);
  }
  EXPECT_EQ(preflights, 0);
  EXPECT_EQ(statuses(*plan), std::vector<std::string>(5, "pending"));
  timer->advance(1499ms);  // 1999 ms after the last call
  EXPECT_EQ(preflights, 0);
  timer->advance(1ms);
  EXPECT_EQ(preflights, 1);
  EXPECT_EQ(timer->pending(), 0u);
  EXPECT_EQ(runner->preflight_scheduler()->runs(), 1u);
  EXPECT_EQ(test::read_file(dataset()), before);
}

TEST_F(StagePreflightTest, TheVerdictIsWrittenOntoTheItems) {
  auto runner = make_runner();
  ASSERT_TRUE(truthy(runner->run("takeout", takeout_args(1, 1, 1), "trace-v").get("ok")));
  // Staged without a preflight: the move onto record 1's still occupied slot is
  // only found by the background run.
  ASSERT_TRUE(truthy(runner->run("move", move_args(3, 2, 5, 9), "trace-v").get("ok")));
  ASSERT_TRUE(truthy(runner->run("move", move_args(2, 1, 2, 1), "trace-v").get("ok")));
  timer->advance(STAGE_PREFLIGHT_DEBOUNCE);
  const Value items = plan->list_items();
  ASSERT_EQ(items.size(), 3u);
  // The moves run as one batch, so the good move is blocked with the bad one.
  EXPECT_EQ(statuses(*plan), (std::vector<std::string>{"valid", "invalid", "invalid"})) << items.debug_string();
  const Value state = PlanStore::validation_state(items.at(2));
  EXPECT_EQ(state.get("error_code").as_string(), "validation_failed");
  EXPECT_NE(state.get("message").as_string().find("occupied by record #1"), std::string::npos);
  EXPECT_EQ(state.get("trace_id").as_string(), "trace-v");
  EXPECT_EQ(test::read_file(dataset()), before);
}

TEST_F(StagePreflightTest, AFailingPreflightMarksEveryItemInvalid) {
  auto runner = make_runner(true, PlanPreflightFn([](const fs::path&, const Value&, const GuiToolBridge*) -> Value {
                              throw std::runtime_error("disk gone");
                            }));
  ASSERT_TRUE(truthy(runner->run("takeout", takeout_args(1, 1, 1), "t").get("ok")));
  ASSERT_TRUE(truthy(runner->run("takeout", takeout_args(2, 1, 2), "t").get("ok")));
  timer->advance(STAGE_PREFLIGHT_DEBOUNCE);
  const Value items = plan->list_items();
  for (const Value& item : items.as_list()) {
    const Value state = PlanStore::validation_state(item);
    EXPECT_EQ(state.get("status").as_string(), "invalid");
    EXPECT_EQ(state.get("error_code").as_string(), "plan_preflight_failed");
    EXPECT_EQ(state.get("message").as_string(), "Preflight exception: disk gone");
  }
}

// A call staged while the preflight runs: that run's verdict is dropped, the
// new item keeps its pending state, and exactly one more run follows.
TEST_F(StagePreflightTest, ACallDuringAPreflightLeadsToExactlyOneMoreRun) {
  AgentToolRunner* self = nullptr;
  int preflights = 0;
  std::vector<std::string> seen_during_first;
  PlanPreflightFn preflight = [&, real = executor_preflight()](const fs::path& p, const Value& items,
                                                               const GuiToolBridge* b) {
    if (++preflights == 1) {
      EXPECT_TRUE(truthy(self->run("takeout", takeout_args(2, 1, 2), "trace-2").get("ok")));
      seen_during_first = statuses(*plan);
    }
    return real(p, items, b);
  };
  auto runner = make_runner(true, preflight);
  self = runner.get();
  ASSERT_TRUE(truthy(runner->run("takeout", takeout_args(1, 1, 1), "trace-1").get("ok")));
  timer->advance(STAGE_PREFLIGHT_DEBOUNCE);
  EXPECT_EQ(seen_during_first, (std::vector<std::string>{"validating", "pending"}));
  EXPECT_EQ(preflights, 1);
  EXPECT_EQ(statuses(*plan), (std::vector<std::string>{"validating", "pending"})) << "the outdated verdict is dropped";
  EXPECT_EQ(timer->pending(), 1u);
  timer->advance(STAGE_PREFLIGHT_DEBOUNCE);
  EXPECT_EQ(preflights, 2);
  EXPECT_EQ(statuses(*plan), (std::vector<std::string>{"valid", "valid"}));
  EXPECT_EQ(timer->pending(), 0u);
  timer->advance(10s);
  EXPECT_EQ(preflights, 2);
}

// The pending timer keeps what it uses: the run may end first.
TEST_F(StagePreflightTest, APendingTimerOutlivesItsRunner) {
  auto runner = make_runner();
  ASSERT_TRUE(truthy(runner->run("takeout", takeout_args(1, 1, 1), "t").get("ok")));
  runner.reset();
  timer->advance(STAGE_PREFLIGHT_DEBOUNCE);
  EXPECT_EQ(statuses(*plan), std::vector<std::string>{"valid"});
}

// With real timer threads, once, end to end.
TEST_F(StagePreflightTest, RealTimersValidateInTheBackground) {
  AgentToolRunnerOptions options;
  options.plan_store = plan;
  AgentToolRunner runner(store, dataset(), options);
  ASSERT_TRUE(truthy(runner.run("takeout", takeout_args(1, 1, 1), "t").get("ok")));
  for (int i = 0; i < 200 && statuses(*plan) != std::vector<std::string>{"valid"}; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(statuses(*plan), std::vector<std::string>{"valid"});
}

}  // namespace
}  // namespace tundrel
