/*
 * Checks the one-line description of a plan item in English and in Chinese. Both tests run the
 * same table of items, built by the plan item builders, and differ only in the language they set
 * first and the column they compare.
 */
#include "app_gui/plan_item_desc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_gui/i18n.h"
#include "lib/plan/plan_items.h"

namespace tundrel {
namespace {

// Nine columns to a row, so position 5 reads A5 and position 10 starts the next row as B1.
Value alnum_9x9() { return vmap({{"rows", 9}, {"cols", 9}, {"indexing", "alphanumeric"}}); }

struct Case {
  const char* name;
  Value item;
  std::string english;
  std::string chinese;
};

// Actions may be given in Chinese, as in the second takeout word, and still be described in the
// current language.
std::vector<Case> cases() {
  // An action with no translation is shown capitalised in both languages, while the words around
  // it are still translated.
  Value unknown = build_record_plan_item("thaw", 3, 4, 1, "2024-01-01");
  return {
      {"move to another box", build_record_plan_item("move", 12, 5, 1, "2024-01-01", 7, 2),
       "Move | ID 12 | Box 1:A5 → Box 2:A7", "移动 | ID 12 | 盒 1:A5 → 盒 2:A7"},
      {"move in its box", build_record_plan_item("move", 12, 5, 1, "2024-01-01", 7),
       "Move | ID 12 | Box 1:A5 → A7", "移动 | ID 12 | 盒 1:A5 → A7"},
      {"takeout", build_record_plan_item("取出", 3, 4, 1, "2024-01-01"), "Takeout | ID 3 | Box 1:A4",
       "取出 | ID 3 | 盒 1:A4"},
      {"edit", build_edit_plan_item(5, vmap({{"a", 1}}), 2, 10), "Edit | ID 5 | Box 2:B1", "编辑 | ID 5 | 盒 2:B1"},
      {"add", build_add_plan_item(1, vlist({1, 2}), "2024-01-01"), "Add | Box 1 | Positions [A1, A2]",
       "新增 | 盒 1 | 位置 [A1, A2]"},
      {"rollback", build_rollback_plan_item("/data/backups/inventory.20240101.bak"),
       "Rollback | inventory.20240101.bak", "回滚 | inventory.20240101.bak"},
      {"rollback latest", build_rollback_plan_item(""), "Rollback | latest backup", "回滚 | 最近的备份"},
      {"another action keeps its name", unknown, "Thaw | ID 3 | Box 1:A4", "Thaw | ID 3 | 盒 1:A4"},
  };
}

TEST(PlanItemDescLocalized, English) {
  // Asserted, since every comparison below depends on the switch having worked.
  ASSERT_TRUE(set_language("en"));
  for (const auto& c : cases()) EXPECT_EQ(build_localized_plan_item_desc(c.item, alnum_9x9()), c.english) << c.name;
}

TEST(PlanItemDescLocalized, Chinese) {
  ASSERT_TRUE(set_language("zh-CN"));
  for (const auto& c : cases()) EXPECT_EQ(build_localized_plan_item_desc(c.item, alnum_9x9()), c.chinese) << c.name;
  // The action is matched after trimming and without regard to case.
  EXPECT_EQ(localized_plan_action_label(" TAKEOUT "), "取出");
}

}  // namespace
}  // namespace tundrel
