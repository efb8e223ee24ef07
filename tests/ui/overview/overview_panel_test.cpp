// The overview panel on a real dataset on disk, read through the window's
// real bridge: loading and failures, markers from the real plan store, what
// clicks, keys, menus, drops and box tags send, filters and zoom.
#include "app_gui/ui/overview/overview_panel.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app_gui/application/app_session.h"
#include "app_gui/i18n.h"
#include "app_gui/ui/overview/cell_button.h"
#include "app_gui/ui/plain_text.h"
#include "lib/io/yaml_io.h"
#include "lib/paths/app_storage.h"
#include "lib/plan/plan_items.h"
#include "lib/platform/local_time.h"
#include "support/test_support.h"

namespace tundrel {
// Runs OverviewPanel against a YAML dataset in a temporary folder, wired to the bridge, write
// guard and plan store of an AppSession. A test rewrites the file or stages plan items, has the
// panel refresh, then sends clicks, keys, menu choices or drops and checks cells, cards, labels
// and emitted signals. The dataset path reaches the panel as a function that reads a fixture
// member, so assigning that member points the next refresh at another file. Menus and text prompts
// are answered by callbacks, so nothing waits for a user.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }

namespace {

using overview::CellKey;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Three 9 x 9 boxes (box 2 tagged); a colour field with options and a short
// display field; one record's note looks like markup.
const char* const kDataset = R"(meta:
  version: '1.0'
  box_layout:
    rows: 9
    cols: 9
    box_count: 3
    box_numbers: [1, 2, 3]
    box_tags:
      '2': Media
  display_key: short
  color_key: cell_type
  custom_fields:
  - key: cell_type
    label: Cell type
    type: str
    options: [HeLa, CHO]
  - key: short
    label: Short
    type: str
inventory:
- {id: 1, box: 1, position: 1, stored_at: '2024-01-02', cell_type: HeLa, short: H-one, note: first}
- {id: 2, box: 1, position: 2, stored_at: '2024-01-03', cell_type: CHO, short: C-two, note: '<b>bold</b>'}
- {id: 3, box: 1, position: 9, stored_at: '2024-01-04', cell_type: HeLa, short: H-three}
- {id: 4, box: 2, position: 5, stored_at: '2024-02-01', cell_type: CHO, short: C-four}
)";

// Gives each test its own folders, dataset file, session and panel. The panel is built but not
// loaded or shown; a test calls load() when it wants the grid, often after changing the file or
// connecting signal spies.
class OverviewPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A process can have only one QApplication, so an existing one is reused. It is not deleted
    // and lives until the process ends.
    if (!QApplication::instance()) {
      static int argc = 1;
      static char name[] = "overview_panel_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
    set_language("en");
  }
  void SetUp() override {
    // This setting is global to the process, so it is made before the session is created and reset
    // in TearDown.
    set_install_dir_for_testing(install.path());
    data_root = root.path() / "data";
    path = data_root / "inventories" / "cells" / "inventory.yaml";
    // The file is written before the session opens the data root, so the dataset is already there
    // when the root is opened.
    write_file(path, kDataset);
    session = std::make_unique<AppSession>(vmap({{"data_root", data_root.string()}, {"language", "en"}}));
    session->open_configured_data_root();
    panel = std::make_unique<OverviewPanel>(
        session->gui_bridge(), [this] { return path; }, &session->write_guard());
    panel->bind_plan_store(&session->plan_store());
    panel->resize(1000, 800);
  }
  // The panel goes first because it was given pointers to the session's bridge, write guard and
  // plan store.
  void TearDown() override {
    panel.reset();
    session.reset();
    set_install_dir_for_testing({});
  }
  // A failed ASSERT in a helper returns from the helper only; the calling test is marked as failed
  // but carries on.
  void load() {
    panel->refresh();
    ASSERT_TRUE(panel->data()) << panel->status_label()->text().toStdString();
  }
  CellButton* cell(std::int64_t box, std::int64_t pos) { return panel->cell(CellKey{box, pos}); }
  // Puts items straight into the plan store, past the panel's own menus and signals, and then has
  // the panel read the store again.
  void stage(const Value& items) {
    session->plan_store().add(items);
    panel->refresh_plan_store_view();
  }
  // The menus of the panel choose the action whose text is `choice` (none: dismissed).
  void choose_in_menus(const QString& choice) {
    // Stands in for showing the menu. It records the text of each action, with disabled ones
    // marked, and returns the match only if it is enabled. Asking for a disabled action therefore
    // ends like a dismissed menu, while menu_texts still shows what was offered.
    panel->set_menu_runner([choice, this](QMenu& menu, const QPoint&) -> QAction* {
      menu_texts.clear();
      QAction* found = nullptr;
      for (QAction* a : menu.actions()) {
        menu_texts.push_back(a->text() + (a->isEnabled() ? "" : " (disabled)"));
        if (a->text() == choice && a->isEnabled()) found = a;
      }
      return found;
    });
  }

  TempDir root;
  TempDir install;
  // Members are initialised in the order of declaration, so root must stay above this line, which
  // uses its path.
  ScopedEnv config_env{"TUNDREL_CONFIG_ROOT", root.path().c_str()};
  ScopedEnv data_env{"TUNDREL_DATA_ROOT", nullptr};
  fs::path data_root;
  fs::path path;
  std::unique_ptr<AppSession> session;
  std::unique_ptr<OverviewPanel> panel;
  std::vector<QString> menu_texts;
};

TEST_F(OverviewPanelTest, ALoadShowsEveryBoxItsCountsAndEachCell) {
  // The spies are connected before the load, because a spy records only what is emitted after its
  // creation.
  QSignalSpy stats(panel.get(), &OverviewPanel::stats_changed);
  QSignalSpy loaded(panel.get(), &OverviewPanel::data_loaded);
  load();
  for (std::int64_t box : {1, 2, 3}) ASSERT_NE(panel->box_card(box), nullptr) << box;
  EXPECT_EQ(panel->box_card(1)->title(), "Box 1");
  EXPECT_EQ(panel->box_card(2)->title(), "Box 2 | Media");
  ASSERT_EQ(stats.count(), 1);
  // The first at() picks the emission and the second its argument, which arrives as a QVariant
  // holding a Value.
  const Value s = stats.at(0).at(0).value<Value>();
  EXPECT_EQ(s.get("total"), Value(4));
  EXPECT_EQ(s.get("occupied"), Value(4));
  // Three boxes of 9 x 9 have 243 places; four are taken, which leaves 239.
  EXPECT_EQ(s.get("empty"), Value(3 * 81 - 4));
  ASSERT_EQ(loaded.count(), 1);
  EXPECT_EQ(loaded.at(0).at(0).value<std::shared_ptr<const OverviewPanelLoadedData>>()->view.records_by_id.size(), 4u);
  EXPECT_EQ(panel->summary_value_labels()[0]->text(), "4");
  EXPECT_TRUE(panel->hint_label()->isHidden()) << "records exist: no hint";

  // At 41 px an occupied cell shows its position; its colour, id and texts are on the cell.
  CellButton* one = cell(1, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->width(), 41);
  EXPECT_EQ(one->text(), "1");
  EXPECT_EQ(one->record_id(), std::optional<std::int64_t>(1));
  EXPECT_FALSE(one->property("is_empty").toBool());
  // The dataset's meta names these fields: display_key is short and color_key is cell_type, so
  // record 1 gives H-one and HeLa.
  EXPECT_EQ(one->property("display_key_value").toString(), "H-one");
  EXPECT_EQ(one->property("color_key_value").toString(), "HeLa");
  EXPECT_TRUE(one->accessibleName().contains("H-one")) << one->accessibleName().toStdString();
  CellButton* empty = cell(1, 3);
  EXPECT_TRUE(empty->property("is_empty").toBool());
  EXPECT_EQ(empty->record_id(), std::nullopt);
  EXPECT_FALSE(empty->accessibleName().isEmpty());

  // A value that looks like markup stays text in the tooltip; assistive technology gets the plain lines.
  EXPECT_TRUE(cell(1, 2)->toolTip().contains("&lt;b&gt;bold&lt;/b&gt;")) << cell(1, 2)->toolTip().toStdString();
  // The description holds the raw characters because it is not rendered as rich text; escaped
  // entities would be read out as such.
  EXPECT_TRUE(cell(1, 2)->accessibleDescription().contains("<b>bold</b>"));
  EXPECT_FALSE(cell(1, 2)->accessibleDescription().contains("<br>"));
}

TEST_F(OverviewPanelTest, AnUnchangedFileRepaintsNothingAndAChangedRecordOnlyItsCell) {
  load();
  // Cards away from the viewport are otherwise built later, in idle moments. Building them all now
  // keeps that work out of the repaint counts below.
  panel->realize_all_cards();
  panel->refresh();
  EXPECT_EQ(panel->last_repaint_count(), 0);

  std::string text = read_file(path);
  const std::string from = "short: C-four}";
  // The search text has to occur in the dataset exactly as written: a failed find returns npos,
  // and replace would then throw std::out_of_range.
  text.replace(text.find(from), from.size(), "short: C-4}");
  write_file(path, text);
  panel->refresh();
  // Only record 4 differs, and it occupies the single cell at box 2, position 5.
  EXPECT_EQ(panel->last_repaint_count(), 1);
  EXPECT_EQ(cell(2, 5)->property("display_key_value").toString(), "C-4");
}

TEST_F(OverviewPanelTest, AFailedReloadKeepsTheLastGoodGridAndSaysWhy) {
  load();
  // The bracket is never closed, so the YAML cannot be parsed although the file exists.
  write_file(path, "meta: [unclosed\n");
  // Created after the good load, so the count of 0 below concerns the failed reload alone.
  QSignalSpy stats(panel.get(), &OverviewPanel::stats_changed);
  panel->refresh();
  ASSERT_NE(panel->data(), nullptr) << "the grid is not emptied";
  EXPECT_EQ(cell(1, 1)->record_id(), std::optional<std::int64_t>(1));
  EXPECT_TRUE(panel->box_card(1)->isVisibleTo(panel.get()));
  EXPECT_EQ(stats.count(), 0);
  EXPECT_TRUE(panel->status_label()->text().startsWith("Could not reload")) << panel->status_label()->text().toStdString();
  EXPECT_FALSE(panel->hint_label()->isHidden());
  EXPECT_EQ(panel->hint_label()->property("state").toString(), "warning");

  // Another dataset that is not there: nothing of the old one is shown as if it were it.
  path = data_root / "inventories" / "gone" / "inventory.yaml";
  // The path differs from that of the loaded data, which is what separates this case from the one
  // above: a failed reload of the same file keeps its grid, a failed load of another file drops
  // it.
  panel->refresh();
  EXPECT_EQ(panel->data(), nullptr);
  EXPECT_FALSE(panel->box_card(1)->isVisibleTo(panel.get()));
  EXPECT_EQ(panel->summary_value_labels()[1]->text(), "0");
  EXPECT_EQ(panel->summary_value_labels()[3]->text(), "0.0%");
  EXPECT_EQ(panel->status_label()->text(), ui_t("main.fileNotFound", vmap({{"path", path.string()}})));
}

TEST_F(OverviewPanelTest, AnEmptyDatasetShowsTheEmptyHint) {
  // The file is replaced before the first load, so the hint comes from a readable dataset without
  // records and not from a failure.
  write_file(path, "meta:\n  box_layout: {rows: 9, cols: 9, box_count: 2}\ninventory: []\n");
  load();
  EXPECT_FALSE(panel->hint_label()->isHidden());
  EXPECT_EQ(panel->hint_label()->text(), ui_t("overview.emptyHint"));
  EXPECT_EQ(panel->hint_label()->property("state").toString(), "warning");
}

TEST_F(OverviewPanelTest, PlanMarkersFollowThePlanAndRepaintOnlyTheirCells) {
  load();
  panel->realize_all_cards();
  // The plan covers three kinds of item: adds for positions 4, 5 and 6 of box 1, a takeout of
  // record 1 at box 1, position 1, and a move of record 4 from box 2, position 5 to box 3,
  // position 7.
  stage(vlist({build_add_plan_item(Value(1), vlist({4, 5, 6}), Value("2024-06-01"), Value(),
                                   vmap({{"short", "New"}, {"cell_type", "HeLa"}})),
               build_record_plan_item(Value("takeout"), Value(1), Value(1), Value(1), Value("2024-06-01")),
               build_record_plan_item(Value("move"), Value(4), Value(5), Value(2), Value("2024-06-01"), Value(7),
                                      Value(3))}));
  EXPECT_EQ(panel->last_repaint_count(), 6) << "three adds, a takeout, a move's two ends";
  EXPECT_EQ(cell(1, 4)->property("operation_badge_text").toString(), "ADD");
  EXPECT_EQ(cell(1, 4)->text(), "New") << "an empty cell shows the pending add's label";
  EXPECT_EQ(cell(1, 1)->property("operation_badge_text").toString(), "OUT");
  // Both ends of the move carry M1; F marks the place the record leaves and T the place it goes
  // to.
  EXPECT_EQ(cell(2, 5)->property("operation_badge_text").toString(), "M1F");
  EXPECT_EQ(cell(3, 7)->property("operation_badge_text").toString(), "M1T");
  EXPECT_TRUE(cell(3, 7)->accessibleDescription().endsWith(ui_t("overview.cellAccessibleMarker", vmap({{"badge", "M1T"}}))))
      << "assistive technology is told of the staged move";

  // The keyword finds a pending add by its label.
  panel->keyword_filter()->setText("new");
  // The panel is not on screen in this test, so isVisible would be false throughout; isVisibleTo
  // tells whether the cell would show if the panel did. The filter has also taken effect without a
  // wait, unlike on a shown panel, where typing is delayed.
  EXPECT_TRUE(cell(1, 4)->isVisibleTo(panel.get()));
  EXPECT_FALSE(cell(1, 1)->isVisibleTo(panel.get()));
  panel->keyword_filter()->clear();

  session->plan_store().clear();
  panel->refresh_plan_store_view();
  // The same six cells are painted again, this time to lose their markers.
  EXPECT_EQ(panel->last_repaint_count(), 6);
  EXPECT_EQ(cell(2, 5)->property("operation_badge_text").toString(), "");
  // With the pending add gone, the empty cell falls back from the label to its position.
  EXPECT_EQ(cell(1, 4)->text(), "4");
}

TEST_F(OverviewPanelTest, ClicksSelectAndFillTheFormsInTheBackground) {
  load();
  // These are the background variants of the prefill signals, sent by plain clicks and arrow keys.
  // The cell menu's add entry uses request_add_prefill instead.
  QSignalSpy takeout(panel.get(), &OverviewPanel::request_prefill_background);
  QSignalSpy add(panel.get(), &OverviewPanel::request_add_prefill_background);
  QSignalSpy status(panel.get(), &OverviewPanel::status_message);

  QTest::mouseClick(cell(1, 2), Qt::LeftButton);
  ASSERT_EQ(takeout.count(), 1);
  EXPECT_EQ(takeout.at(0).at(0).value<Value>(), vmap({{"box", 1}, {"position", 2}, {"record_id", 2}}));
  EXPECT_EQ(panel->selected_slot(), std::optional<CellKey>(CellKey{1, 2}));
  EXPECT_EQ(status.last().at(0).toString(), ui_t("overview.prefillTakeoutAuto", vmap({{"id", 2}})));

  // An empty cell leads to the add form, so the request names a place but has no record_id.
  QTest::mouseClick(cell(1, 3), Qt::LeftButton);
  ASSERT_EQ(add.count(), 1);
  EXPECT_EQ(add.at(0).at(0).value<Value>(), vmap({{"box", 1}, {"position", 3}}));
  // Shift from 3 to 12 in reading order, skipping the occupied 9.
  QTest::mouseClick(cell(1, 12), Qt::LeftButton, Qt::ShiftModifier);
  ASSERT_EQ(add.count(), 2);
  // A range adds the positions list, while position stays at the cell where the range began. The
  // selected slot, checked below, moves to the clicked end, 12.
  EXPECT_EQ(add.at(1).at(0).value<Value>(),
            vmap({{"box", 1}, {"position", 3}, {"positions", vlist({3, 4, 5, 6, 7, 8, 10, 11, 12})}}));
  // Position 7 was never clicked itself; it has selection edges because it lies inside the range.
  EXPECT_TRUE(cell(1, 7)->property("selection_edges").toString().isEmpty() == false);
  EXPECT_EQ(panel->selected_slot(), std::optional<CellKey>(CellKey{1, 12}));

  // An occupied cell ends the empty selection.
  QTest::mouseClick(cell(1, 1), Qt::LeftButton);
  EXPECT_TRUE(panel->selection().empty_keys().empty());
}

// Moving by arrow key has the same effect as a click: the new cell is selected and the matching
// form is requested, takeout for an occupied cell and add for an empty one.
TEST_F(OverviewPanelTest, ArrowKeysMoveTheSelectionAndStopAtTheBoxEdge) {
  load();
  QSignalSpy takeout(panel.get(), &OverviewPanel::request_prefill_background);
  QSignalSpy add(panel.get(), &OverviewPanel::request_add_prefill_background);
  QTest::mouseClick(cell(1, 8), Qt::LeftButton);
  ASSERT_EQ(add.count(), 1);
  QTest::keyClick(cell(1, 8), Qt::Key_Right);
  EXPECT_EQ(panel->selected_slot(), std::optional<CellKey>(CellKey{1, 9}));
  ASSERT_EQ(takeout.count(), 1) << "9 holds record 3";
  EXPECT_EQ(takeout.at(0).at(0).value<Value>().get("record_id"), Value(3));
  // Position 9 ends the first row of nine, so moving right does not wrap to 10.
  QTest::keyClick(cell(1, 9), Qt::Key_Right);
  EXPECT_EQ(panel->selected_slot(), std::optional<CellKey>(CellKey{1, 9})) << "the last column stays";
  EXPECT_EQ(takeout.count(), 1) << "and is not filled again";
  // Down adds one row of nine columns, 9 + 9 = 18. That cell is empty, so this is the second add
  // request after the click on 8.
  QTest::keyClick(cell(1, 9), Qt::Key_Down);
  EXPECT_EQ(panel->selected_slot(), std::optional<CellKey>(CellKey{1, 18}));
  EXPECT_EQ(add.count(), 2);
}

// From the keyboard alone: an arrow in the grid with nothing selected starts at
// the first cell; Ctrl+Menu on a cell opens its box's menu.
TEST_F(OverviewPanelTest, TheGridIsUsableFromTheKeyboardAlone) {
  load();
  QSignalSpy takeout(panel.get(), &OverviewPanel::request_prefill_background);
  QWidget* container = panel->findChild<QWidget*>("overviewGridContainer");
  ASSERT_NE(container, nullptr);
  // The key goes to the container because no cell is selected yet. The first cell holds record 1,
  // hence the one takeout request.
  QTest::keyClick(container, Qt::Key_Right);
  EXPECT_EQ(panel->selected_slot(), std::optional<CellKey>(CellKey{1, 1}));
  ASSERT_EQ(takeout.count(), 1);
  // The menu is dismissed, so no tag is changed; only the recorded texts matter.
  choose_in_menus(QString());
  QTest::keyClick(cell(1, 1), Qt::Key_Menu, Qt::ControlModifier);
  ASSERT_EQ(menu_texts.size(), 2u);
  EXPECT_EQ(menu_texts[0], ui_t("overview.setBoxTag"));
}

TEST_F(OverviewPanelTest, TheCellMenuStagesATakeoutOrFillsTheAddForm) {
  load();
  QSignalSpy items(panel.get(), &OverviewPanel::plan_items_requested);
  QSignalSpy add(panel.get(), &OverviewPanel::request_add_prefill);
  choose_in_menus(ui_t("overview.takeout"));
  // The handler is called directly. The point is where the menu would open, and the menu runner
  // set above ignores it.
  panel->on_cell_context_menu(1, 2, QPoint());
  ASSERT_EQ(items.count(), 1);
  // The signal carries a list of plan items even when there is just one.
  const Value item = items.at(0).at(0).value<Value>().at(0);
  EXPECT_EQ(item.get("action"), Value("takeout"));
  EXPECT_EQ(item.get("record_id"), Value(2));
  EXPECT_EQ(item.get("box"), Value(1));
  EXPECT_EQ(item.get("position"), Value(2));
  EXPECT_EQ(item.get("source"), Value("context_menu"));
  EXPECT_EQ(item.get("payload").get("date_str"), Value(platform::local_today_text())) << item.debug_string();
  EXPECT_EQ(item.get("payload").get("action"), Value("Takeout"));

  choose_in_menus(ui_t("operations.add"));
  // Position 40 of box 3 is empty, so its menu offers adding. Choosing it also selects the cell.
  panel->on_cell_context_menu(3, 40, QPoint());
  ASSERT_EQ(add.count(), 1);
  EXPECT_EQ(add.at(0).at(0).value<Value>(), vmap({{"box", 3}, {"position", 40}}));
  EXPECT_EQ(panel->selected_slot(), std::optional<CellKey>(CellKey{3, 40}));
}

TEST_F(OverviewPanelTest, BoxTagsAreWrittenAtOnceAndRefusedInMigrationMode) {
  load();
  QSignalSpy notices(panel.get(), &OverviewPanel::operation_event);
  // The prompt receives the present tag as its initial text; box 1 has none yet. A later prompt
  // has to replace this one, because by then the box is tagged and the expectation on the initial
  // text would fail.
  panel->set_text_prompt([](const QString&, const QString&, const QString& initial) -> std::optional<QString> {
    EXPECT_EQ(initial, "");
    return QStringLiteral("Freezer <A>");
  });
  choose_in_menus(ui_t("overview.setBoxTag"));
  panel->on_box_context_menu(1, QPoint());
  // The file can be read right after the call because a dataset of this size is written before the
  // handler returns.
  EXPECT_NE(read_file(path).find("Freezer <A>"), std::string::npos);
  EXPECT_EQ(panel->box_card(1)->title(), "Box 1 | Freezer <A>") << "the panel reloaded";
  EXPECT_TRUE(panel->box_card(1)->toolTip().contains("Freezer &lt;A&gt;")) << "shown as text";
  ASSERT_EQ(notices.count(), 1);
  const Value n = notices.at(0).at(0).value<Value>();
  EXPECT_EQ(n.get("code"), Value("box.tag.updated"));
  EXPECT_EQ(n.get("level"), Value("success"));
  // at_path gives nothing when a part of the path is missing. The fallback to a null Value turns
  // that into a failed comparison instead of a null dereference.
  EXPECT_EQ(n.at_path("data.tag") ? *n.at_path("data.tag") : Value(), Value("Freezer <A>"));

  // "&" in a tag is shown, not turned into a keyboard shortcut.
  panel->set_text_prompt([](const QString&, const QString&, const QString&) -> std::optional<QString> {
    return QStringLiteral("R&D");
  });
  panel->on_box_context_menu(1, QPoint());
  // In a QGroupBox title a single "&" marks a shortcut, and a doubled one is drawn as one plain
  // "&".
  EXPECT_EQ(panel->box_card(1)->title(), "Box 1 | R&&D");
  ASSERT_EQ(notices.count(), 2);

  // Box 3 has no tag: clearing is not offered.
  choose_in_menus(ui_t("overview.clearBoxTag"));
  panel->on_box_context_menu(3, QPoint());
  // The action is listed but disabled, so the menu runner returns no choice and no notice follows.
  EXPECT_EQ(menu_texts.back(), ui_t("overview.clearBoxTag") + " (disabled)");
  EXPECT_EQ(notices.count(), 2);

  // Box 2 is used next because it has the tag Media. A missing tag therefore cannot be the reason
  // why the file stays as it was.
  session->migration_mode_use_case().set_mode(true, "test");
  const std::string before = read_file(path);
  choose_in_menus(ui_t("overview.clearBoxTag"));
  panel->on_box_context_menu(2, QPoint());
  EXPECT_EQ(read_file(path), before) << "migration mode writes nothing";
  EXPECT_EQ(notices.count(), 2);
}

// On a big dataset the write runs off the GUI thread and reports when done.
TEST_F(OverviewPanelTest, ABoxTagOnABigDatasetIsWrittenOffTheGuiThread) {
  load();
  // A threshold of 0 makes even this small dataset count as big. It is set after load(), which
  // needs its data at once.
  panel->set_background_load_threshold(0);
  QSignalSpy notices(panel.get(), &OverviewPanel::operation_event);
  QSignalSpy refreshed(panel.get(), &OverviewPanel::refreshed);
  panel->set_text_prompt([](const QString&, const QString&, const QString&) -> std::optional<QString> {
    return QStringLiteral("Late");
  });
  choose_in_menus(ui_t("overview.setBoxTag"));
  panel->on_box_context_menu(3, QPoint());
  EXPECT_EQ(notices.count(), 0) << "not yet: the write is still running";
  // wait() runs the event loop, which lets the result of the background write reach the GUI
  // thread.
  ASSERT_TRUE(notices.wait(10000));
  EXPECT_EQ(notices.at(0).at(0).value<Value>().get("level"), Value("success"));
  EXPECT_NE(read_file(path).find("Late"), std::string::npos);
  // The refresh may already have been signalled while waiting for the notice. wait() looks for a
  // new emission only, so the count is checked first.
  ASSERT_TRUE(refreshed.count() > 0 || refreshed.wait(10000));
  QTRY_COMPARE_WITH_TIMEOUT(panel->box_card(3)->title(), QString("Box 3 | Late"), 10000);
}

TEST_F(OverviewPanelTest, ARefusedBoxTagShowsTheErrorAndKeepsTheGrid) {
  load();
  QSignalSpy notices(panel.get(), &OverviewPanel::operation_event);
  QSignalSpy refreshed(panel.get(), &OverviewPanel::refreshed);
  panel->set_text_prompt([](const QString&, const QString&, const QString&) -> std::optional<QString> {
    return QStringLiteral("Spare");
  });
  // A box the dataset does not have: the tool refuses it.
  choose_in_menus(ui_t("overview.setBoxTag"));
  const std::string before = read_file(path);
  // The dataset has boxes 1 to 3, so 99 passes through the menu and prompt and is refused only
  // when the tag is to be written.
  panel->on_box_context_menu(99, QPoint());
  EXPECT_EQ(read_file(path), before);
  ASSERT_EQ(notices.count(), 1);
  const Value n = notices.at(0).at(0).value<Value>();
  EXPECT_EQ(n.get("level"), Value("error")) << n.debug_string();
  EXPECT_EQ(n.get("timeout_ms"), Value(3500));
  // Nothing changed on disk, so a refused write must not set off a reload.
  EXPECT_EQ(refreshed.count(), 0);
}

TEST_F(OverviewPanelTest, ADropStagesAMoveAndADropOnItselfNothing) {
  load();
  QSignalSpy items(panel.get(), &OverviewPanel::plan_items_requested);
  // The arguments are source box and position, target box and position, and the record id. Here
  // the source and target are equal, and nothing is staged.
  panel->on_cell_drop(1, 2, 1, 2, 2);
  EXPECT_EQ(items.count(), 0);
  panel->on_cell_drop(1, 2, 1, 30, 2);
  ASSERT_EQ(items.count(), 1);
  Value item = items.at(0).at(0).value<Value>().at(0);
  EXPECT_EQ(item.get("action"), Value("move"));
  EXPECT_EQ(item.get("to_position"), Value(30));
  // Either form is accepted for a move within one box: to_box left out, or present as null.
  EXPECT_FALSE(item.contains("to_box") && !item.get("to_box").is_null()) << "same box: no to_box";
  EXPECT_EQ(item.get("source"), Value("overview_drag"));
  panel->on_cell_drop(1, 2, 3, 30, 2);
  item = items.at(1).at(0).value<Value>().at(0);
  EXPECT_EQ(item.get("to_box"), Value(3));
}

TEST_F(OverviewPanelTest, FiltersHideCellsAndCardsAndTheSearchWaitsForTheLastKey) {
  load();
  // The delay before searching shows only on a visible panel, so this test needs a real window.
  panel->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
  panel->keyword_filter()->setText("c-");
  EXPECT_TRUE(cell(1, 2)->isVisibleTo(panel.get())) << "not yet: the search waits 120 ms";
  QTRY_VERIFY_WITH_TIMEOUT(!cell(1, 1)->isVisibleTo(panel.get()), 2000);
  EXPECT_TRUE(cell(1, 2)->isVisibleTo(panel.get()));
  EXPECT_TRUE(cell(2, 5)->isVisibleTo(panel.get()));
  EXPECT_FALSE(panel->box_card(3)->isVisibleTo(panel.get())) << "no match in box 3";
  // Two slots in two boxes match: C-two in box 1 and C-four in box 2. Comparing just the first 22
  // characters leaves the later part of the text, which may vary with the time taken, out of the
  // check.
  EXPECT_EQ(panel->status_label()->text().left(22), ui_t("overview.filterStatus", vmap({{"slots", 2}, {"boxes", 2}, {"time", ""}})).left(22));

  panel->keyword_filter()->clear();
  QTRY_VERIFY_WITH_TIMEOUT(panel->box_card(3)->isVisibleTo(panel.get()), 2000);
  auto* box_combo = panel->findChild<QComboBox*>("overviewBoxFilter");
  ASSERT_NE(box_combo, nullptr);
  // One entry for all boxes comes first, followed by the three boxes, so an index equals its box
  // number and 0 lifts the filter.
  ASSERT_EQ(box_combo->count(), 4);
  box_combo->setCurrentIndex(2);  // box 2
  EXPECT_FALSE(panel->box_card(1)->isVisibleTo(panel.get()));
  EXPECT_TRUE(panel->box_card(2)->isVisibleTo(panel.get()));
  auto* color_combo = panel->findChild<QComboBox*>("overviewColorFilter");
  ASSERT_EQ(color_combo->count(), 3) << "all, CHO, HeLa";
  box_combo->setCurrentIndex(0);
  // The colours are listed as CHO, HeLa and not in the order of the options in the dataset, which
  // puts HeLa at index 2.
  color_combo->setCurrentIndex(2);  // HeLa
  EXPECT_TRUE(cell(1, 1)->isVisibleTo(panel.get()));
  EXPECT_FALSE(cell(1, 2)->isVisibleTo(panel.get()));
  EXPECT_FALSE(cell(1, 3)->isVisibleTo(panel.get())) << "a colour filter shows occupied cells only";

  // A reload keeps the choice.
  panel->refresh();
  // A refresh must not fall back to showing all colours while the user is working with a filter.
  EXPECT_EQ(color_combo->currentText(), "HeLa");
}

TEST_F(OverviewPanelTest, ZoomStaysWithinItsLimitsAndLargeCellsShowTheirLabels) {
  load();
  // Requests outside the range are clamped, not refused: 5.0 becomes 3.0 and 0.05 becomes 0.2.
  panel->set_zoom(5.0);
  EXPECT_DOUBLE_EQ(panel->zoom_level(), 3.0);
  panel->set_zoom(0.05);
  EXPECT_DOUBLE_EQ(panel->zoom_level(), 0.2);
  // Scaling the initial 41 px by 0.2 would give about 8 px, so the minimum width takes over.
  EXPECT_EQ(cell(1, 1)->width(), 12) << "never below 12 px";
  panel->set_zoom(1.3);
  // 41 px times 1.3 is 53.3, which becomes 53 whole pixels. At this size an occupied cell has room
  // for its label instead of its position.
  EXPECT_EQ(cell(1, 1)->width(), 53);
  EXPECT_EQ(cell(1, 1)->text(), "H-one");
  EXPECT_TRUE(cell(1, 1)->text_mode_wrapped());
  EXPECT_EQ(cell(1, 3)->text(), "3") << "empty cells show their position";
  EXPECT_EQ(panel->findChild<QLabel*>("overviewZoomLabel")->text(), "130%");
  EXPECT_TRUE(panel->findChild<QLabel*>("overviewZoomLabel")->accessibleName().endsWith("130%"));

  // Ctrl-wheel over the grid zooms once per 40 ms and is always consumed.
  QWidget* viewport = panel->findChild<QScrollArea*>("overviewScrollArea")->viewport();
  // Sends one wheel notch upwards (an angle delta of 120) with Ctrl held, and reports whether the
  // event was accepted. An ignored event would be passed on, and the grid could scroll while
  // zooming.
  auto wheel = [&] {
    QWheelEvent e(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &e);
    return e.isAccepted();
  };
  EXPECT_TRUE(wheel());
  // One notch adds 0.1 to the zoom of 1.3.
  EXPECT_DOUBLE_EQ(panel->zoom_level(), 1.4);
  EXPECT_TRUE(wheel());
  EXPECT_DOUBLE_EQ(panel->zoom_level(), 1.4) << "within 40 ms: consumed, no zoom";
}

TEST_F(OverviewPanelTest, CardsFarFromTheViewportWaitForAnIdleMoment) {
  std::string text = "meta:\n  box_layout: {rows: 9, cols: 9, box_count: 60}\ninventory:\n";
  // Each of the 60 boxes gets one record whose id equals the box number, so the check on box 60
  // can expect id 60.
  for (int i = 1; i <= 60; ++i)
    text += "- {id: " + std::to_string(i) + ", box: " + std::to_string(i) + ", position: 1, stored_at: '2024-01-01'}\n";
  write_file(path, text);
  panel->resize(500, 400);
  // Showing the small window before the load gives the viewport its real size, which decides the
  // cards that count as near.
  panel->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
  load();
  EXPECT_FALSE(panel->all_cards_realized()) << "only what is near the viewport is built at once";
  // qWaitFor keeps the event loop running, so the idle work that builds the remaining cards can
  // proceed.
  EXPECT_TRUE(QTest::qWaitFor([&] { return panel->all_cards_realized(); }, 10000));
  EXPECT_EQ(cell(60, 1)->record_id(), std::optional<std::int64_t>(60));

  // A zoom resizes what is on screen at once and the rest when the loop is idle.
  panel->set_zoom(1.3);
  // Box 1 already has the new size here while cards further away still have the old one; being
  // built and being current are separate states.
  EXPECT_FALSE(panel->all_cards_current());
  EXPECT_EQ(cell(1, 1)->width(), 53);
  EXPECT_TRUE(QTest::qWaitFor([&] { return panel->all_cards_current(); }, 10000));
  EXPECT_EQ(panel->box_card(60)->findChildren<CellButton*>().front()->width(), 53);
}

// A new shape replaces every card: the old ones leave the screen at once and
// are deleted in idle moments, shown or not.
TEST_F(OverviewPanelTest, CardsOfTheLastShapeAreHiddenAtOnceAndDeletedWhenIdle) {
  for (bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "shown" : "hidden");
    // The second pass would otherwise start from the 8 x 8 file that the first one left behind.
    write_file(path, kDataset);
    if (shown) {
      panel->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    } else {
      panel->hide();
    }
    load();
    // All cards are built so that the old ones have cells to delete too, not just empty frames.
    panel->realize_all_cards();
    // A QPointer turns null when its object is deleted, which lets the test watch the deletion
    // without owning the cards.
    std::vector<QPointer<QGroupBox>> old;
    for (std::int64_t box : {1, 2, 3}) old.emplace_back(panel->box_card(box));
    QPointer<CellButton> old_cell = cell(1, 1);
    write_file(path, "meta:\n  box_layout: {rows: 8, cols: 8, box_count: 2}\ninventory: []\n");
    load();
    for (const auto& card : old) {
      ASSERT_FALSE(card.isNull());
      EXPECT_TRUE(card->isHidden());
    }
    // The old card still exists at this point, so the new one cannot have the same address by
    // chance.
    EXPECT_NE(panel->box_card(1), old.front().data());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return std::all_of(old.begin(), old.end(), [](const auto& c) { return c.isNull(); }); }, 10000));
    EXPECT_TRUE(old_cell.isNull());
    // Position 64 is the last place of an 8 x 8 box, and the cells of the new cards share one
    // width.
    EXPECT_EQ(cell(2, 64)->width(), cell(1, 1)->width());
  }
}

// A few boxes get a button each; many get one list, so the row never grows wider than the window.
TEST_F(OverviewPanelTest, TheBoxNavigationIsButtonsForFewBoxesAndAListForMany) {
  load();
  EXPECT_EQ(panel->findChildren<QToolButton*>("overviewBoxNavButton").size(), 3);
  EXPECT_EQ(panel->findChild<QComboBox*>("overviewBoxNavCombo"), nullptr);
  write_file(path, "meta:\n  box_layout: {rows: 9, cols: 9, box_count: 40}\ninventory: []\n");
  panel->refresh();
  // Widgets given to deleteLater stay findable as children until their deletion event is handled.
  // No event loop runs in this test, so those events are delivered by hand.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(panel->findChildren<QToolButton*>("overviewBoxNavButton").isEmpty());
  auto* list = panel->findChild<QComboBox*>("overviewBoxNavCombo");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count(), 41) << "a prompt, then every box";
  EXPECT_FALSE(list->accessibleName().isEmpty());
}

TEST_F(OverviewPanelTest, ALargeFileLoadsOffTheGuiThread) {
  // Set before the first load, so there is no earlier grid to fall back on. load() is not used
  // here, because it expects the data as soon as refresh() returns.
  panel->set_background_load_threshold(0);
  QSignalSpy refreshed(panel.get(), &OverviewPanel::refreshed);
  panel->refresh();
  EXPECT_TRUE(panel->refresh_pending());
  // refresh() has returned with only a pending load; the data appears once the event loop has run.
  EXPECT_EQ(panel->data(), nullptr);
  ASSERT_TRUE(refreshed.wait(10000));
  ASSERT_NE(panel->data(), nullptr);
  EXPECT_EQ(cell(2, 5)->record_id(), std::optional<std::int64_t>(4));
  EXPECT_FALSE(panel->refresh_pending());
}

}  // namespace
}  // namespace tundrel
