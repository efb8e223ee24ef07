// Staging from the operations panel on a real dataset through the real gate
// and plan store: accepted, already staged, blocked (nothing staged), the
// rollback that replaces the plan and its refusal, and the feedback lines.
#include "app_gui/operations/form_staging.h"

#include <gtest/gtest.h>

#include <memory>

#include "app_gui/application/app_session.h"
#include "app_gui/i18n.h"
#include "lib/paths/app_storage.h"
#include "lib/plan/plan_items.h"
#include "support/test_support.h"

namespace tundrel {
// Makes a failed comparison of two Values print their contents; without it gtest falls back to a
// generic form that is hard to read.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }

namespace {

using test::TempDir;
using test::write_file;

// Each record sits in box 1 at the position equal to its id, so takeout(n, n) is valid for 1 to 5.
// A box has 81 positions and there are three boxes; the blocked test relies on these limits.
const char* const kDataset = R"(meta:
  box_layout: {rows: 9, cols: 9, box_count: 3}
inventory:
- {id: 1, box: 1, position: 1, stored_at: '2024-01-02', note: one}
- {id: 2, box: 1, position: 2, stored_at: '2024-01-02', note: two}
- {id: 3, box: 1, position: 3, stored_at: '2024-01-02', note: three}
- {id: 4, box: 1, position: 4, stored_at: '2024-01-02', note: four}
- {id: 5, box: 1, position: 5, stored_at: '2024-01-02', note: five}
)";

// Gives each test its own data root, install directory and session, so a plan or backup made by
// one test cannot reach the next.
class FormStagingTest : public ::testing::Test {
 protected:
  // The order matters: the install directory is redirected before the session is created, and the
  // dataset is on disk before the session opens the data root.
  void SetUp() override {
    set_language("en");
    set_install_dir_for_testing(install.path());
    data_root = root.path() / "data";
    path = data_root / "inventories" / "cells" / "inventory.yaml";
    write_file(path, kDataset);
    session = std::make_unique<AppSession>(vmap({{"data_root", data_root.string()}, {"language", "en"}}));
    session->open_configured_data_root();
  }
  // The session goes first, while the redirected install directory is still in force. The override
  // is then cleared so that it does not carry over to other tests in the same process.
  void TearDown() override {
    session.reset();
    set_install_dir_for_testing({});
  }
  PlanStore& store() { return session->plan_store(); }
  // Runs the full path: the request is made from the current plan, the gate judges it, and
  // apply_stage_gate changes the plan or leaves it as it was. Tests that call store().add directly
  // fill the plan without passing the gate.
  StageOutcome stage(const Value& items) {
    StageRequest request = make_stage_request(store(), items, path);
    return apply_stage_gate(store(), request, run_stage_gate(request, session->gui_bridge()), Value());
  }
  // Box and date are fixed, so a test varies only the record and the position it claims.
  // takeout(3, 7) therefore names a slot that record 3 is not in.
  static Value takeout(std::int64_t id, std::int64_t position) {
    return build_record_plan_item(Value("takeout"), Value(id), Value(position), Value(1), Value("2026-01-02"));
  }
  // A real backup of the dataset, made by a write.
  fs::path make_backup() {
    // The backup is a side effect of executing an edit. Only the note of record 1 changes, so ids
    // and positions still fit the takeouts staged afterwards.
    Value r = session->gui_bridge().call("edit_entry", path, Value(),
                                         vmap({{"record_id", 1}, {"fields", vmap({{"note", "edited"}})},
                                               {"execution_mode", "execute"}}));
    EXPECT_EQ(r.get("ok"), Value(true)) << r.debug_string();
    // Directory order is unspecified, so the first matching file is taken; the tests make one
    // write, and any backup from it will do.
    for (const auto& entry : fs::directory_iterator(path.parent_path() / "backups"))
      if (entry.path().extension() == ".yaml" || entry.path().string().find("inventory") != std::string::npos)
        return entry.path();
    // The ASSERT macros need a function returning void, so the failure is recorded this way and an
    // empty path goes back to the caller.
    ADD_FAILURE() << "no backup was written";
    return {};
  }

  // Members are destroyed in reverse order, so the temporary directories declared first outlive
  // the session that uses files in them.
  TempDir root, install;
  fs::path data_root, path;
  std::unique_ptr<AppSession> session;
};

TEST_F(FormStagingTest, StagingTheSameTakeoutTwiceSaysItIsAlreadyStaged) {
  StageOutcome first = stage(vlist({takeout(1, 1)}));
  EXPECT_EQ(first.status, "accepted");
  EXPECT_EQ(first.added, 1u);
  // The notice is optional; the test stops here instead of dereferencing an empty one.
  ASSERT_TRUE(first.notice);
  EXPECT_EQ(first.notice->code, "plan.stage.accepted");
  EXPECT_EQ(first.notice->text, t("operations.planAddedCount", vmap({{"count", 1}})));
  EXPECT_EQ(first.notice->data.get("added_count"), Value(1));
  EXPECT_EQ(first.notice->data.get("total_count"), Value(1));
  EXPECT_EQ(first.notice->data.get("action_counts"), vmap({{"takeout", 1}}));
  // With one item staged, the details are just the first sample line.
  EXPECT_EQ(first.notice->details, first.notice->data.get("sample").at(0).as_string());
  EXPECT_TRUE(first.preflight_report.is_map());

  // The plan is unchanged from the first call, so the item is recognised as a repeat. This is an
  // information notice and not an error: nothing is added and the count stays at 1.
  StageOutcome again = stage(vlist({takeout(1, 1)}));
  EXPECT_EQ(again.status, "already_staged");
  EXPECT_EQ(again.added, 0u);
  ASSERT_TRUE(again.notice);
  EXPECT_EQ(again.notice->code, "plan.stage.already_staged");
  EXPECT_EQ(again.notice->text, t("operations.planAlreadyStagedCount", vmap({{"count", 1}})));
  EXPECT_EQ(again.notice->level, "info");
  EXPECT_EQ(again.notice->timeout_ms, 2000);
  EXPECT_EQ(again.notice->data.get("already_staged_count"), Value(1));
  EXPECT_EQ(store().count(), 1u);

  // One new and one staged: both counts are told.
  StageOutcome mixed = stage(vlist({takeout(1, 1), takeout(2, 2)}));
  // One new item is enough for "accepted"; the repeat does not block it. The plan grows from 1 to
  // 2.
  EXPECT_EQ(mixed.status, "accepted");
  EXPECT_EQ(mixed.notice->text, t("operations.planAddedAndAlreadyStaged", vmap({{"added", 1}, {"already", 1}})));
  EXPECT_EQ(mixed.notice->data.get("already_staged_count"), Value(1));
  EXPECT_EQ(store().count(), 2u);
}

TEST_F(FormStagingTest, ABlockedStagingStagesNothingAndListsThreeReasonsAndTheRest) {
  // One item is already in the plan, so a count of 1 afterwards shows both that nothing was added
  // and that the earlier item was not lost.
  store().add(vlist({takeout(1, 1)}));
  // Five items, each wrong in its own way: five reasons.
  const Value items = vlist({
      build_add_plan_item(Value(99), vlist({1}), Value("2026-01-02")),
      build_add_plan_item(Value(1), vlist({200}), Value("2026-01-02")),
      takeout(999, 9),
      takeout(3, 7),
      build_record_plan_item(Value("takeout"), Value(4), Value(4), Value(1), Value("2026-13-02")),
  });
  // The faults in order: box 99 of 3, position 200 of 81, no record 999, record 3 not at position
  // 7, and month 13. All five are reported together, so the gate does not stop at the first.
  StageOutcome out = stage(items);
  EXPECT_EQ(out.status, "blocked");
  EXPECT_EQ(out.added, 0u);
  EXPECT_EQ(store().count(), 1u) << "all or nothing";
  ASSERT_TRUE(out.notice);
  EXPECT_EQ(out.notice->code, "plan.stage.blocked");
  EXPECT_EQ(out.notice->level, "error");
  EXPECT_EQ(out.notice->timeout_ms, 5000);
  EXPECT_EQ(out.notice->details, out.feedback);
  EXPECT_EQ(out.notice->data.get("incoming_items"), items);
  EXPECT_EQ(out.notice->data.get("errors").size(), 5u) << out.notice->data.debug_string();
  std::vector<std::string> lines;
  std::string rest = out.feedback;
  // Each turn cuts the text up to and including the next line break. The last line has no break
  // after it, so it is added after the loop.
  for (std::size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1)) lines.push_back(rest.substr(0, at));
  lines.push_back(rest);
  // Three reasons and one line for the rest: 5 - 3 = 2 gives "... +2". The data still holds all
  // five errors, and the headline quotes only the first line.
  ASSERT_EQ(lines.size(), 4u) << out.feedback;
  EXPECT_EQ(lines[3], "... +2");
  EXPECT_EQ(out.notice->text, t("operations.planRejected", vmap({{"error", lines[0]}})));
}

TEST_F(FormStagingTest, ARollbackReplacesThePlanOrIsRefusedKeepingIt) {
  const fs::path backup = make_backup();
  store().add(vlist({takeout(2, 2), takeout(3, 3), takeout(4, 4)}));
  // The whole list is kept, not only its count, to show that a refusal leaves each item as it was
  // and that the later replacement reports exactly these items.
  const Value before = store().list_items();

  // A backup that is not there: refused, the three stay.
  StageOutcome refused = stage(vlist({build_rollback_plan_item(Value((path.parent_path() / "backups" / "gone.yaml").string()))}));
  EXPECT_EQ(refused.status, "blocked");
  ASSERT_TRUE(refused.notice);
  // The headline takes the first feedback line and tells that the three staged items are kept.
  EXPECT_EQ(refused.notice->text,
            t("operations.planRejectedRollbackKept",
              vmap({{"error", refused.feedback.substr(0, refused.feedback.find('\n'))}, {"count", 3}})));
  EXPECT_EQ(store().list_items(), before);

  const Value rollback = build_rollback_plan_item(Value(backup.string()));
  // A valid rollback does not join the plan but takes its place: the three takeouts are handed
  // back in replaced_items and the total falls from 3 to 1.
  StageOutcome replaced = stage(vlist({rollback}));
  EXPECT_EQ(replaced.status, "replaced_by_rollback");
  ASSERT_TRUE(replaced.notice);
  EXPECT_EQ(replaced.notice->code, "plan.stage.replaced_by_rollback");
  EXPECT_EQ(replaced.notice->text, t("operations.planRollbackReplaced", vmap({{"count", 3}})));
  EXPECT_EQ(replaced.notice->data.get("replaced_count"), Value(3));
  EXPECT_EQ(replaced.notice->data.get("replaced_items"), before);
  EXPECT_EQ(replaced.notice->data.get("total_count"), Value(1));
  // Checked before the first item is read, as an empty plan would have none.
  ASSERT_EQ(store().count(), 1u);
  EXPECT_EQ(store().list_items().at(0).get("action"), Value("rollback"));
}

TEST_F(FormStagingTest, FeedbackShowsAtMostThreeLines) {
  struct Case {
    std::vector<std::string> messages;
    std::string expected;
  };
  // Up to three messages are shown whole with no closing line. From the fourth on, a last line
  // counts those left out, so four messages give "... +1" and the text has four lines at most.
  const Case cases[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b", "c"}, "a\nb\nc"},
      {{"a", "b", "c", "d"}, "a\nb\nc\n... +1"},
      {{"a", "b", "c", "d", "e"}, "a\nb\nc\n... +2"},
  };
  for (const Case& c : cases) EXPECT_EQ(stage_feedback_text(c.messages), c.expected);
}

}  // namespace
}  // namespace tundrel
