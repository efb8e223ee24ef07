// The audit log dialog over a real dataset whose log was written by real tool
// calls: loading, order, the backup rows, details after sorting, the rollback
// item it hands over, and a failed load that keeps the table.
#include "app_gui/ui/dialogs/audit_log_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <memory>

#include "app_gui/application/app_session.h"
#include "app_gui/i18n.h"
#include "app_gui/ui/ui_text.h"
#include "lib/dispatch/tool_dispatcher.h"
#include "lib/paths/app_storage.h"
#include "support/test_support.h"

namespace tundrel {
// gtest finds this by argument-dependent lookup, so it stands outside the unnamed namespace below.
// A failed comparison then prints the value's content.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }

namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// One record in box 1 leaves positions 4 and 5 of box 2 free for the add in SetUp, and no record
// has the id 99 that the refused edit asks for.
const char* const kDataset = R"(meta:
  version: '1.0'
  box_layout:
    rows: 9
    cols: 9
    box_count: 2
    box_numbers: [1, 2]
  custom_fields:
  - key: clone
    label: Clone
    type: str
inventory:
- {id: 1, box: 1, position: 1, stored_at: '2024-01-02', clone: c1}
)";

// Each test gets its own data root, a session opened on it and a log with an add, its backup and a
// refused edit. The dialog is built last and has loaded nothing when the test body begins.
class AuditLogDialogTest : public ::testing::Test {
 protected:
  // The application is made once and kept for the whole process. Qt holds on to argc and argv, so
  // they are static and outlive this function.
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char name[] = "audit_log_dialog_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
  void SetUp() override {
    // The tests compare English labels such as "Add" and "events from".
    set_language("en");
    set_install_dir_for_testing(install.path());
    data_root = root.path() / "data";
    path = data_root / "inventories" / "cells" / "inventory.yaml";
    write_file(path, kDataset);
    session = std::make_unique<AppSession>(vmap({{"data_root", data_root.string()}, {"language", "en"}}));
    session->open_configured_data_root();
    // Real writes, each with its backup event, and one refused edit.
    ToolDispatcher tools(session->store(), ToolChannel::agent, "audit-test");
    const std::string today = stdstr(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    ASSERT_EQ(tools
                  .call_tool("add_entry", path,
                             vmap({{"box", 2}, {"positions", vlist({4, 5})}, {"stored_at", today},
                                   {"fields", vmap({{"clone", "c9"}})}}))
                  .get("ok"),
              Value(true));
    // The refused call is logged as well, and it is the one source of the "failed" row that the
    // tests look for.
    ASSERT_EQ(tools.call_tool("edit_entry", path, vmap({{"record_id", 99}, {"fields", vmap({{"clone", "x"}})}}))
                  .get("ok"),
              Value(false));
    // The dialog gets a function instead of a fixed path, so a test can point an open dialog at
    // another file by changing the member.
    dialog = std::make_unique<AuditLogDialog>(nullptr, [this] { return path; }, session->gui_bridge());
  }
  // The dialog uses the session's bridge, so it goes first. The install directory is a global
  // setting and is put back for the next test.
  void TearDown() override {
    dialog.reset();
    session.reset();
    set_install_dir_for_testing({});
  }
  // Returns the first row with that label, or -1. A row number holds only until the table is
  // sorted or loaded again.
  int row_of_action(const QString& action) const {
    for (int row = 0; row < dialog->table()->rowCount(); ++row)
      if (dialog->table()->item(row, 1)->text() == action) return row;
    return -1;
  }
  // Selects through the model because a plain click would replace the selection. Select only adds,
  // hence the clearing first; Rows widens the index in column 0 to its whole row.
  void select_rows(std::initializer_list<int> rows) {
    dialog->table()->clearSelection();
    for (int row : rows)
      dialog->table()->selectionModel()->select(dialog->table()->model()->index(row, 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }

  // The order of the members matters: root must exist before config_env, whose initialiser reads
  // its path.
  TempDir root;
  TempDir install;
  ScopedEnv config_env{"TUNDREL_CONFIG_ROOT", root.path().c_str()};
  ScopedEnv data_env{"TUNDREL_DATA_ROOT", nullptr};
  fs::path data_root;
  fs::path path;
  std::unique_ptr<AppSession> session;
  std::unique_ptr<AuditLogDialog> dialog;
};

TEST_F(AuditLogDialogTest, NothingIsReadUntilLoadThenTheEventsNewestFirst) {
  EXPECT_EQ(dialog->table()->rowCount(), 0);
  EXPECT_EQ(dialog->info_label()->text(), ui_t("operations.clickLoadAudit"));
  EXPECT_FALSE(dialog->rollback_button()->isEnabled());

  QTest::mouseClick(dialog->load_button(), Qt::LeftButton);
  const auto& events = dialog->events();
  // The add, its backup and the refused edit make three; more events are allowed.
  ASSERT_GE(events.size(), 3u) << dialog->info_label()->text().toStdString();
  // Strictly falling numbers, so a repeated audit_seq fails too.
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_GT(events[i - 1].get("audit_seq").as_int(), events[i].get("audit_seq").as_int()) << i;
  EXPECT_EQ(dialog->table()->rowCount(), static_cast<int>(events.size()));
  EXPECT_TRUE(dialog->info_label()->text().startsWith(QString::number(events.size()) + " events from "))
      << dialog->info_label()->text().toStdString();

  const int add = row_of_action("Add");
  ASSERT_GE(add, 0);
  // One call filled two positions, so both are in one row, and the "x2" at its end agrees with
  // "Pos4,5".
  EXPECT_EQ(dialog->table()->item(add, 3)->text(), "Box2 Pos4,5 | clone=c9 | x2");
  const int edit = row_of_action("Edit");
  ASSERT_GE(edit, 0);
  EXPECT_EQ(dialog->table()->item(edit, 2)->text(), "failed");
  EXPECT_FALSE(dialog->table()->item(edit, 3)->text().isEmpty()) << "its error message";
}

TEST_F(AuditLogDialogTest, FiltersGoToTheReadTool) {
  // The entry is found by the tool name kept as its data, which does not depend on the language.
  dialog->action_combo()->setCurrentIndex(dialog->action_combo()->findData(QStringLiteral("add_entry")));
  dialog->load_events();
  ASSERT_FALSE(dialog->events().empty());
  for (const Value& e : dialog->events()) EXPECT_EQ(e.get("action"), Value("add_entry"));

  // The action filter is taken off first. Left on add_entry it would be combined with "failed",
  // and no event matches both.
  dialog->action_combo()->setCurrentIndex(0);
  dialog->status_combo()->setCurrentIndex(dialog->status_combo()->findData(QStringLiteral("failed")));
  dialog->load_events();
  ASSERT_EQ(dialog->events().size(), 1u);
  EXPECT_EQ(dialog->events()[0].get("action"), Value("edit_entry"));

  // A range that ends before today's events shows none.
  dialog->status_combo()->setCurrentIndex(0);
  dialog->start_date_edit()->setDate(QDate(2020, 1, 1));
  dialog->end_date_edit()->setDate(QDate(2020, 1, 2));
  dialog->load_events();
  EXPECT_EQ(dialog->table()->rowCount(), 0);
}

TEST_F(AuditLogDialogTest, AfterSortingAClickShowsThatRowsOwnEvent) {
  dialog->load_events();
  // Sorting moves the table's items, so a row number no longer tells the place of its event in the
  // loaded list.
  dialog->table()->sortItems(2, Qt::AscendingOrder);  // status: "failed" first
  ASSERT_EQ(dialog->table()->item(0, 2)->text(), "failed");
  // visualItemRect gives viewport coordinates, so the click goes to the viewport and not to the
  // table.
  QTest::mouseClick(dialog->table()->viewport(), Qt::LeftButton, {},
                    dialog->table()->visualItemRect(dialog->table()->item(0, 1)).center());
  // The dialog is never shown in this test, so isVisible would be false. isVisibleTo asks whether
  // the label would show along with the dialog.
  ASSERT_TRUE(dialog->detail_label()->isVisibleTo(dialog.get()));
  EXPECT_TRUE(dialog->detail_label()->text().contains("Audit: Edit (failed)")) << dialog->detail_label()->text().toStdString();
  EXPECT_EQ(dialog->detail_label()->property("state").toString(), "error");
}

TEST_F(AuditLogDialogTest, OnlyOneSelectedBackupRowStagesARollbackToItsFile) {
  QSignalSpy staged(dialog.get(), &AuditLogDialog::rollback_plan_staged);
  // Shown for the last check, that staging a rollback leaves the dialog open.
  dialog->show();
  dialog->load_events();
  const int backup = row_of_action("Backup");
  const int add = row_of_action("Add");
  ASSERT_GE(backup, 0);
  EXPECT_TRUE(dialog->table()->item(backup, 0)->data(Qt::UserRole + 2).toBool()) << "shown bold and tinted";
  EXPECT_FALSE(dialog->table()->item(add, 0)->data(Qt::UserRole + 2).toBool());

  select_rows({add});
  EXPECT_FALSE(dialog->rollback_button()->isEnabled());
  // Called directly, because a disabled button passes no click on. Each of the three wrong
  // selections has its own message: no backup in the row, more than one row, and none.
  dialog->stage_rollback_from_selected();
  EXPECT_EQ(dialog->info_label()->text(), ui_t("operations.selectedAuditNoBackup"));
  select_rows({backup, add});
  EXPECT_FALSE(dialog->rollback_button()->isEnabled());
  dialog->stage_rollback_from_selected();
  EXPECT_EQ(dialog->info_label()->text(), ui_t("operations.selectSingleAuditRow"));
  dialog->table()->clearSelection();
  dialog->stage_rollback_from_selected();
  EXPECT_EQ(dialog->info_label()->text(), ui_t("operations.selectAuditRowsFirst"));
  EXPECT_EQ(staged.count(), 0);

  select_rows({backup});
  ASSERT_TRUE(dialog->rollback_button()->isEnabled());
  QTest::mouseClick(dialog->rollback_button(), Qt::LeftButton);
  ASSERT_EQ(staged.count(), 1);
  const Value items = staged.at(0).at(0).value<Value>();
  ASSERT_EQ(items.size(), 1u);
  const Value& item = items.at(0);
  EXPECT_EQ(item.get("action"), Value("rollback"));
  // The staged item has to name a backup file that is really on disk, the one a rollback would
  // read.
  const std::string backup_path = item.at_path("payload.backup_path")->text();
  EXPECT_TRUE(fs::exists(backup_path)) << backup_path;
  // at_path gives a null pointer for a missing path; the empty Value then makes the comparison
  // fail without a crash.
  EXPECT_EQ(item.at_path("payload.source_event.action") ? *item.at_path("payload.source_event.action") : Value(),
            Value("backup"));
  EXPECT_TRUE(dialog->isVisible()) << "the dialog stays open";
}

TEST_F(AuditLogDialogTest, AFailedLoadReportsItAndKeepsTheTable) {
  dialog->load_events();
  const int rows = dialog->table()->rowCount();
  ASSERT_GT(rows, 0);
  // The next load asks for this path, which climbs out of the data root and where no file was
  // written.
  path = data_root / ".." / "outside" / "inventory.yaml";
  dialog->load_events();
  EXPECT_TRUE(dialog->info_label()->text().startsWith("Could not load the audit log: "))
      << dialog->info_label()->text().toStdString();
  // The row count from the first load must survive, so the table may be emptied only after a load
  // has succeeded.
  EXPECT_EQ(dialog->table()->rowCount(), rows);
}

}  // namespace
}  // namespace tundrel
