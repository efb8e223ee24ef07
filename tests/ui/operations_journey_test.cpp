// A user's round trip through the real window, with its keys and clicks: add
// three tubes, take one out and move another from the forms, see them in the
// plan table and on the grid, execute on the worker, undo; then a plan whose
// last item fails is rolled back and kept.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QStatusBar>
#include <QTest>

#include "app_gui/gui_config.h"
#include "app_gui/overview/cell_key.h"
#include "app_gui/ui/main_window.h"
#include "app_gui/ui/operations/operations_panel.h"
#include "app_gui/ui/operations/plan_section.h"
#include "app_gui/ui/overview/cell_button.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "app_gui/ui/overview/overview_table_view.h"
#include "app_gui/ui/ui_text.h"
#include "lib/io/yaml_io.h"
#include "lib/plan/plan_items.h"
#include "lib/store/file_store.h"
#include "lib/paths/app_storage.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Box 1 holds two neighbouring records and box 2 is empty, so the tests have records to take out
// or move and free places to fill. The size checks below count from these two records.
const char* const kDataset = R"(meta:
  box_layout: {rows: 9, cols: 9, box_count: 2}
inventory:
- {id: 1, box: 1, position: 1, stored_at: '2024-01-02', note: first}
- {id: 2, box: 1, position: 2, stored_at: '2024-01-02', note: second}
)";

// Each test gets its own MainWindow over a dataset file in temporary directories, so what one test
// writes does not reach the next. ops is borrowed from the window and must not be used after
// TearDown() has reset it.
class OperationsJourneyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      // Static, because QApplication holds on to argc and argv for as long as it lives, and it
      // outlives this function.
      static int argc = 1;
      static char name[] = "operations_journey_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
  void SetUp() override {
    // The install directory, the dataset and the configuration naming it are all in place before
    // the window is constructed, so that it can start on this file.
    set_install_dir_for_testing(install.path());
    data_root = root.path() / "data";
    path = data_root / "inventories" / "lab" / "inventory.yaml";
    test::write_file(path, kDataset);
    save_gui_config(vmap({{"data_root", data_root.string()}, {"yaml_path", path.string()}, {"language", "en"}}));
    window = std::make_unique<MainWindow>();
    window->resize(1500, 950);
    window->show();
    window->overview_panel()->refresh();
    ops = window->operations_panel();
    // The handler answers yes at once. A run started by a test therefore does not wait for
    // somebody to confirm it.
    ops->plan_section()->set_confirm_handler([](QWidget*, const PlanConfirmRequest&) { return true; });
  }
  void TearDown() override {
    // The window goes first, while the directories and environment overrides still exist: they are
    // fixture members and are destroyed after TearDown(). Then the process-wide install directory
    // is reset for the next test.
    window.reset();
    set_install_dir_for_testing({});
  }
  // Reads the file again on each call, so the checks see what is on disk and not what the window
  // holds in memory.
  Value stored() const { return parse_yaml(test::read_file(path)); }
  // Takes the badge from the cell's dynamic property, not from its pixels. The panel must have a
  // cell at that box and position, since the pointer is used unchecked.
  std::string badge(std::int64_t box, std::int64_t position) const {
    return window->overview_panel()->cell(overview::CellKey{box, position})->property("operation_badge_text").toString().toStdString();
  }
  // The present text is selected first, so that the typed keys replace it instead of being added
  // to it.
  void type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
  }
  // qWait() keeps the event loop turning, which a plain sleep would not, so results coming back
  // from the worker can be delivered. The loop polls for up to 600 x 10 ms, about 6 s, and a last
  // 30 ms leaves time for follow-up events. A timeout is not reported here; the caller's next
  // checks have to show it.
  void wait_for_run() {
    QTest::qWait(20);
    for (int i = 0; i < 600 && ops->has_running_task(); ++i) QTest::qWait(10);
    QTest::qWait(30);
  }

  // The directories come before the environment overrides because members are constructed in
  // declaration order and the overrides use root's path. Destruction runs in reverse, so the
  // overrides end before the directories do.
  TempDir root;
  TempDir install;
  ScopedEnv config_env{"TUNDREL_CONFIG_ROOT", root.path().c_str()};
  ScopedEnv data_env{"TUNDREL_DATA_ROOT", nullptr};
  ScopedEnv settings_env{"XDG_CONFIG_HOME", root.path().c_str()};
  fs::path data_root;
  fs::path path;
  std::unique_ptr<MainWindow> window;
  OperationsPanel* ops = nullptr;
};

TEST_F(OperationsJourneyTest, AddTakeOutMoveExecuteAndUndo) {
  const OperationsPanel::Forms& f = ops->forms();
  // The exact bytes before staging, compared further down to show that staging leaves the file
  // alone.
  const std::string before = test::read_file(path);

  // Three tubes into box 2.
  f.mode_combo->setCurrentIndex(2);
  f.add_box->setValue(2);
  // A range makes one plan item with several positions. That is why the plan counts three items
  // below (add, takeout, move) while the file gains three records from the add alone.
  type(f.add_positions, "4-6");
  QTest::mouseClick(f.add_button, Qt::LeftButton);
  // Record 1 out, from a click on its cell.
  window->overview_panel()->on_cell_clicked(1, 1, Qt::NoModifier);
  // The click on an occupied cell is what switches the form. Without that the takeout button
  // pressed next would not belong to the form in use, so the test stops here if the mode is wrong.
  ASSERT_EQ(ops->mode(), "takeout");
  QTest::mouseClick(f.takeout_button, Qt::LeftButton);
  // Record 2 to box 1 position 9.
  f.mode_combo->setCurrentIndex(1);
  // From box 1 position 2, where record 2 lies, to position 9 of the same box, which is free in
  // the dataset.
  f.move_box->setValue(1);
  type(f.move_position, "2");
  f.move_to_box->setValue(1);
  type(f.move_to_position, "9");
  QTest::mouseClick(f.move_button, Qt::LeftButton);

  // If one of the forms refused its input, the count is short and the form's own feedback is
  // printed as the reason.
  ASSERT_EQ(window->plan_store().count(), 3u) << f.feedback->text().toStdString();
  QTableWidget* table = ops->plan_section()->plan_table();
  EXPECT_EQ(table->rowCount(), 3);
  QTest::qWait(80);  // the grid takes the plan in its next refresh
  EXPECT_EQ(badge(2, 5), "ADD");
  EXPECT_EQ(badge(1, 1), "OUT");
  EXPECT_EQ(test::read_file(path), before) << "staging writes nothing";

  // A click on a disabled button does nothing, which would only show up later as an unchanged
  // file. The button's text is printed because it may say more.
  ASSERT_TRUE(ops->plan_section()->execute_button()->isEnabled()) << ops->plan_section()->execute_button()->text().toStdString();
  QTest::mouseClick(ops->plan_section()->execute_button(), Qt::LeftButton);
  wait_for_run();
  EXPECT_EQ(window->plan_store().count(), 0u);
  const Value after = stored();
  // Two records plus three added make five: the takeout and the move change records but do not
  // remove them from the list.
  EXPECT_EQ(after.get("inventory").size(), 5u) << "three new records";
  QPushButton* undo = ops->plan_section()->undo_button();
  // isVisibleTo() asks whether the button would show with the window, so the answer does not
  // depend on what the desktop does with the window itself.
  ASSERT_TRUE(undo->isVisibleTo(window.get()));
  // The undo is offered for a limited time, so it has to be clicked while seconds remain.
  EXPECT_GT(ops->plan_section()->undo_seconds_remaining(), 0);

  QTest::mouseClick(undo, Qt::LeftButton);
  wait_for_run();
  EXPECT_EQ(stored().get("inventory").size(), 2u) << "the file is as it was before the run";
  EXPECT_EQ(window->plan_store().count(), 3u) << "the undone items are staged again";
}

TEST_F(OperationsJourneyTest, APlanWhoseLastItemFailsIsRolledBackAndKept) {
  const std::string before = test::read_file(path);
  // The order matters: the add is staged first and can succeed, so there is work to roll back when
  // the takeout after it fails.
  ASSERT_EQ(ops->add_plan_items(vlist({build_add_plan_item(2, vlist({7}), "2024-05-06")})), 1u);
  ASSERT_EQ(ops->add_plan_items(vlist({build_record_plan_item("takeout", 1, 1, 1, "2024-05-06")})), 1u);
  // Another program takes record 1 out before the run: the plan's takeout now fails.
  {
    // A second store on the same data root writes the file without the window knowing. The block
    // ends before the run starts.
    FileStore other(data_root);
    Value doc = parse_yaml(before);
    // Record 1 is the first entry of the dataset, so erasing the first element removes the record
    // that the plan takes out.
    doc["inventory"].as_list().erase(doc["inventory"].as_list().begin());
    other.write_yaml(doc, path);
  }
  // The file to compare with is the one after the other program's write, not the one from the
  // start of the test: a rollback that restored the older content would wipe out that write.
  const std::string changed = test::read_file(path);
  ops->execute_plan();
  wait_for_run();
  EXPECT_EQ(test::read_file(path), changed) << "nothing of the failed run stays";
  EXPECT_EQ(window->plan_store().count(), 2u) << "the plan is kept for correction";
  EXPECT_EQ(ops->plan_section()->result_card()->property("state").toString(), "warning");
  // Nothing was carried out, so there is nothing to undo.
  EXPECT_FALSE(ops->plan_section()->undo_button()->isVisibleTo(window.get()));
}

TEST_F(OperationsJourneyTest, ClosingOrSwitchingWhileAPlanRunsIsRefused) {
  ASSERT_EQ(ops->add_plan_items(vlist({build_add_plan_item(2, vlist({3}), "2024-05-06")})), 1u);
  ops->execute_plan();
  // Checked straight after the call and before events are processed, while the run is still under
  // way. The refusals below mean something only if this holds.
  ASSERT_TRUE(ops->has_running_task()) << "the run is on its worker";
  EXPECT_FALSE(window->handle_close_event());
  EXPECT_EQ(window->statusBar()->currentMessage(), ui_t("main.planRunningCloseRefused"));
  // The refused switch is reported by an exception, unlike the refused close, which returns false
  // and leaves a message in the status bar.
  EXPECT_THROW(window->handle_ai_imported_dataset(path), std::runtime_error);
  wait_for_run();
  EXPECT_TRUE(window->handle_close_event()) << "once it has finished";
}

TEST_F(OperationsJourneyTest, ANewRecordTypedIntoTheTableIsStagedAndShownAsStaged) {
  OverviewPanel* overview = window->overview_panel();
  overview->set_view_mode(QStringLiteral("table"));
  OverviewTableView* table = overview->table_view();
  ASSERT_EQ(overview->view_mode(), "table");
  // Box 1 position 3 is free: its row takes a date and a note.
  int row = -1;
  // The row is found by box and position, so the test does not depend on how the table sorts its
  // rows. Without a match row stays -1 and the assertion below stops the test.
  for (std::size_t i = 0; i < table->rows().size(); ++i)
    if (table->rows()[i].get("box") == Value(1) && table->rows()[i].get("position") == Value(3)) row = static_cast<int>(i);
  ASSERT_GE(row, 0);
  // Setting the item's text stands in for an edit in the cell. Once the date and the note are in,
  // the confirm column offers a plus sign, and clicking it stages the row.
  table->table()->item(row, table->column_of("frozen_at"))->setText("2024-06-07");
  table->table()->item(row, table->column_of("note"))->setText("typed in the table");
  EXPECT_EQ(table->table()->item(row, table->column_of(overview::CONFIRM_COLUMN))->text(), "+");
  table->on_cell_clicked(row, table->column_of(overview::CONFIRM_COLUMN));
  ASSERT_EQ(window->plan_store().count(), 1u) << "staged through the operations panel's gate";
  EXPECT_EQ(window->plan_store().list_items().at(0).get("source"), Value("overview_table"));
  QTest::qWait(120);  // the coalesced plan refresh
  // The refresh may have rebuilt the rows, so the index is looked up again before the cell is
  // read.
  for (std::size_t i = 0; i < table->rows().size(); ++i)
    if (table->rows()[i].get("box") == Value(1) && table->rows()[i].get("position") == Value(3)) row = static_cast<int>(i);
  EXPECT_EQ(table->table()->item(row, table->column_of(overview::CONFIRM_COLUMN))->text(), "√");
  // After staging, the entry lives in the plan, and the table no longer keeps a draft for that
  // place.
  EXPECT_FALSE(table->drafts().has_draft({1, 3}));

  // The panel's keyword filter narrows the table too.
  overview->set_view_mode(QStringLiteral("table"));
  // The word occurs in the note of record 2 and nowhere else in the dataset or the staged row, so
  // exactly one row can be left.
  QTest::keyClicks(overview->findChild<QLineEdit*>("overviewSearchEdit"), "second");
  // Gives the filter time to take effect after the last key before the rows are counted.
  QTest::qWait(200);
  ASSERT_EQ(table->rows().size(), 1u);
  EXPECT_EQ(table->rows()[0].get("record_id"), Value(2));
}

TEST_F(OperationsJourneyTest, TheKeyboardSwitchesTheViewAndOpensAColumnFilter) {
  OverviewPanel* overview = window->overview_panel();
  QApplication::setActiveWindow(window.get());
  // Shortcuts reach a window only while it is active, so without this the key presses below would
  // be lost and fail for an unrelated reason.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  overview->setFocus();
  QTest::keyClick(overview, Qt::Key_2, Qt::ControlModifier | Qt::AltModifier);
  ASSERT_EQ(overview->view_mode(), "table");
  OverviewTableView* table = overview->table_view();
  bool asked = false;
  // Replaces the filter dialog, so no modal window waits for an answer. It notes whether the
  // column asked for is Note and returns an empty optional, that is, no filter value.
  table->set_filter_dialog_runner([&](const QString& label, const std::string&, const Value&, const Value&, bool&) {
    asked = label == "Note";
    return std::optional<Value>();
  });
  table->table()->setFocus();
  // The shortcut acts on the current cell's column, so the cell is put into the note column first.
  table->table()->setCurrentCell(0, table->column_of("note"));
  QTest::keyClick(table->table(), Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(asked) << "the current column's filter";
  // Sent to the inner table, which has the focus now, and not to the panel: the view shortcut has
  // to work from there too.
  QTest::keyClick(table->table(), Qt::Key_1, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(overview->view_mode(), "grid");
}

}  // namespace
}  // namespace tundrel
