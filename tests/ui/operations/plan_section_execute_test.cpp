// Executing the staged plan from the plan section on a real dataset: the
// confirmation, success with undo and its countdown, a failed item and the
// rollback of the whole run, a rollback that fails itself, a rollback-only
// plan, the worker thread, items staged while a run goes on, and undo after
// the dataset changed.
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTextBrowser>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "lib/base/helpers.h"
#include "lib/plan/plan_executor.h"
#include "support/test_support.h"
#include "ui/operations/plan_section_fixture.h"

namespace tundrel {
namespace {

using plan_test::PlanSectionFixture;

// Supplies the plan section with a dataset of its own size and with plan runs that a test can hook
// into, while the writing is still done by the real executor.
class PlanSectionExecuteTest : public PlanSectionFixture {
 protected:
  // Thirty records leave room for 25 takeouts with an id each. An id above 30, such as 99, is sure
  // to be missing.
  int record_count() const override { return 30; }

  // The real executor on the session's store, with a step of the test's before or after it.
  std::unique_ptr<PlanRunUseCase> use_case(std::function<void(const Value& items)> before,
                                           std::function<void(Value& report)> after = {}) {
    // The lambda below keeps a reference to this store, so the session has to outlive the use
    // case.
    FileStore& store = session->store();
    return std::make_unique<PlanRunUseCase>(
        [&store, before, after](const fs::path& path, const Value& items, const GuiToolBridge* bridge,
                                const std::string& mode) {
          // An empty function counts as false, so a test passes {} for the side it does not need.
          // With worker execution on, this hook runs on the worker thread.
          if (before) before(items);
          Value report = run_plan(store, path, items, bridge, std::nullopt, mode);
          // The report can still be changed here, after the file was written and before the
          // section decides about success, rollback and undo.
          if (after) after(report);
          return report;
        },
        [](const Value& report, const Value& rollback) { return summarize_plan_execution(report, rollback); });
  }

  QString card_text() const { return section->result_summary()->toPlainText(); }
  std::vector<std::int64_t> staged_ids() {
    std::vector<std::int64_t> ids;
    // The list stays in a local for the length of the loop, because as_list refers into the value
    // it is called on.
    const Value items = store().list_items();
    for (const Value& item : items.as_list()) ids.push_back(item.get("record_id").as_int());
    return ids;
  }
  // A five-item plan whose third item (the move) fails after the add and the edit were written.
  Value failing_plan() {
    // The add fills box 2 position 10, and the move then sends record 2 to that same slot, so the
    // conflict exists only once the add has been carried out. The last two takeouts are valid and
    // show what happens to items behind the failure.
    return vlist({build_add_plan_item(2, vlist({10}), "2024-06-01", Value(), vmap({{"cell_type", "CHO"}, {"short", "N"}})),
                  build_edit_plan_item(1, vmap({{"short", "edited"}}), 1, 1),
                  build_record_plan_item("move", 2, 2, 1, "2024-06-01", 10, 2), takeout(3, 3), takeout(4, 4)});
  }

  // The section is given the use case by reference, so a test stores it here instead of in a local
  // inside a helper.
  std::unique_ptr<PlanRunUseCase> custom;
};

TEST_F(PlanSectionExecuteTest, TwentyFiveItemsConfirmWithTwentyLinesAndAllAsDetails) {
  Value items = Value::make_list();
  for (int id = 1; id <= 25; ++id) items.push_back(takeout(id, id));
  stage(items);
  const Value before = inventory_on_disk();
  // This is a scripted No to the confirmation, so the plan and the file must be found unchanged
  // afterwards.
  answers = {false};
  section->execute_plan();
  ASSERT_EQ(confirmations.size(), 1u);
  const PlanConfirmRequest& ask = confirmations[0];
  EXPECT_EQ(ask.title, ui_t("operations.executePlanTitle"));
  EXPECT_EQ(ask.text, ui_t("operations.executePlanConfirm", vmap({{"count", 25}})));
  // The message itself stops at 20 lines. The details hold all 25 and begin with the same 20, so a
  // reader who opens them does not lose the order.
  EXPECT_EQ(ask.informative.split('\n').size(), 20);
  EXPECT_EQ(ask.detailed.split('\n').size(), 25);
  EXPECT_TRUE(ask.detailed.startsWith(ask.informative));
  EXPECT_TRUE(ask.informative.startsWith("  ")) << "item lines are indented";
  EXPECT_EQ(store().count(), 25u) << "No: nothing runs";
  EXPECT_EQ(inventory_on_disk(), before);

  // Up to 20 lines there are no details.
  store().replace_all(vlist({takeout(1, 1)}));
  section->execute_plan();
  EXPECT_TRUE(confirmations.back().detailed.isEmpty());
}

TEST_F(PlanSectionExecuteTest, TwoTakeoutsSucceedAndTheUndoCountdownRunsOut) {
  stage(vlist({takeout(1, 1), takeout(2, 2)}));
  // Thirty ticks of 5 ms take about 150 ms instead of half a minute. The interval is set before
  // the run because the countdown starts when the run succeeds.
  section->set_undo_tick_interval(5);
  QSignalSpy finished(section.get(), &OperationsPlanSection::execution_finished);
  section->execute_plan();
  // The signal is already there when execute_plan returns, since this section runs the plan on the
  // calling thread. The worker tests have to wait for it.
  ASSERT_EQ(finished.count(), 1);
  EXPECT_TRUE(finished.at(0).at(0).toBool());
  EXPECT_EQ(store().count(), 0u) << "executed items leave the plan";
  const Value after = inventory_on_disk();
  for (const Value& r : after.as_list()) {
    // Only records 1 and 2 were taken out. They stay in the inventory and lose their position, so
    // the check is for null and not for a missing record.
    if (r.get("id").as_int() > 2) continue;
    EXPECT_TRUE(r.get("position").is_null()) << r.debug_string();
  }
  EXPECT_EQ(host.completed, std::vector<bool>{true});
  EXPECT_EQ(section->result_card()->property("state").toString(), "success");
  EXPECT_TRUE(card_text().contains(ui_t("operations.planExecutionSuccess")));
  const PanelNotice* result = host.last_notice("plan.execute.result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->level, "success");
  EXPECT_EQ(result->data.get("sample").size(), 2u);
  EXPECT_EQ(result->data.get("stats").get("applied"), Value(2));
  EXPECT_EQ(section->last_executed_plan().size(), 2u);

  QPushButton* undo = section->undo_button();
  EXPECT_FALSE(undo->isHidden());
  // The event loop has not run since the countdown began, so no tick can have come and the button
  // still shows the full 30 seconds.
  EXPECT_TRUE(undo->text().contains("30")) << undo->text().toStdString();
  EXPECT_FALSE(section->print_last_button()->isHidden());
  ASSERT_TRUE(QTest::qWaitFor([&] { return undo->isHidden(); }, 5000));
  EXPECT_EQ(section->undo_seconds_remaining(), 0);
  EXPECT_FALSE(section->print_last_button()->isHidden()) << "the executed plan can still be printed";
  // The method is called although its button is hidden. It has to refuse by itself and say so with
  // a notice.
  section->on_undo_last();
  EXPECT_NE(host.last_notice("undo.unavailable"), nullptr);

  section->print_last_executed();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].find(ui_t("operations.planStatusExecuted").toStdString()), std::string::npos);
}

TEST_F(PlanSectionExecuteTest, TheCountdownTicksAndMigrationModeLocksUndo) {
  stage(vlist({takeout(1, 1)}));
  section->set_undo_tick_interval(20);
  section->execute_plan();
  QPushButton* undo = section->undo_button();
  // Waiting for 28 or less means that at least two ticks were handled, so the countdown repeats
  // and does not fire just once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return section->undo_seconds_remaining() <= 28; }, 5000));
  // The number is read once, and no events are handled before the label is compared, so both
  // belong to the same tick.
  const int left = section->undo_seconds_remaining();
  EXPECT_TRUE(undo->text().contains(QString::number(left))) << undo->text().toStdString();
  // A long interval keeps the countdown from running out, which would hide the button while its
  // locked state is checked.
  section->set_undo_tick_interval(60000);
  // The host answers whether an action is refused, and the section switches its own buttons, so
  // the test sets both.
  host.migration = true;
  section->set_migration_mode(true);
  EXPECT_FALSE(undo->isEnabled());
  EXPECT_FALSE(undo->isHidden());
  section->on_undo_last();
  // The direct call reaches the host's refusal under the name of the action. A disabled button
  // alone would not stop it.
  EXPECT_EQ(host.refused.back(), "undo_last");
  host.migration = false;
  section->set_migration_mode(false);
  EXPECT_TRUE(undo->isEnabled());
}

TEST_F(PlanSectionExecuteTest, AnUndoTheToolRefusesSaysWhyAndCompletesNothing) {
  stage(vlist({takeout(1, 1), takeout(2, 2)}));
  section->execute_plan();
  // The path comes from the run's own report, which is the backup that undo will use.
  const std::string backup(host.last_notice("plan.execute.result")->data.get("report").get("backup_path").as_string());
  const Value after_run = inventory_on_disk();
  // The restore point no longer holds an inventory.
  test::write_file(backup, "meta: [broken\n");
  // The backup is now text that does not parse, so the restore has to fail before it replaces the
  // inventory.
  section->on_undo_last();
  EXPECT_EQ(inventory_on_disk(), after_run);
  EXPECT_EQ(section->result_card()->property("state").toString(), "error");
  EXPECT_TRUE(card_text().contains(ui_t("operations.contextResultFailed", vmap({{"context", t("operations.undo")}}))));
  const PanelNotice* result = host.last_notice("undo.result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->level, "error");
  EXPECT_EQ(result->timeout_ms, 5000);
  // The notice carries the error code as data, and the card shows the same code, so what a user
  // reads can be matched with the event.
  EXPECT_FALSE(result->data.get("error_code").is_null());
  EXPECT_TRUE(card_text().contains(ui_t("operations.codeLabel", vmap({{"code", result->data.get("error_code")}}))));
  EXPECT_EQ(host.completed.back(), false);
  // The items are staged again only after a successful restore. Otherwise the plan would offer
  // takeouts that the file already contains.
  EXPECT_EQ(store().count(), 0u) << "nothing is staged again";
}

TEST_F(PlanSectionExecuteTest, UndoInTimeRestoresTheBackupAndStagesTheItemsAgain) {
  const Value before = inventory_on_disk();
  stage(vlist({takeout(1, 1), takeout(2, 2)}));
  section->execute_plan();
  ASSERT_EQ(store().count(), 0u);
  EXPECT_EQ(section->undo_seconds_remaining(), 30);
  // The run asked a question of its own. It is cleared so that the count below covers the undo
  // alone.
  confirmations.clear();
  section->on_undo_last();
  ASSERT_EQ(confirmations.size(), 1u) << "the dataset did not change: one question";
  EXPECT_EQ(confirmations[0].title, ui_t("operations.undo"));
  EXPECT_TRUE(confirmations[0].informative.contains(qstr(host.path.string())));
  // The whole inventory is compared, not just the two records, so a restore that changes something
  // else fails too.
  EXPECT_EQ(inventory_on_disk(), before);
  EXPECT_EQ(staged_ids(), (std::vector<std::int64_t>{1, 2}));
  const PanelNotice* restored = host.last_notice("plan.restored");
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->level, "success");
  EXPECT_EQ(restored->data.get("restored_count"), Value(2));
  EXPECT_EQ(restored->data.get("action_counts").get("takeout"), Value(2));
  EXPECT_TRUE(card_text().contains(ui_t("operations.contextResultSuccess", vmap({{"context", t("operations.undo")}}))));
  EXPECT_TRUE(section->undo_button()->isHidden()) << "a successful undo starts no new countdown";
  // The executed plan is dropped with the undo. Its items are back in the plan, and printing them
  // as executed would be wrong.
  EXPECT_TRUE(section->last_executed_plan().size() == 0);
  EXPECT_EQ(host.completed.back(), true);
}

TEST_F(PlanSectionExecuteTest, ABigDatasetIsRestoredOffTheGuiThread) {
  const Value before = inventory_on_disk();
  stage(vlist({takeout(1, 1), takeout(2, 2)}));
  section->execute_plan();
  // The threshold is lowered after the run, so it is the restore that goes to the background here.
  section->set_background_threshold(0);
  // The spy is made after the run has ended, so its first signal is the one from the undo.
  QSignalSpy finished(section.get(), &OperationsPlanSection::execution_finished);
  section->on_undo_last();
  EXPECT_TRUE(section->execution_running()) << "the window may not close while the restore runs";
  EXPECT_FALSE(section->execute_button()->isEnabled());
  // The wait runs the event loop, which the worker's result needs to get back to this thread. It
  // gives up after 20 seconds.
  ASSERT_TRUE(finished.wait(20000));
  EXPECT_TRUE(finished.at(0).at(0).toBool());
  EXPECT_FALSE(section->execution_running());
  EXPECT_EQ(inventory_on_disk(), before);
  EXPECT_EQ(staged_ids(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_NE(host.last_notice("plan.restored"), nullptr);
}

TEST_F(PlanSectionExecuteTest, TheThirdOfFiveFailingRollsTheWholeRunBack) {
  const Value before = inventory_on_disk();
  put(failing_plan());
  QSignalSpy finished(section.get(), &OperationsPlanSection::execution_finished);
  section->execute_plan();
  ASSERT_EQ(finished.count(), 1);
  EXPECT_FALSE(finished.at(0).at(0).toBool());
  EXPECT_EQ(inventory_on_disk(), before) << "the add and the edit were undone with the rest";
  EXPECT_EQ(store().count(), 5u) << "the whole plan is back for correction";
  // The content and the order are compared as well as the count, because the user is to correct
  // the plan as it was staged.
  EXPECT_EQ(store().list_items(), failing_plan());
  EXPECT_EQ(section->result_card()->property("state").toString(), "warning");
  EXPECT_TRUE(card_text().contains(ui_t("operations.planExecutionRolledBack"))) << card_text().toStdString();
  EXPECT_TRUE(card_text().contains(ui_t("operations.planExecutionRollbackApplied")));
  EXPECT_EQ(host.completed, std::vector<bool>{false});
  EXPECT_TRUE(section->undo_button()->isHidden()) << "nothing is left to undo";
  EXPECT_EQ(section->last_executed_plan().size(), 0u);
  const PanelNotice* result = host.last_notice("plan.execute.result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->level, "warning");
  EXPECT_EQ(result->data.get("stats").get("rolled_back"), Value(true));
  // Only the item that failed counts as failed. The two written before it and the two behind it
  // show up in the total of 5 alone.
  EXPECT_EQ(result->text, ui_t("operations.planExecutionAtomicRollback", vmap({{"fail", 1}, {"total", 5}})));
  bool fail_line = false;
  // A failed item's sample line starts with the mark and has its parts divided by a bar. The test
  // looks for that shape and leaves the wording open.
  for (const Value& line : result->data.get("sample").as_list())
    if (line.text().rfind("FAIL: ", 0) == 0 && line.text().find(" | ") != std::string::npos) fail_line = true;
  EXPECT_TRUE(fail_line) << result->data.get("sample").debug_string();
}

TEST_F(PlanSectionExecuteTest, ARollbackThatFailsItselfIsSaid) {
  // The run's restore point disappears before the rollback can use it.
  custom = use_case({}, [](Value& report) {
    // The hook runs between the failed run and the section's rollback, which is just when the
    // backup has to vanish. A report without a backup path is left alone.
    if (report.get("backup_path").is_string()) fs::remove(std::string(report.get("backup_path").as_string()));
  });
  make_section(*custom);
  put(failing_plan());
  section->execute_plan();
  EXPECT_EQ(section->result_card()->property("state").toString(), "error");
  EXPECT_TRUE(card_text().contains(ui_t("operations.planExecutionStopped")));
  // The message is translated with @ in place of the reason and cut there. The fixed opening can
  // then be checked without knowing the reason.
  const QString failed_prefix = ui_t("operations.planExecutionRollbackFailed", vmap({{"reason", "@"}})).section('@', 0, 0);
  EXPECT_TRUE(card_text().contains(failed_prefix)) << card_text().toStdString();
  const PanelNotice* result = host.last_notice("plan.execute.result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->level, "error");
  const QString suffix_prefix = ui_t("operations.rollbackFailedSuffix", vmap({{"reason", "@"}})).section('@', 0, 0);
  EXPECT_TRUE(result->text.contains(suffix_prefix)) << result->text.toStdString();
  // Attempted and ok are told apart: a rollback that was tried and failed is an error, while one
  // that worked gives only a warning.
  EXPECT_EQ(result->data.get("rollback").get("attempted"), Value(true));
  EXPECT_EQ(result->data.get("rollback").get("ok"), Value(false));
  // The plan comes back even though the rollback failed, so the user does not lose the staged
  // items as well.
  EXPECT_EQ(store().count(), 5u);
}

TEST_F(PlanSectionExecuteTest, APlanOfOnlyARollbackSucceedsWithoutUndo) {
  stage(vlist({takeout(1, 1)}));
  section->execute_plan();
  const std::string backup(host.last_notice("plan.execute.result")->data.get("report").get("backup_path").as_string());
  // The rollback plan below needs this file, so the test stops here if the first run left none.
  ASSERT_TRUE(fs::exists(backup));
  stage(vlist({build_rollback_plan_item(backup)}));
  confirmations.clear();
  section->execute_plan();
  ASSERT_EQ(confirmations.size(), 1u);
  EXPECT_TRUE(confirmations[0].informative.startsWith(ui_t("operations.rollback") + ": ")) << "rollback lines name the action";
  EXPECT_EQ(section->result_card()->property("state").toString(), "success");
  // The first run had offered an undo. The rollback has to take that offer away and start no
  // countdown of its own.
  EXPECT_TRUE(section->undo_button()->isHidden());
  EXPECT_EQ(section->undo_seconds_remaining(), 0);
  EXPECT_EQ(store().count(), 0u);
  // The flag starts as false, so the test also fails if record 1 is missing from the restored
  // inventory.
  bool back = false;
  const Value after = inventory_on_disk();
  for (const Value& r : after.as_list())
    if (r.get("id").as_int() == 1) back = r.get("position") == Value(1);
  EXPECT_TRUE(back) << "the takeout was rolled back";
}

TEST_F(PlanSectionExecuteTest, TheWorkerThreadKeepsItemsStagedDuringTheRun) {
  // The worker writes these values and the test reads them, so they are atomic. The hook holds
  // them by reference, and both runs have finished before they go out of scope.
  std::atomic<bool> other_thread{false};
  const std::thread::id gui = std::this_thread::get_id();
  std::atomic<int> runs{0};
  custom = use_case([&](const Value&) {
    other_thread = std::this_thread::get_id() != gui;
    // The agent stages while the plan runs; the second time, an item of the run again.
    store().add(vlist({runs++ == 0 ? takeout(9, 9) : takeout(3, 3)}));
  });
  make_section(*custom);
  section->set_worker_execution(true);
  stage(vlist({takeout(1, 1), takeout(2, 2)}));
  QSignalSpy finished(section.get(), &OperationsPlanSection::execution_finished);
  section->execute_plan();
  ASSERT_TRUE(finished.wait(20000));
  EXPECT_TRUE(other_thread);
  EXPECT_FALSE(section->execution_running());
  // Items 1 and 2 are removed one by one after the run. Clearing the whole plan would have lost
  // item 9, which was staged while they were being written.
  EXPECT_EQ(staged_ids(), std::vector<std::int64_t>{9}) << "the run's items left, the new one stayed";
  EXPECT_EQ(section->plan_table()->rowCount(), 1);

  // A failed run puts its plan back, with what came in meanwhile after it.
  store().replace_all(vlist({takeout(3, 3), takeout(99, 50)}));
  // The plan was replaced directly in the store, so the table is brought up to date before the
  // next run. Record 99 is not in the dataset of 30, which makes that run fail.
  section->refresh_plan_view();
  section->execute_plan();
  // The wait counts only signals that come after it starts, so the one from the first run cannot
  // satisfy it.
  ASSERT_TRUE(finished.wait(20000));
  // Item 3 is both in the failed run and staged again by the hook. Putting the plan back has to
  // merge the two, which gives 3 and 99 and not 3 twice.
  EXPECT_EQ(staged_ids(), (std::vector<std::int64_t>{3, 99})) << "an item of the run staged again is not doubled";
}

TEST_F(PlanSectionExecuteTest, WhileARunGoesOnExecuteIsOffAndASecondOneDoesNothing) {
  std::promise<void> release;
  // A std::function has to be copyable, and a plain future can only be moved. The shared future
  // lets the hook be stored and copied.
  std::shared_future<void> go = release.get_future().share();
  custom = use_case([go](const Value&) { go.wait(); });
  make_section(*custom);
  section->set_worker_execution(true);
  stage(vlist({takeout(1, 1)}));
  QSignalSpy finished(section.get(), &OperationsPlanSection::execution_finished);
  section->execute_plan();
  EXPECT_TRUE(section->execution_running());
  EXPECT_FALSE(section->execute_button()->isEnabled());
  EXPECT_EQ(section->execute_button()->text(), ui_t("operations.planExecuting"));
  EXPECT_EQ(host.feedback, ui_t("operations.planExecuting"));
  // The number of questions is taken before the second call. A run that is already going on must
  // stop that call before it even asks.
  const std::size_t asked = confirmations.size();
  section->execute_plan();
  EXPECT_EQ(confirmations.size(), asked);
  // The worker stands still until this line. Waiting for the signal first would only run into the
  // time limit.
  release.set_value();
  ASSERT_TRUE(finished.wait(20000));
  EXPECT_FALSE(section->execution_running());
  EXPECT_EQ(finished.count(), 1);
}

TEST_F(PlanSectionExecuteTest, AWorkerThatThrowsLeavesThePlanAsItWas) {
  // The return type is written out because a lambda that only throws would be taken to return
  // nothing and would not fit the executor's signature.
  custom = std::make_unique<PlanRunUseCase>(
      [](const fs::path&, const Value&, const GuiToolBridge*, const std::string&) -> Value {
        throw std::runtime_error("disk on fire");
      },
      [](const Value& report, const Value& rollback) { return summarize_plan_execution(report, rollback); });
  make_section(*custom);
  section->set_worker_execution(true);
  stage(vlist({takeout(1, 1), takeout(2, 2)}));
  QSignalSpy finished(section.get(), &OperationsPlanSection::execution_finished);
  section->execute_plan();
  ASSERT_TRUE(finished.wait(20000));
  EXPECT_FALSE(finished.at(0).at(0).toBool());
  // The exception's text is passed on to the user, so a throw on the worker neither ends the
  // program nor goes unnoticed.
  EXPECT_EQ(host.feedback, "disk on fire");
  const PanelNotice* failed = host.last_notice("plan.execute.worker_failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, "error");
  EXPECT_EQ(failed->timeout_ms, 5000);
  EXPECT_EQ(staged_ids(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(section->execute_button()->isEnabled());
  // The finished signal arrives with false, but the host is told of no completed run, because
  // there is no report to act on.
  EXPECT_TRUE(host.completed.empty());
}

TEST_F(PlanSectionExecuteTest, UndoAsksFirstWhenTheDatasetChangedSinceTheRun) {
  const Value before = inventory_on_disk();
  stage(vlist({takeout(1, 1), takeout(2, 2)}));
  section->execute_plan();
  // Another write after the run: an inline edit of the forms.
  Value edit = bridge().call("edit_entry", host.path, Value(),
                             vmap({{"record_id", 5}, {"fields", vmap({{"short", "later"}})}, {"execution_mode", "execute"}}));
  // If this edit failed, the dataset would be unchanged and the undo would ask its usual single
  // question, so the test stops here.
  ASSERT_TRUE(is_true(edit.get("ok"))) << edit.debug_string();
  const Value after_edit = inventory_on_disk();

  confirmations.clear();
  answers = {false};
  section->on_undo_last();
  // A No to the first question ends the undo, so the usual question about restoring does not
  // follow.
  ASSERT_EQ(confirmations.size(), 1u);
  // The edit wrote its own backup row as well as the edit: at least one event is named.
  const QString asked = ui_t("operations.undoDatasetChanged", vmap({{"count", "@"}}));
  EXPECT_TRUE(confirmations[0].text.startsWith(asked.section('@', 0, 0))) << confirmations[0].text.toStdString();
  // The opening of the message would match with any number, so a count of 0 is ruled out
  // separately.
  EXPECT_FALSE(confirmations[0].text.contains(ui_t("operations.undoDatasetChanged", vmap({{"count", 0}}))));
  EXPECT_TRUE(confirmations[0].informative.contains("edit")) << confirmations[0].informative.toStdString();
  EXPECT_EQ(inventory_on_disk(), after_edit) << "No: the later change stays";
  EXPECT_FALSE(section->undo_button()->isHidden()) << "undo is still offered";

  confirmations.clear();
  // One Yes is for the changed dataset and one for the undo itself. Going on throws away the later
  // edit, since the backup is from before the run.
  answers = {true, true};
  section->on_undo_last();
  EXPECT_EQ(confirmations.size(), 2u);
  EXPECT_EQ(inventory_on_disk(), before) << "the user chose to restore the run's backup";
}

TEST_F(PlanSectionExecuteTest, AFailedItemsValidationMessagesOpenFromTheCard) {
  custom = use_case({}, [](Value& report) {
    // The messages are put into the real report, on the failed items only, because the details
    // button depends on them and not on the failure alone.
    for (Value& r : report["items"].as_list())
      if (!is_true(r.get("ok")))
        r.set("errors_detail", vlist({vmap({{"rule", "unique_slot"}, {"record_id", 2}, {"message", "slot taken"}})}));
  });
  make_section(*custom);
  std::vector<Value> shown;
  // The handler stands in for the dialog, which would wait for a user, and records what it would
  // have shown.
  section->set_validation_details_handler([&](QWidget*, const Value& messages, const QString& summary) {
    shown.push_back(vmap({{"messages", messages}, {"summary", stdstr(summary)}}));
  });
  put(failing_plan());
  section->execute_plan();
  QPushButton* details = section->validation_details_button();
  ASSERT_FALSE(details->isHidden());
  details->click();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].get("messages").size(), 1u);
  EXPECT_FALSE(shown[0].get("summary").as_string().empty());

  // Hiding the card drops the details and the executed plan.
  section->hide_result_button()->click();
  EXPECT_TRUE(section->result_card_row()->isHidden());
  EXPECT_TRUE(details->isHidden());
  EXPECT_EQ(section->last_executed_plan().size(), 0u);
}

TEST_F(PlanSectionExecuteTest, ADatasetSwitchForgetsThePlanAndTheUndo) {
  stage(vlist({takeout(1, 1)}));
  section->execute_plan();
  // A second plan is staged after the run, so the reset finds both a plan in the store and an undo
  // on offer.
  stage(vlist({takeout(2, 2)}));
  ASSERT_FALSE(section->undo_button()->isHidden());
  // The run's own notices are counted before the reset, so that only a notice from the reset
  // itself could change the number.
  const std::size_t notices = host.notices.size();
  section->reset_for_dataset_switch();
  EXPECT_EQ(store().count(), 0u);
  EXPECT_TRUE(section->undo_button()->isHidden());
  EXPECT_EQ(section->last_executed_plan().size(), 0u);
  EXPECT_EQ(host.notices.size(), notices) << "no notice";
}

}  // namespace
}  // namespace tundrel
