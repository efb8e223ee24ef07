// The plan section's table, toolbar and detail pane, removing and clearing
// items, the preflight off the GUI thread, printing and the CSV export.
#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>

#include <thread>

#include "support/test_support.h"
#include "ui/operations/plan_section_fixture.h"

namespace tundrel {
namespace {

using plan_test::PlanSectionFixture;

class PlanSectionTest : public PlanSectionFixture {};

TEST_F(PlanSectionTest, AnEmptyPlanShowsTheLabelAndDisablesTheToolbar) {
  // isHidden tells whether a widget was explicitly hidden. The section is not shown here, so
  // isVisible would be false for all of them and prove nothing.
  EXPECT_FALSE(section->empty_label()->isHidden());
  EXPECT_EQ(section->empty_label()->objectName(), "operationsPlanEmptyLabel");
  EXPECT_TRUE(section->plan_table()->isHidden());
  EXPECT_EQ(section->plan_table()->objectName(), "operationsPlanTable");
  EXPECT_TRUE(section->detail_pane()->isHidden());
  EXPECT_EQ(section->detail_pane()->objectName(), "operationsPlanDetail");
  EXPECT_EQ(section->result_card()->objectName(), "resultCard");
  EXPECT_TRUE(section->result_card_row()->isHidden()) << "no card before the first result";
  for (QPushButton* b : {section->execute_button(), section->print_button(), section->clear_button()}) {
    EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    EXPECT_FALSE(b->accessibleName().isEmpty());
  }
  EXPECT_EQ(section->execute_button()->property("variant").toString(), "danger");
  EXPECT_EQ(section->print_button()->property("variant").toString(), "ghost");
}

TEST_F(PlanSectionTest, StagedItemsBecomeRowsWithTheirTextsAndTooltips) {
  // One item of each kind: a takeout of an existing record, and an add that brings its own field
  // values and fills nine positions of box 2.
  stage(vlist({takeout(1, 1), build_add_plan_item(2, vlist({1, 2, 3, 4, 5, 6, 7, 8, 9}), "2024-06-02", Value(),
                                                   vmap({{"cell_type", "CHO"}, {"short", "new"}}))}));
  QTableWidget* table = section->plan_table();
  ASSERT_FALSE(table->isHidden());
  EXPECT_TRUE(section->empty_label()->isHidden());
  ASSERT_EQ(table->rowCount(), 2);
  ASSERT_EQ(table->columnCount(), 5);
  EXPECT_EQ(table->horizontalHeaderItem(0)->text(), ui_t("operations.colAction"));
  EXPECT_EQ(table->horizontalHeaderItem(4)->text(), ui_t("operations.colStatus"));
  EXPECT_EQ(table->item(0, 1)->text(), "Box 1·1");
  // Record 1 has an odd id, hence HeLa, and its short text is S1.
  EXPECT_EQ(table->item(0, 3)->text(), "HeLa / S1");
  EXPECT_EQ(table->item(0, 4)->text(), "Ready");
  // The cell names the first six positions and counts the rest, 9 - 6 = 3. The tooltip has to
  // carry all nine, as the cell alone hides three.
  EXPECT_EQ(table->item(1, 1)->text(), "Box 2 Positions [1, 2, 3, 4, 5, 6, ... +3]");
  EXPECT_EQ(table->item(1, 1)->toolTip(), "Box 2 Positions [1, 2, 3, 4, 5, 6, 7, 8, 9]");
  EXPECT_EQ(table->item(1, 2)->text(), "2024-06-02");
  EXPECT_FALSE(table->item(1, 3)->toolTip().isEmpty()) << "the field lines go beyond the summary";
  // Rows carry their tint for the delegate: the record's colour, the new record's colour.
  EXPECT_TRUE(table->item(0, 0)->data(Qt::UserRole + 201).value<QColor>().isValid());
  // The add has no record to take a colour from, so its tint must come from the fields of the
  // item, here cell_type CHO.
  EXPECT_TRUE(table->item(1, 0)->data(Qt::UserRole + 201).value<QColor>().isValid());
  EXPECT_TRUE(section->execute_button()->isEnabled());
  EXPECT_TRUE(section->print_button()->isEnabled());
  EXPECT_TRUE(section->clear_button()->isEnabled());
  // The exact number is left open, because staging may refresh the view more than once.
  EXPECT_GT(host.view_refreshed, 0);
}

TEST_F(PlanSectionTest, OnlyRowsThatChangedAreWrittenAgain) {
  stage(vlist({takeout(1, 1), takeout(2, 2), takeout(3, 3)}));
  // The counter runs on over the section's life, so the checks below compare against this value
  // and not against zero.
  const std::size_t written = section->plan_rows_written();
  section->refresh_plan_view();
  EXPECT_EQ(section->plan_rows_written(), written) << "nothing changed";
  // A validation state on one item changes that row only.
  store().update_validation_statuses({{PlanStore::item_key(takeout(2, 2)), build_validation_state("invalid", "x", "no")}});
  section->refresh_plan_view();
  // The item key was made from a freshly built takeout(2, 2), so it depends on the item's content
  // and not on the stored object. Record 2 is the second item, hence row 1.
  EXPECT_EQ(section->plan_rows_written(), written + 1);
  EXPECT_EQ(section->plan_table()->item(1, 4)->text(), "Blocked");
  EXPECT_EQ(section->plan_table()->item(1, 4)->toolTip(), "no");
  // The button counts the blocked items: one blocked among three is enough to change its text.
  EXPECT_EQ(section->execute_button()->text(), "Blocked (1)");
}

TEST_F(PlanSectionTest, ColumnsAtAViewportOf280Pixels) {
  stage(vlist({takeout(1, 1)}));
  QTableWidget* table = section->plan_table();
  // A vertical scroll bar would take width from the viewport and upset the search below.
  table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  section->show();
  // Find the table width whose viewport is exactly 280 px.
  int width = 300;
  // Each round corrects the width by the viewport's error. If a width of 300 gives a viewport of
  // 298, the next width is 300 + 280 - 298 = 282, and from then on the correction is 0.
  for (int round = 0; round < 4; ++round) {
    table->setFixedWidth(width);
    // Delivers the pending resize and layout events; without it the viewport could still report
    // its old width.
    QApplication::processEvents();
    width += 280 - table->viewport()->width();
  }
  ASSERT_EQ(table->viewport()->width(), 280);
  QHeaderView* header = table->horizontalHeader();
  // The five widths add up to 52 + 64 + 98 + 48 + 52 = 314, more than the 280 available, so the
  // columns are not squeezed to fit the viewport.
  EXPECT_EQ(header->sectionSize(0), 52);
  EXPECT_EQ(header->sectionSize(1), 64);
  EXPECT_EQ(header->sectionSize(2), 98);
  EXPECT_EQ(header->sectionSize(3), 48);
  EXPECT_EQ(header->sectionSize(4), 52);
  EXPECT_EQ(header->sectionResizeMode(3), QHeaderView::Interactive) << "the user may still resize";
  EXPECT_EQ(header->minimumSectionSize(), 36);
}

TEST_F(PlanSectionTest, SelectingRowsFillsTheDetailPaneAndMirrorsOneAdd) {
  Value add = build_add_plan_item(2, vlist({4, 5}), "2024-06-02");
  stage(vlist({takeout(1, 1), add}));
  QTableWidget* table = section->plan_table();
  // Rows follow the order of the store, so row 1 is the add.
  table->selectRow(1);
  ASSERT_FALSE(host.selections.empty());
  EXPECT_EQ(normalize_plan_action(host.selections.back().get("action")), "add");
  EXPECT_FALSE(section->detail_pane()->isHidden());
  const QString detail = section->detail_pane()->toPlainText();
  EXPECT_TRUE(detail.contains(ui_t("operations.colPosition") + ": Box 2 Positions [4, 5]")) << detail.toStdString();
  table->selectAll();
  // The host gets a null item here, not the last add again, so a mirrored add does not linger once
  // the selection is ambiguous.
  EXPECT_TRUE(host.selections.back().is_null()) << "two rows: no add is mirrored";
  EXPECT_TRUE(section->detail_pane()->toPlainText().contains("\n\n")) << "rows are separated by a blank line";
  table->clearSelection();
  EXPECT_TRUE(section->detail_pane()->isHidden());
}

TEST_F(PlanSectionTest, RemovingSelectedRowsByKeyAndByMenu) {
  stage(vlist({takeout(1, 1), takeout(2, 2), takeout(3, 3)}));
  QTableWidget* table = section->plan_table();

  // Nothing is selected yet, so the call must end in a warning and leave all three items.
  section->remove_selected_plan_items();
  ASSERT_FALSE(host.statuses.empty());
  EXPECT_EQ(host.statuses.back().text, ui_t("operations.planNoSelection"));
  EXPECT_EQ(host.statuses.back().level, "warning");
  EXPECT_EQ(store().count(), 3u);

  table->setFocus();
  table->selectRow(0);
  QTest::keyClick(table, Qt::Key_Delete);
  ASSERT_EQ(store().count(), 2u);
  // Read at once: the pointer leads into the host's notices, and the next removal publishes
  // another.
  const PanelNotice* removed = host.last_notice("plan.removed");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->data.get("removed_count"), Value(1));
  EXPECT_EQ(removed->data.get("total_count"), Value(2));
  EXPECT_EQ(removed->data.get("sample").size(), 1u);
  EXPECT_EQ(removed->timeout_ms, 2000);

  // A right click on a row that is not selected selects only that row.
  table->selectRow(0);
  QStringList offered;
  // Stands in for running the menu, which would wait for a user. It notes the texts offered and
  // returns the first action as the one chosen, or null if the menu is empty.
  section->set_menu_runner([&offered](QMenu& menu, const QPoint&) -> QAction* {
    for (QAction* a : menu.actions()) offered << a->text();
    return menu.actions().value(0);
  });
  // The rows are now records 2 and 3. Record 2 is selected and the click lands on record 3;
  // visualRect gives the point in viewport coordinates.
  section->on_plan_table_context_menu(table->visualRect(table->model()->index(1, 0)).center());
  EXPECT_EQ(offered, QStringList{ui_t("operations.removeSelected")});
  ASSERT_EQ(store().count(), 1u);
  EXPECT_EQ(store().list_items().at(0).get("record_id"), Value(2)) << "the clicked row went, the selected one stayed";

  // The menu key opens the same menu at the current row.
  offered.clear();
  section->set_menu_runner([&offered](QMenu& menu, const QPoint&) -> QAction* {
    for (QAction* a : menu.actions()) offered << a->text();
    return nullptr;
  });
  // The menu key brings no mouse position, so the current cell decides which row the menu is for.
  table->setCurrentCell(0, 0);
  QTest::keyClick(table, Qt::Key_Menu);
  EXPECT_EQ(offered.size(), 1);
  EXPECT_EQ(store().count(), 1u) << "dismissed: nothing removed";
}

TEST_F(PlanSectionTest, RemovingWhileARefreshIsPendingRemovesTheRowsShown) {
  stage(vlist({takeout(1, 1), takeout(2, 2), takeout(3, 3)}));
  // Row 1 shows record 2.
  section->plan_table()->selectRow(1);
  // Another thread staged ahead of the shown rows; the table has not been redrawn yet.
  store().replace_all(vlist({takeout(7, 7), takeout(1, 1), takeout(2, 2), takeout(3, 3)}));
  // In the store record 2 has moved from index 1 to index 2. Removing by row number would take out
  // record 1, so the rows shown have to be matched to items by what they hold.
  section->remove_selected_plan_items();
  std::vector<std::int64_t> ids;
  // Held in a named variable so that the list being walked lives as long as the loop.
  const Value items = store().list_items();
  for (const Value& item : items.as_list()) ids.push_back(item.get("record_id").as_int());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 1, 3})) << "record 2's takeout, the one shown selected, went";
}

TEST_F(PlanSectionTest, RemovingByPayloadMatchesAddsWithoutRecordIds) {
  stage(vlist({build_add_plan_item(2, vlist({4}), "2024-06-02"), build_add_plan_item(3, vlist({4}), "2024-06-02"),
               takeout(4, 4)}));
  struct Case {
    const char* name;
    Value descriptors;
    std::size_t removed;
  };
  // The cases run in order against one store, so each sees what the earlier ones left. "one box"
  // takes the add in box 2, and "any box" then finds only the add in box 3, which is why it also
  // removes one.
  const std::vector<Case> cases = {
      {"no action", vlist({vmap({{"position", 4}, {"box", 2}})}), 0},
      {"a position that is no integer", vlist({vmap({{"action", "add"}, {"position", "4"}, {"box", 2}})}), 0},
      {"takeouts carry a record id", vlist({vmap({{"action", "takeout"}, {"position", 4}, {"box", 1}})}), 0},
      {"one box", vlist({vmap({{"action", "add"}, {"position", 4}, {"box", 2}})}), 1},
      {"any box", vlist({vmap({{"action", "add"}, {"position", 4}})}), 1},
  };
  // Taken after staging, so that only notices from the removals themselves would show.
  const std::size_t notices = host.notices.size();
  for (const Case& c : cases) EXPECT_EQ(section->remove_plan_items_by_payload(c.descriptors), c.removed) << c.name;
  // What is left is the takeout of record 4, which shares position 4 with both adds but is no add.
  EXPECT_EQ(store().count(), 1u);
  EXPECT_EQ(host.notices.size(), notices) << "publishes nothing";
  // No refresh is called here, so the removal has to redraw the table itself.
  EXPECT_EQ(section->plan_table()->rowCount(), 1);
}

TEST_F(PlanSectionTest, ClearingAndTheMigrationLock) {
  stage(vlist({takeout(1, 1), takeout(2, 2)}));
  // Both sides need the lock: the host's flag makes allow_write refuse, while the section's own
  // flag in the next line drives the buttons.
  host.migration = true;
  section->set_migration_mode(true);
  EXPECT_FALSE(section->execute_button()->isEnabled());
  EXPECT_EQ(section->execute_button()->text(), ui_t("operations.executeAll"));
  EXPECT_FALSE(section->clear_button()->isEnabled());
  EXPECT_TRUE(section->print_button()->isEnabled()) << "printing writes nothing";
  section->clear_plan();
  section->execute_plan();
  // With a row selected, the removal cannot stop early for lack of a selection and must reach the
  // write check.
  section->plan_table()->selectRow(0);
  section->remove_selected_plan_items();
  EXPECT_EQ(store().count(), 2u);
  // One refusal each for clearing, executing and removing.
  EXPECT_EQ(host.refused.size(), 3u);
  EXPECT_EQ(host.statuses.back().text, ui_t("operations.migrationWriteLocked"));
  // The lock is checked before the user is asked, so a refused action opens no confirmation.
  EXPECT_TRUE(confirmations.empty());

  host.migration = false;
  section->set_migration_mode(false);
  EXPECT_TRUE(section->execute_button()->isEnabled());
  // Some old text, so that the check below shows clearing really empties it.
  host.feedback = "old";
  section->clear_plan();
  EXPECT_EQ(store().count(), 0u);
  EXPECT_TRUE(host.feedback.isEmpty());
  EXPECT_TRUE(section->preflight_report().is_null());
  const PanelNotice* cleared = host.last_notice("plan.cleared");
  ASSERT_NE(cleared, nullptr);
  // The notice describes the plan as it was, so its figures must be gathered before the store is
  // emptied.
  EXPECT_EQ(cleared->data.get("cleared_count"), Value(2));
  EXPECT_EQ(cleared->data.get("sample").size(), 2u);
  EXPECT_EQ(cleared->data.get("action_counts").get("takeout"), Value(2));
  EXPECT_FALSE(section->empty_label()->isHidden());
}

TEST_F(PlanSectionTest, AnEmptyPlanIsNotExecuted) {
  section->execute_plan();
  // An empty plan ends in feedback and an error notice, before any confirmation is requested.
  EXPECT_EQ(host.feedback, ui_t("operations.planNoItemsToExecute"));
  const PanelNotice* empty = host.last_notice("plan.execute.empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->level, "error");
  EXPECT_EQ(empty->data.get("total_count"), Value(0));
  EXPECT_TRUE(confirmations.empty());
}

TEST_F(PlanSectionTest, StoreBurstsFromAnotherThreadCoalesceIntoOneRefresh) {
  section->set_refresh_coalescing(true);
  // The store is changed from another thread, and widgets may only be touched on the GUI thread.
  // The queued call moves the refresh there, to run when the event loop next turns.
  store().set_change_callback([s = section.get()] {
    QMetaObject::invokeMethod(s, "refresh_plan_store_view", Qt::QueuedConnection);
  });
  const std::size_t before = section->plan_view_refresh_count();
  std::thread agent([this] {
    for (int id = 1; id <= 10; ++id) store().add(vlist({takeout(id, id)}));
  });
  // The GUI thread waits here without running its event loop, so all ten adds are done before the
  // first queued refresh can start.
  agent.join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return section->plan_table()->rowCount() == 10; }, 3000));
  // Waits on after the table is full, so that a second, late refresh would still be counted.
  QTest::qWait(80);
  EXPECT_EQ(section->plan_view_refresh_count(), before + 1);
  // The callback holds a bare pointer to the section, so it is removed before TearDown destroys
  // the section.
  store().set_change_callback(nullptr);
}

TEST_F(PlanSectionTest, PreflightOffTheGuiThreadHoldsExecuteAndTheNewestAnswerWins) {
  stage(vlist({takeout(1, 1)}));
  // With a threshold of 0 even this small dataset is checked off the GUI thread.
  section->set_background_threshold(0);
  // A plan the preflight blocks (record 99 does not exist), then a good one.
  Value bad = vlist({takeout(99, 50)});
  // Makes the plan 1 + 11 = 12 items long, so its report can be told from the one-item report of
  // the plan that follows.
  for (int i = 2; i <= 12; ++i) bad.push_back(takeout(i, i));
  store().replace_all(bad);
  // Set up before the first run, or its signal could be missed.
  QSignalSpy finished(section.get(), &OperationsPlanSection::preflight_finished);
  section->rerun_preflight("meta_updated");
  EXPECT_FALSE(section->preflight_idle());
  section->refresh_plan_view();
  EXPECT_FALSE(section->execute_button()->isEnabled());
  EXPECT_EQ(section->execute_button()->text(), ui_t("operations.executePlanValidating"));
  // Replaced while the first check is still out, so two answers are due and they belong to
  // different plans.
  store().replace_all(vlist({takeout(1, 1)}));
  section->rerun_preflight("meta_updated");
  ASSERT_TRUE(QTest::qWaitFor([&] { return section->preflight_idle(); }, 20000));
  // Both checks report that they finished, yet the first one's answer must not replace the newer
  // report.
  EXPECT_EQ(finished.count(), 2);
  const Value& report = section->preflight_report();
  ASSERT_TRUE(report.get("items").is_list());
  EXPECT_EQ(report.get("items").size(), 1u) << "only the newest plan's answer stands";
  EXPECT_TRUE(section->execute_button()->isEnabled());
  EXPECT_EQ(section->execute_button()->text(), ui_t("operations.executeAll"));

  // A staging still out holds Execute the same way.
  host.staging = true;
  // The host's flag sends no signal, so the section learns of it only when the view is refreshed.
  section->refresh_plan_view();
  EXPECT_FALSE(section->execute_button()->isEnabled());
  EXPECT_EQ(section->execute_button()->text(), ui_t("operations.executePlanValidating"));
  host.staging = false;
  section->refresh_plan_view();
  EXPECT_TRUE(section->execute_button()->isEnabled());
}

TEST_F(PlanSectionTest, PreflightOfAMissingDatasetAndOfABlockedPlan) {
  stage(vlist({takeout(1, 1), takeout(2, 2)}));
  // Goes past the gate, since the dataset has no record 99; it becomes the third item, row 2.
  put(vlist({takeout(99, 40)}));
  section->rerun_preflight("post_execute");
  // The default threshold is in force, so the check has run by the time the call returns.
  EXPECT_TRUE(section->preflight_idle()) << "a small file answers at once";
  EXPECT_EQ(section->plan_table()->item(2, 4)->text(), "Blocked");
  EXPECT_EQ(section->execute_button()->text(), "Blocked (1)");

  fs::remove(host.path);
  section->rerun_preflight("meta_updated");
  // With no dataset to check against, all three items count as ok, even the takeout of record 99
  // that was blocked a moment ago.
  EXPECT_EQ(section->preflight_report().get("stats"), vmap({{"total", 3}, {"ok", 3}, {"blocked", 0}}));
  EXPECT_TRUE(section->execute_button()->isEnabled());
}

TEST_F(PlanSectionTest, PrintingTheStagedPlan) {
  // Nothing is staged yet, so no page may open and the status is an error.
  section->print_plan();
  EXPECT_TRUE(pages.empty());
  EXPECT_EQ(host.statuses.back().text, ui_t("operations.noCurrentPlanToPrint"));
  EXPECT_EQ(host.statuses.back().level, "error");

  // Changes only the host's cached record. The file on disk still says S3, so the markup can reach
  // the page only through the host.
  host.records[3].set("short", "<i>three</i>");
  // The host's grid was built at load with the old text, so it is built again, from records 1 and
  // 3 alone.
  host.grid = build_grid_state_for_print(vmap({{"meta", host.meta_value},
                                                {"inventory", vlist({host.records[1], host.records[3]})}}));
  stage(vlist({takeout(3, 3)}));
  section->print_plan();
  ASSERT_EQ(pages.size(), 1u);
  const std::string& html = pages[0];
  EXPECT_NE(html.find("data-operation=\"takeout\""), std::string::npos) << "the grid marks the cell";
  EXPECT_NE(html.find("&lt;i&gt;three&lt;/i&gt;"), std::string::npos) << "record texts are escaped";
  // Needed beside the check above: a page could hold the escaped text in one place and the raw
  // text in another.
  EXPECT_EQ(html.find("<i>three</i>"), std::string::npos);
  EXPECT_NE(html.find("Box 1·3"), std::string::npos) << "the table rows are the plan's row models";
  EXPECT_EQ(host.statuses.back().text, ui_t("operations.planPrintOpened"));
}

TEST_F(PlanSectionTest, ExportingTheInventoryAsCsv) {
  test::TempDir out;
  std::vector<fs::path> suggested;
  // Captured by reference, so each new value below is what the next save dialog returns; an empty
  // optional means the user cancelled.
  std::optional<fs::path> answer = out / "cells export";
  section->set_save_file_handler([&](QWidget*, const QString& title, const fs::path& s, const QString& filter) {
    suggested.push_back(s);
    EXPECT_EQ(title, ui_t("operations.exportDialogTitle"));
    EXPECT_EQ(filter, ui_t("operations.exportCsvFilter"));
    return answer;
  });
  section->on_export_inventory_csv();
  ASSERT_EQ(suggested.size(), 1u);
  const std::string name = suggested[0].filename().string();
  // rfind with a start of 0 can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(name.rfind("cells_full_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".csv");
  const fs::path written = out / "cells export.csv";
  ASSERT_TRUE(fs::exists(written)) << "a name typed without an extension gets .csv";
  const PanelNotice* ok = host.last_notice("inventory.export.success");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->level, "success");
  // All records of the fixture's dataset, the default record_count of 12.
  EXPECT_EQ(ok->data.get("count"), Value(12));
  EXPECT_EQ(ok->text, ui_t("operations.exportedToWithCount", vmap({{"count", 12}, {"path", written.string()}})));

  // A name that already ends in .CSV keeps it; one inside the datasets folder is refused.
  answer = out / "upper.CSV";
  section->on_export_inventory_csv();
  EXPECT_TRUE(fs::exists(out / "upper.CSV"));
  EXPECT_FALSE(fs::exists(out / "upper.CSV.csv"));
  // The dataset's own folder, which lies under the data root.
  answer = host.path.parent_path() / "inside.csv";
  section->on_export_inventory_csv();
  // The refusal must come before anything is written, so the file must not exist either.
  EXPECT_FALSE(fs::exists(host.path.parent_path() / "inside.csv"));
  const PanelNotice* failed = host.last_notice("inventory.export.failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, "error");
  EXPECT_EQ(failed->timeout_ms, 5000);

  // A big dataset is exported off the GUI thread; the notice follows.
  section->set_background_threshold(0);
  answer = out / "background";
  // Counted before the export starts, so the wait below ends on its notice and not on an earlier
  // one.
  const std::size_t before = host.notices.size();
  section->on_export_inventory_csv();
  ASSERT_TRUE(QTest::qWaitFor([&] { return host.notices.size() > before; }, 20000));
  EXPECT_EQ(host.notices.back().code, "inventory.export.success");
  // The .csv ending is added on the background path as well.
  EXPECT_TRUE(fs::exists(out / "background.csv"));

  // Cancelled: nothing happens.
  const std::size_t notices = host.notices.size();
  answer.reset();
  section->on_export_inventory_csv();
  EXPECT_EQ(host.notices.size(), notices);
}

}  // namespace
}  // namespace tundrel
