// The overview table over a real dataset and the real plan store: rows of
// records and empty slots, typing and staging a new record, withdrawing it,
// multi-position adds, refusals, taken-out records, filters and sorting.
#include "app_gui/ui/overview/overview_table_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QSignalSpy>
#include <QTableWidget>
#include <QImage>
#include <QTest>

#include <memory>

#include "app_gui/application/app_session.h"
#include "app_gui/i18n.h"
#include "app_gui/theme_tokens.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "lib/dispatch/tool_dispatcher.h"
#include "lib/paths/app_storage.h"
#include "lib/plan/plan_items.h"
#include "support/test_support.h"

namespace tundrel {
// GoogleTest finds PrintTo by argument-dependent lookup, so it stands outside the unnamed
// namespace below. A failed comparison of two values then prints their debug_string().
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }

namespace {

using overview::CONFIRM_COLUMN;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// One 2 x 2 box: a record in position 1, three empty slots.
const char* const kDataset = R"(meta:
  version: '1.0'
  box_layout: {rows: 2, cols: 2, box_count: 1, box_numbers: [1]}
  color_key: cell_type
  custom_fields:
  - {key: cell_type, label: Cell type, type: str, options: [HeLa, CHO]}
  - {key: passage, label: Passage, type: int}
inventory:
- {id: 1, box: 1, position: 1, stored_at: '2024-01-02', cell_type: HeLa, passage: 3}
- {id: 2, box: 1, position: 2, stored_at: '2024-01-03', cell_type: CHO}
)";

// A fresh dataset, session and view for each test. SetUp leaves the view loaded and unfiltered;
// the tests then call the view's slots directly and watch its signals with QSignalSpy, playing the
// part of the operations panel themselves.
class OverviewTableViewTest : public ::testing::Test {
 protected:
  // Qt allows one application object per process, so it is made if none exists yet and then left
  // alive. QApplication keeps referring to argc and argv, which is why they are static and not
  // locals.
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char name[] = "overview_table_view_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
  // The order matters: the dataset must be on disk before the session opens the data root, and the
  // takeout must be done before load() reads the records. The view comes last because it needs the
  // session's bridge and plan store.
  void SetUp() override {
    set_language("en");
    set_install_dir_for_testing(install.path());
    data_root = root.path() / "data";
    path = data_root / "inventories" / "cells" / "inventory.yaml";
    write_file(path, kDataset);
    session = std::make_unique<AppSession>(vmap({{"data_root", data_root.string()}, {"language", "en"}}));
    session->open_configured_data_root();
    // Record 2 is taken out, so its slot is free in the current inventory.
    ToolDispatcher tools(session->store(), ToolChannel::agent);
    const Value takeout = tools.call_tool(
        "takeout", path,
        vmap({{"entries", vlist({vmap({{"record_id", 2}, {"from", vmap({{"box", 1}, {"position", 2}})}})})},
              {"date_str", "2024-02-01"}}));
    ASSERT_EQ(takeout.get("ok"), Value(true)) << takeout.debug_string();
    view = std::make_unique<OverviewTableView>(session->gui_bridge(), [this] { return path; });
    view->set_plan_store(&session->plan_store());
    view->resize(900, 400);
    load();
    view->apply({});
  }
  // The view goes first because it was given pointers into the session: the bridge and the plan
  // store. The session follows while its temporary directories still exist.
  void TearDown() override {
    view.reset();
    session.reset();
    set_install_dir_for_testing({});
  }
  // A short-lived panel reads the dataset, and its signal hands the result over as a shared_ptr,
  // so the data outlives the panel. The count is checked straight after refresh(), with no wait,
  // so the load has to finish inside that call.
  void load() {
    OverviewPanel panel(session->gui_bridge(), [this] { return path; }, &session->write_guard());
    QSignalSpy loaded(&panel, &OverviewPanel::data_loaded);
    panel.refresh();
    ASSERT_EQ(loaded.count(), 1);
    view->set_loaded(loaded.at(0).at(0).value<std::shared_ptr<const OverviewPanelLoadedData>>());
  }
  // Sorting, filtering and restaging can move rows, so the tests name a slot by position and look
  // its row up afresh. Position alone is enough because the dataset has one box. A position that
  // is not shown gives -1.
  int row_of(std::int64_t position) const {
    for (std::size_t i = 0; i < view->rows().size(); ++i)
      if (view->rows()[i].get("position") == Value(position)) return static_cast<int>(i);
    return -1;
  }
  // QTableWidget::item() returns null for a row or column of -1, so a hidden slot or column gives
  // a null item here.
  QTableWidgetItem* cell(std::int64_t position, std::string_view column) const {
    return view->table()->item(row_of(position), view->column_of(column));
  }
  // setText() works on a read-only item too, so the editable flag is checked first; otherwise a
  // test could type where a user can't. The change reaches the view through the table's own change
  // signal.
  void type_into(std::int64_t position, std::string_view column, const QString& text) {
    QTableWidgetItem* item = cell(position, column);
    ASSERT_NE(item, nullptr) << column;
    ASSERT_TRUE(item->flags() & Qt::ItemIsEditable) << column;
    item->setText(text);  // what the editor commits
  }
  void click_confirm(std::int64_t position) { view->on_cell_clicked(row_of(position), view->column_of(CONFIRM_COLUMN)); }
  // What the operations panel does with a request: stage it, then the store tells the view.
  void stage(const Value& items) {
    session->plan_store().add(items);
    view->on_plan_changed();
  }

  // Members are built in the order they are declared, and config_env reads root.path() in its
  // initializer, so root must stay above it.
  TempDir root;
  TempDir install;
  ScopedEnv config_env{"TUNDREL_CONFIG_ROOT", root.path().c_str()};
  ScopedEnv data_env{"TUNDREL_DATA_ROOT", nullptr};
  fs::path data_root;
  fs::path path;
  std::unique_ptr<AppSession> session;
  std::unique_ptr<OverviewTableView> view;
};

TEST_F(OverviewTableViewTest, TheCurrentInventoryShowsRecordsAndEmptySlotsWithTheConfirmColumn) {
  // The box has 2 x 2 = 4 slots. Record 1 holds position 1, and record 2 was taken out in SetUp,
  // so positions 2, 3 and 4 are free.
  ASSERT_EQ(view->rows().size(), 4u) << "one record and three free slots";
  EXPECT_EQ(view->displayed_columns().back(), CONFIRM_COLUMN);
  // column_of() gives -1 for a column that is not displayed.
  EXPECT_EQ(view->column_of("storage_events"), -1) << "history hidden";
  EXPECT_EQ(view->column_of("thaw_events"), -1);
  EXPECT_EQ(view->table()->horizontalHeaderItem(view->column_of(CONFIRM_COLUMN))->text(), "√");
  EXPECT_EQ(view->table()->horizontalHeaderItem(view->column_of("cell_type"))->text(), "Cell type");
  // The dataset writes this field as stored_at, while the view's column key is frozen_at and its
  // heading is "Stored". Tests must look it up by the column key.
  EXPECT_EQ(view->table()->horizontalHeaderItem(view->column_of("frozen_at"))->text(), "Stored");
  EXPECT_FALSE(cell(1, "cell_type")->flags() & Qt::ItemIsEditable) << "a record's row is not typed into";
  EXPECT_TRUE(cell(3, "cell_type")->flags() & Qt::ItemIsEditable);
  // cell_type declares a list of options in the dataset, which makes its editor a choice.
  EXPECT_EQ(cell(3, "cell_type")->data(table_roles::EDITOR_KIND).toString(), "choice");
  EXPECT_EQ(cell(3, "frozen_at")->data(table_roles::EDITOR_KIND).toString(), "date");
  EXPECT_TRUE(cell(3, "frozen_at")->data(table_roles::EDITOR_REQUIRED).toBool());
  EXPECT_FALSE(cell(3, "id")->flags() & Qt::ItemIsEditable);
  EXPECT_TRUE(cell(1, "location")->text().startsWith("Box 1")) << cell(1, "location")->text().toStdString();
}

TEST_F(OverviewTableViewTest, TypingThenConfirmingStagesAnAddAndThePlanTakesTheDraftOver) {
  QSignalSpy requested(view.get(), &OverviewTableView::plan_items_requested);
  type_into(3, "cell_type", "cho");
  // The first typed value is enough for the plus sign. The required date is still missing here and
  // is checked at the click, not while typing.
  EXPECT_EQ(cell(3, CONFIRM_COLUMN)->text(), "+");
  // Drafts are keyed by box and position, so {1, 3} is box 1, position 3, whatever row it is shown
  // in.
  EXPECT_TRUE(view->drafts().has_draft({1, 3}));
  type_into(3, "frozen_at", "2025-04-05");
  type_into(3, "passage", "7");
  click_confirm(3);
  ASSERT_EQ(requested.count(), 1);
  const Value items = requested.at(0).at(0).value<Value>();
  ASSERT_EQ(items.size(), 1u);
  const Value& item = items.at(0);
  EXPECT_EQ(item.get("source"), Value("overview_table"));
  EXPECT_EQ(*item.at_path("payload.positions"), vlist({3}));
  // The whole map is compared, so this also shows that "cho" became the declared "CHO", that "7"
  // became the number 7 and that the date is not among the custom fields.
  EXPECT_EQ(*item.at_path("payload.fields"), vmap({{"cell_type", "CHO"}, {"passage", 7}})) << "the option's spelling";
  EXPECT_EQ(cell(3, CONFIRM_COLUMN)->text(), "+") << "kept until the plan shows it";

  // Confirming just emits a request. The draft goes once the store holds the item and
  // on_plan_changed() finds the same values staged.
  stage(items);
  EXPECT_EQ(cell(3, CONFIRM_COLUMN)->text(), "√");
  EXPECT_FALSE(view->drafts().has_draft({1, 3})) << "equal to what is staged";
  EXPECT_EQ(cell(3, "cell_type")->text(), "CHO");

  // Clicking the tick withdraws it.
  QSignalSpy removal(view.get(), &OverviewTableView::plan_item_removal_requested);
  // The same click as before now means the opposite: with no draft left and a staged add in the
  // slot, it asks for removal. The request names the item by action, box and position.
  click_confirm(3);
  ASSERT_EQ(removal.count(), 1);
  EXPECT_EQ(removal.at(0).at(0).value<Value>(), vlist({vmap({{"action", "add"}, {"box", 1}, {"position", 3}})}));
}

TEST_F(OverviewTableViewTest, ARefusedEntryIsToldAndStagesNothing) {
  QSignalSpy requested(view.get(), &OverviewTableView::plan_items_requested);
  QSignalSpy status(view.get(), &OverviewTableView::status_message);
  type_into(4, "cell_type", "HeLa");
  click_confirm(4);
  EXPECT_EQ(requested.count(), 0);
  ASSERT_EQ(status.count(), 1);
  // The option HeLa is valid, so the missing date is the reason for this first refusal.
  EXPECT_EQ(status.at(0).at(0).toString(), "Missing required field: Stored");
  EXPECT_EQ(status.at(0).at(1).toInt(), 4000);
  EXPECT_TRUE(view->drafts().has_draft({1, 4})) << "the draft stays";

  type_into(4, "frozen_at", "2025-01-01");
  // Vero is not one of HeLa and CHO. The cell accepts the text, and the refusal comes at the
  // click. With the date now filled in, the check for required fields passes and the option check
  // is reached.
  type_into(4, "cell_type", "Vero");
  click_confirm(4);
  EXPECT_EQ(requested.count(), 0);
  EXPECT_EQ(status.at(1).at(0).toString(), "Value is not in the allowed options for this field.");
}

TEST_F(OverviewTableViewTest, AMultiPositionAddIsLockedAndPrefillsTheAddFormWithAllItsPositions) {
  // One plan item covers three positions, so three rows show it. Each has the tick but is locked
  // against typing.
  stage(vlist({build_add_plan_item(1, vlist({2, 3, 4}), "2025-01-01", Value(), vmap({{"cell_type", "CHO"}}))}));
  for (std::int64_t p : {2, 3, 4}) {
    EXPECT_EQ(cell(p, CONFIRM_COLUMN)->text(), "√") << p;
    EXPECT_FALSE(cell(p, "cell_type")->flags() & Qt::ItemIsEditable) << p;
    EXPECT_TRUE(cell(p, "cell_type")->data(table_roles::ROW_LOCKED).toBool());
  }
  QSignalSpy removal(view.get(), &OverviewTableView::plan_item_removal_requested);
  QSignalSpy requested(view.get(), &OverviewTableView::plan_items_requested);
  // On a single-position add this click would ask for removal. Here it emits neither signal, so
  // one row can't withdraw the positions of the other two.
  click_confirm(3);
  EXPECT_EQ(removal.count(), 0) << "not withdrawn from the table";
  EXPECT_EQ(requested.count(), 0);

  QSignalSpy add_prefill(view.get(), &OverviewTableView::request_add_prefill_background);
  // A click outside the confirm column asks for a prefill instead. Row 3 was clicked, but the
  // request carries positions 2, 3 and 4, taken from the staged item.
  view->on_cell_clicked(row_of(3), view->column_of("cell_type"));
  ASSERT_EQ(add_prefill.count(), 1);
  const Value prefill = add_prefill.at(0).at(0).value<Value>();
  EXPECT_EQ(prefill.get("positions"), vlist({2, 3, 4}));
  EXPECT_EQ(prefill.get("box"), Value(1));

  QSignalSpy takeout_prefill(view.get(), &OverviewTableView::request_prefill_background);
  // A row that holds a record uses the other prefill signal, which also carries the record's id.
  view->on_cell_clicked(row_of(1), view->column_of("cell_type"));
  ASSERT_EQ(takeout_prefill.count(), 1);
  EXPECT_EQ(takeout_prefill.at(0).at(0).value<Value>(), vmap({{"box", 1}, {"position", 1}, {"record_id", 1}}));
}

TEST_F(OverviewTableViewTest, EscapeAndTheMenuDiscardADraft) {
  type_into(3, "cell_type", "HeLa");
  // Escape is sent to the table with no editor open, so it acts on the current cell. Without this
  // line the key would have no chosen row to discard.
  view->table()->setCurrentCell(row_of(3), view->column_of("cell_type"));
  QTest::keyClick(view->table(), Qt::Key_Escape);
  EXPECT_FALSE(view->drafts().has_draft({1, 3}));
  EXPECT_EQ(cell(3, CONFIRM_COLUMN)->text(), "");
  EXPECT_EQ(cell(3, "cell_type")->text(), "");
  type_into(4, "cell_type", "HeLa");
  // This takes a row number, not a position, hence row_of().
  view->discard_draft_at(row_of(4));
  EXPECT_FALSE(view->drafts().has_draft({1, 4}));
}

TEST_F(OverviewTableViewTest, TakenOutRecordsShowTheirHistoryAndNothingIsEditable) {
  // The last value switches the view to include taken-out records; the others leave text and
  // filters empty.
  view->apply({"", std::nullopt, "", true});
  EXPECT_EQ(view->column_of(CONFIRM_COLUMN), -1);
  // A hidden column counts as -1. With both hidden the sum is -2 and the check fails; with one
  // shown at index 0 or above it is at least -1.
  EXPECT_GE(view->column_of("storage_events") + view->column_of("thaw_events"), -1) << "a history column";
  bool taken_out_row = false;
  for (int r = 0; r < view->table()->rowCount(); ++r)
    for (int c = 0; c < view->table()->columnCount(); ++c)
      EXPECT_FALSE(view->table()->item(r, c)->flags() & Qt::ItemIsEditable) << r << "," << c;
  for (const Value& row : view->rows()) taken_out_row = taken_out_row || row.get("record_id") == Value(2);
  EXPECT_TRUE(taken_out_row) << "record 2 is listed again";
}

TEST_F(OverviewTableViewTest, AListFilterAndSortingByTheHeader) {
  // The runner stands in for the modal filter dialog: it gets what the dialog would be given and
  // returns what the user would have chosen.
  view->set_filter_dialog_runner([](const QString& label, const std::string& type, const Value& unique, const Value&,
                                    bool&) -> std::optional<Value> {
    EXPECT_EQ(label, "Cell type");
    EXPECT_EQ(type, "list");
    // HeLa is counted once, for record 1. CHO is absent because record 2 is taken out, and the
    // empty slots add no value of their own.
    EXPECT_EQ(unique, vlist({vmap({{"value", "HeLa"}, {"count", 1}})}));
    return vmap({{"type", "list"}, {"values", vlist({"HeLa"})}});
  });
  view->open_column_filter(view->column_of("cell_type"));
  ASSERT_EQ(view->rows().size(), 1u);
  EXPECT_EQ(view->rows()[0].get("record_id"), Value(1));

  // The second runner is handed the filter set by the first. Returning nullopt with cleared set to
  // true removes that filter, so the rows go from 1 back to 4.
  view->set_filter_dialog_runner([](const QString&, const std::string&, const Value&, const Value& current,
                                    bool& cleared) -> std::optional<Value> {
    EXPECT_EQ(current, vmap({{"type", "list"}, {"values", vlist({"HeLa"})}}));
    cleared = true;
    return std::nullopt;
  });
  view->open_column_filter(view->column_of("cell_type"));
  EXPECT_EQ(view->rows().size(), 4u);

  // Setting the indicator from code emits the same header signal as a user's click, and the view
  // sorts on it. Descending by location puts position 4 first.
  view->header()->setSortIndicator(view->column_of("location"), Qt::DescendingOrder);
  EXPECT_EQ(view->query_state().sort_order, "desc");
  EXPECT_EQ(view->rows().front().get("position"), Value(4));
  // The confirm column is refused as a sort key. The view keeps sorting by location and also moves
  // the header's arrow back there.
  view->header()->setSortIndicator(view->column_of(CONFIRM_COLUMN), Qt::AscendingOrder);
  EXPECT_EQ(view->query_state().sort_by, "location") << "the confirm column is no sort";
  EXPECT_EQ(view->header()->sortIndicatorSection(), view->column_of("location"));
}

TEST_F(OverviewTableViewTest, AColumnHeaderShowsItsFilterIcon) {
  // The header needs its real size and section positions before it is grabbed, so the view is
  // shown and pending events are processed first.
  view->show();
  QApplication::processEvents();
  const QImage header = view->header()->grab().toImage();
  // The icon is drawn in the muted text colour; count the pixels of that colour in its place.
  const QColor tint(qstr(resolve_theme_token("text-muted", std::nullopt, "#9ca3af")));
  const QRect r = view->header()->icon_rect(view->column_of("cell_type"));
  int ink = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) {
      const QColor c = header.pixelColor(x, y);
      // The three channel differences are added up to allow for antialiasing. With a tint of
      // #9ca3af (156, 163, 175), a pixel of (160, 168, 180) differs by 4 + 5 + 5 = 14 and counts;
      // white differs by 271 and doesn't.
      if (std::abs(c.red() - tint.red()) + std::abs(c.green() - tint.green()) + std::abs(c.blue() - tint.blue()) < 30) ++ink;
    }
  EXPECT_GT(ink, 5) << "the icon is drawn";
}

}  // namespace
}  // namespace tundrel
