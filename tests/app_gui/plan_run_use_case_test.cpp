#include "app_gui/application/plan_run_use_case.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/dispatch/gui_bridge.h"
#include "lib/plan/plan_executor.h"
#include "lib/store/file_store_fixture.h"

namespace tundrel {
namespace {

TEST(PlanRunUseCaseTest, CollectsOneRowPerItem) {
  // The four items cover success with a response, success without one, a failure, and an ok that
  // is the number 1 instead of true.
  Value report = vmap({{"items", vlist({vmap({{"ok", true}, {"item", vmap({{"action", "add"}})},
                                              {"response", vmap({{"ok", true}})}}),
                                        vmap({{"ok", true}, {"item", vmap({{"action", "move"}})}}),
                                        vmap({{"ok", false}, {"item", vmap({{"action", "takeout"}})},
                                              {"message", "Position 3 is empty"}, {"error_code", "empty_position"}}),
                                        vmap({{"ok", 1}, {"item", Value()}})})}});
  Value rows = PlanRunUseCase::collect_results(report);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.at(0), vmap({{"status", "OK"}, {"item", vmap({{"action", "add"}})}, {"info", vmap({{"ok", true}})}}));
  // Without a response the info is an empty map, not null.
  EXPECT_EQ(rows.at(1).get("info"), Value::make_map());
  EXPECT_EQ(rows.at(2).get("status").as_string(), "FAIL");
  EXPECT_EQ(rows.at(2).get("info"),
            vmap({{"message", "Position 3 is empty"}, {"error_code", "empty_position"}}));
  EXPECT_EQ(rows.at(3).get("status").as_string(), "FAIL");  // only a real true counts
  // Items that are not a list give no rows rather than an error.
  EXPECT_EQ(PlanRunUseCase::collect_results(vmap({{"items", "none"}})), Value::make_list());
}

TEST(PlanRunUseCaseTest, ExecuteRunsThePlanAndCollects) {
  std::string seen_mode;
  // The first callback replaces the run and the second the summary; the run echoes its first item
  // so that there is one row to collect.
  PlanRunUseCase use_case(
      [&](const std::filesystem::path&, const Value& items, const std::string& mode) {
        seen_mode = mode;
        return vmap({{"items", vlist({vmap({{"ok", true}, {"item", items.at(0)}})})}});
      },
      [](const Value& report, const Value&) { return vmap({{"count", static_cast<std::int64_t>(report.get("items").size())}}); });
  // An empty mode must reach the runner as "execute".
  PlanRunResult result = use_case.execute("/x/inventory.yaml", vlist({vmap({{"action", "add"}})}), "");
  EXPECT_EQ(seen_mode, "execute");
  EXPECT_EQ(result.results.size(), 1u);
  EXPECT_EQ(use_case.summarize(result.report).get("count"), Value(1));
}

// Record id, position and action are repeated in the payload, so both copies are filled from the
// same arguments.
Value takeout_item(std::int64_t id, std::int64_t box, std::int64_t pos) {
  Value payload = vmap({{"record_id", id}, {"position", pos}, {"date_str", ""}, {"action", "takeout"}});
  return vmap({{"action", "takeout"}, {"box", box}, {"position", pos}, {"record_id", id}, {"source", "human"},
               {"payload", std::move(payload)}});
}

class PlanRunUseCaseStoreTest : public test::FileStoreTest {
 protected:
  PlanRunUseCaseStoreTest() {
    // Records 1 and 2 are stored in box 1 at positions 1 and 2.
    put(dataset(), test::document(vlist({test::record(1, 1, 1, "one"), test::record(2, 1, 2, "two")})));
  }
  GuiToolBridge bridge{store};
};

TEST_F(PlanRunUseCaseStoreTest, RunsTheRealExecutor) {
  PlanRunUseCase use_case(store);
  // The first takeout matches its record, but the second names position 8 while record 2 is at 2.
  // That one mismatch must make both items fail.
  PlanRunResult result = use_case.execute(dataset(), vlist({takeout_item(1, 1, 1), takeout_item(2, 1, 8)}), &bridge);
  store.clear_write_through_cache();
  ASSERT_EQ(result.results.size(), 2u);
  std::set<std::string> statuses;
  // A set merges equal statuses, so one FAIL in it, together with the two rows asserted above,
  // shows that both rows failed.
  for (const Value& row : result.results.as_list()) statuses.insert(std::string(row.get("status").as_string()));
  EXPECT_EQ(statuses, (std::set<std::string>{"FAIL"}));  // one takeout request: both or neither
  Value summary = use_case.summarize(result.report, vmap({{"attempted", false}}));
  // Failures are counted per item: the single request counts as two.
  EXPECT_EQ(summary.get("fail_count"), Value(2));
  EXPECT_EQ(summary.get("applied_count"), Value(0));
}

}  // namespace
}  // namespace tundrel
