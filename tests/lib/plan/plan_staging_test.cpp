// Staging into the real plan store through the gate with the executor's
// preflight: all of a request enters the store, or none of it.
#include "lib/plan/plan_staging.h"

#include <gtest/gtest.h>

#include "lib/dispatch/gui_bridge.h"
#include "lib/plan/plan_executor.h"
#include "lib/plan/plan_items.h"
#include "lib/plan/plan_store.h"
#include "lib/store/file_store_fixture.h"

namespace tundrel {
namespace {

Value move(std::int64_t id, std::int64_t pos, std::int64_t to_pos) {
  return build_record_plan_item("move", id, pos, 1, "2025-03-10", to_pos);
}

class PlanStagingTest : public test::FileStoreTest {
 protected:
  PlanStagingTest() {
    put(dataset(), test::document(vlist({test::record(1, 1, 1, "one"), test::record(2, 1, 2, "two")})));
    clear_plan_source_document_cache(store);
    before = test::read_file(dataset());
  }
  ~PlanStagingTest() override { clear_plan_source_document_cache(store); }
  GuiToolBridge bridge{store};
  PlanStore plan;
  std::string before;
};

TEST_F(PlanStagingTest, AGoodRequestEntersTheStoreWhole) {
  StageResult r = stage_plan_items(plan, vlist({move(1, 1, 10), move(2, 2, 11)}), dataset(), bridge);
  EXPECT_TRUE(r.staged()) << r.gate.debug_string();
  EXPECT_EQ(r.added, 2u);
  EXPECT_EQ(plan.count(), 2u);
  EXPECT_EQ(test::read_file(dataset()), before) << "staging writes nothing";
}

// The preflight sees the whole future plan: a move onto a slot still held, or
// onto one an already staged move takes, blocks the request, and nothing of it
// is staged.
TEST_F(PlanStagingTest, ABlockedItemKeepsTheWholeRequestOut) {
  EXPECT_FALSE(stage_plan_items(plan, vlist({move(2, 2, 1), move(1, 1, 12)}), dataset(), bridge).staged())
      << "position 1 is still record 1's when record 2 would move there; the good move stays out too";
  EXPECT_EQ(plan.count(), 0u);

  ASSERT_TRUE(stage_plan_items(plan, vlist({move(1, 1, 10)}), dataset(), bridge).staged());
  StageResult r = stage_plan_items(plan, vlist({move(2, 2, 10)}), dataset(), bridge);
  EXPECT_FALSE(r.staged());
  EXPECT_EQ(r.added, 0u);
  EXPECT_EQ(plan.count(), 1u);
  EXPECT_EQ(test::read_file(dataset()), before);
}

}  // namespace
}  // namespace tundrel
