/*
 * Builds the panel that shows storage boxes as a grid of cells or as a table, and connects its
 * parts. Widget signals go to controllers for refreshing, interaction, zoom, runtime and
 * filtering, which all work on the panel's shared state: the loaded data, the cards, the markers
 * and the selection. Cell buttons are created late, so code that needs one asks the panel, which
 * builds the card's cells or updates their zoom first. Requests to change records leave as
 * signals. Background work started through the panel is waited for in the destructor.
 */
#include "app_gui/ui/overview/overview_panel.h"
#include "app_gui/ui/overview/overview_table_view.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <tuple>

#include "app_gui/application/gui_write_guard.h"
#include "app_gui/ui/icons.h"
#include "app_gui/ui/plain_text.h"
#include "app_gui/ui/overview/cell_button.h"
#include "app_gui/ui/overview/overview_panel_detail.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/plan/plan_store.h"

namespace tundrel {

using overview::CellKey;

namespace {

// The button has no text, so the translated tip also serves as its accessible name for screen
// readers.
QToolButton* icon_button(QWidget* parent, const char* icon, int icon_size, const char* tip_key) {
  auto* b = new QToolButton(parent);
  b->setObjectName("overviewIconButton");
  b->setIcon(get_icon(icon, icon_size));
  b->setIconSize(QSize(icon_size, icon_size));
  b->setFixedSize(28, 28);
  b->setToolTip(ui_t(tip_key));
  b->setAccessibleName(ui_t(tip_key));
  return b;
}

}  // namespace

// The controllers receive the panel while it is still being constructed, before any widget exists;
// build_ui creates those in the body. The selection gets two callbacks instead of copies of the
// data, so its questions about empty and visible slots are answered from the panel's current
// state.
OverviewPanel::OverviewPanel(const GuiToolBridge& bridge, PathGetter yaml_path_getter, const GuiWriteGuard* guard,
                             QWidget* parent)
    : QWidget(parent),
      bridge_(bridge),
      yaml_path_getter_(std::move(yaml_path_getter)),
      guard_(guard),
      refresh_controller_(std::make_unique<OverviewRefreshController>(*this)),
      interaction_(std::make_unique<OverviewInteractionController>(*this)),
      zoom_(std::make_unique<OverviewZoomController>(*this)),
      runtime_(std::make_unique<OverviewRuntimeController>(*this)),
      filter_(std::make_unique<OverviewFilterController>(*this)),
      selection_([this](const CellKey& k) { return slot_is_empty(k); },
                 [this](const CellKey& k) { return slot_is_visible(k); }) {
  setObjectName("OverviewPanel");
  setAccessibleName(ui_t("overview.title"));
  build_ui();
}

OverviewPanel::~OverviewPanel() {
  // A background load holds the bridge: let it end before the panel goes.
  background_.wait_all();
}

// Widgets and their starting values come first, then the timers, then the event filters and
// connections. This order matters: setting the checkbox or a toggle here would otherwise already
// run filter or view handlers. Creation order is also Qt's default tab order, so moving a block
// changes keyboard navigation.
void OverviewPanel::build_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 4);
  layout->setSpacing(6);

  // 1. Summary cards.
  summary_row_ = new QWidget(this);
  auto* summary = new QHBoxLayout(summary_row_);
  summary->setContentsMargins(0, 0, 0, 0);
  for (const char* key : {"overview.totalRecords", "overview.occupied", "overview.empty", "overview.occupancyRate"}) {
    auto* card = new QGroupBox(ui_t(key), summary_row_);
    card->setObjectName("overviewStatCard");
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(8, 6, 8, 6);
    auto* value = new QLabel(QStringLiteral("-"), card);
    value->setObjectName("overviewStatValue");
    value->setAlignment(Qt::AlignCenter);
    value->setAccessibleName(ui_t(key));
    inner->addWidget(value);
    summary->addWidget(card);
    // The labels are stored in the order of the keys above: total records, occupied, empty,
    // occupancy rate. Code that fills them by index depends on it.
    stat_values_.push_back(value);
  }
  layout->addWidget(summary_row_);

  // 2. Search row.
  auto* search_row = new QHBoxLayout();
  search_edit_ = new QLineEdit(this);
  search_edit_->setObjectName("overviewSearchEdit");
  search_edit_->setPlaceholderText(ui_t("overview.quickSearchPlaceholder"));
  search_edit_->setAccessibleName(ui_t("overview.quickSearchPlaceholder"));
  search_edit_->setClearButtonEnabled(true);
  search_row->addWidget(search_edit_, 2);
  more_filters_button_ = new QToolButton(this);
  more_filters_button_->setObjectName("overviewIconButton");
  more_filters_button_->setCheckable(true);
  more_filters_button_->setFixedSize(28, 28);
  more_filters_button_->setIcon(get_icon(Icons::CHEVRON_DOWN, 14));
  more_filters_button_->setIconSize(QSize(14, 14));
  more_filters_button_->setToolTip(ui_t("overview.moreFilters"));
  more_filters_button_->setAccessibleName(ui_t("overview.moreFilters"));
  search_row->addWidget(more_filters_button_);
  layout->addLayout(search_row);

  // 3. Advanced filters, hidden at start.
  advanced_row_ = new QWidget(this);
  auto* adv = new QHBoxLayout(advanced_row_);
  adv->setContentsMargins(0, 0, 0, 0);
  box_combo_ = new QComboBox(advanced_row_);
  box_combo_->setObjectName("overviewBoxFilter");
  box_combo_->setAccessibleName(ui_t("overview.boxFilter"));
  // The invalid QVariant marks "no box chosen", which the filter code tests with isValid. It has
  // to stay at index 0, because clearing the filters selects that index.
  box_combo_->addItem(ui_t("overview.allBoxes"), QVariant());
  adv->addWidget(box_combo_);
  color_combo_ = new QComboBox(advanced_row_);
  color_combo_->setObjectName("overviewColorFilter");
  color_combo_->setAccessibleName(ui_t("overview.colorFilter"));
  color_combo_->addItem(ui_t("overview.allCells"), QVariant());
  adv->addWidget(color_combo_, 1);
  // One checkbox serves both views: in the grid it shows or hides empty slots, in the table it
  // includes inactive rows.
  secondary_check_ = new QCheckBox(ui_t("overview.showEmpty"), advanced_row_);
  secondary_check_->setObjectName("overviewSecondaryCheck");
  secondary_check_->setChecked(true);
  adv->addWidget(secondary_check_);
  clear_filter_button_ = icon_button(advanced_row_, Icons::X, 16, "overview.clearFilter");
  adv->addWidget(clear_filter_button_);
  advanced_row_->setVisible(false);
  layout->addWidget(advanced_row_);

  // 4. Hint.
  hint_label_ = new QLabel(ui_t("overview.hoverHint"), this);
  hint_label_->setObjectName("overviewHoverHint");
  hint_label_->setTextFormat(Qt::PlainText);  // holds record values
  hint_label_->setWordWrap(true);
  // reset_detail reads this property and leaves the text alone while it is "warning".
  hint_label_->setProperty("state", "default");
  hint_label_->setVisible(false);
  layout->addWidget(hint_label_);

  // 5. Action row.
  auto* actions = new QHBoxLayout();
  refresh_button_ = icon_button(this, Icons::REFRESH_CW, 16, "overview.refresh");
  actions->addWidget(refresh_button_);
  auto* toggle = new QWidget(this);
  toggle->setObjectName("overviewViewToggle");
  auto* toggle_layout = new QHBoxLayout(toggle);
  toggle_layout->setContentsMargins(0, 0, 0, 0);
  toggle_layout->setSpacing(0);
  auto make_toggle = [&](const char* icon, const char* segment, const char* tip) {
    auto* b = new QToolButton(toggle);
    b->setCheckable(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setProperty("segmented", segment);
    b->setIcon(get_icon(icon, 18));
    b->setIconSize(QSize(18, 18));
    b->setToolTip(ui_t(tip));
    b->setAccessibleName(ui_t(tip));
    toggle_layout->addWidget(b);
    return b;
  };
  grid_view_button_ = make_toggle(Icons::GRID_3X3, "left", "overview.viewGrid");
  table_view_button_ = make_toggle(Icons::TABLE, "right", "overview.viewTable");
  auto* group = new QButtonGroup(toggle);
  // The group keeps exactly one view button checked, so a click on one releases the other.
  group->setExclusive(true);
  group->addButton(grid_view_button_);
  group->addButton(table_view_button_);
  grid_view_button_->setChecked(true);
  // The switch takes no focus (it sits between the filters and the grid), so the
  // keyboard has its own way to it.
  for (const auto& [button, keys, mode] :
       {std::tuple{grid_view_button_, "Ctrl+Alt+1", "grid"}, std::tuple{table_view_button_, "Ctrl+Alt+2", "table"}}) {
    const QKeySequence sequence(QString::fromLatin1(keys));
    auto* shortcut = new QShortcut(sequence, this);
    // The shortcut works while focus is on the panel or anything inside it, and leaves the keys
    // free elsewhere in the window.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    // The lambda keeps its own QString, since it runs long after the loop's variables are gone.
    const QString target = QString::fromLatin1(mode);
    connect(shortcut, &QShortcut::activated, this, [this, target] { set_view_mode(target); });
    // The tip shows the keys in the platform's own notation, so the shortcut can be discovered by
    // hovering over the button.
    button->setToolTip(button->toolTip() + QStringLiteral(" (") + sequence.toString(QKeySequence::NativeText) +
                       QLatin1Char(')'));
    button->setAccessibleDescription(sequence.toString(QKeySequence::NativeText));
  }

  actions->addWidget(toggle);
  box_nav_ = new QWidget(this);
  box_nav_->setObjectName("overviewBoxNav");
  box_nav_->setAccessibleName(ui_t("overview.boxNavigation"));
  box_nav_layout_ = new QHBoxLayout(box_nav_);
  box_nav_layout_->setContentsMargins(0, 0, 0, 0);
  box_nav_layout_->setSpacing(2);
  actions->addWidget(box_nav_);
  actions->addSpacing(6);
  status_label_ = new QLabel(ui_t("overview.statusReady"), this);
  status_label_->setObjectName("overviewStatusLabel");
  status_label_->setTextFormat(Qt::PlainText);
  // A long status gives way to the zoom controls instead of pushing them out.
  status_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The ignored size hint would let the label shrink to nothing, so a small width is reserved.
  status_label_->setMinimumWidth(40);
  actions->addWidget(status_label_, 1);
  zoom_controls_ = new QWidget(this);
  zoom_controls_->setObjectName("zoomControls");
  auto* zoom = new QHBoxLayout(zoom_controls_);
  zoom->setContentsMargins(0, 0, 0, 0);
  zoom->setSpacing(4);
  zoom_out_button_ = icon_button(zoom_controls_, Icons::ZOOM_OUT, 16, "overview.zoomOut");
  zoom_label_ = new QLabel(QStringLiteral("100%"), zoom_controls_);
  zoom_label_->setObjectName("overviewZoomLabel");
  // A fixed width keeps the zoom buttons in place when the text changes, for example from "90%" to
  // "100%".
  zoom_label_->setFixedWidth(42);
  zoom_label_->setAlignment(Qt::AlignCenter);
  zoom_label_->setAccessibleName(ui_t("overview.zoomLevel") + QStringLiteral(" 100%"));
  zoom_in_button_ = icon_button(zoom_controls_, Icons::ZOOM_IN, 16, "overview.zoomIn");
  auto* sep = new QLabel(QStringLiteral("|"), zoom_controls_);
  sep->setObjectName("overviewZoomSeparator");
  fit_one_button_ = icon_button(zoom_controls_, Icons::SCAN, 16, "overview.fitOneBox");
  fit_all_button_ = icon_button(zoom_controls_, Icons::MAXIMIZE, 16, "overview.fitAllBoxes");
  for (QWidget* w : std::initializer_list<QWidget*>{zoom_out_button_, zoom_label_, zoom_in_button_, sep,
                                                    fit_one_button_, fit_all_button_})
    zoom->addWidget(w);
  actions->addWidget(zoom_controls_);
  layout->addLayout(actions);

  // 6. The stack: the grid, and the table's page.
  stack_ = new QStackedWidget(this);
  scroll_ = new QScrollArea(stack_);
  scroll_->setObjectName("overviewScrollArea");
  scroll_->setWidgetResizable(true);
  scroll_->setFocusPolicy(Qt::StrongFocus);
  scroll_->setAccessibleName(ui_t("overview.title"));
  grid_container_ = new QWidget(scroll_);
  grid_container_->setObjectName("overviewGridContainer");
  grid_container_->setFocusPolicy(Qt::StrongFocus);
  grid_container_->setAccessibleName(ui_t("overview.title"));
  scroll_->setWidget(grid_container_);
  stack_->addWidget(scroll_);
  // The table shares the panel's bridge and path getter. table_page_ and table_view_ point to the
  // same widget, which is the second page of the stack after the grid.
  table_view_ = new OverviewTableView(bridge_, yaml_path_getter_, stack_);
  table_page_ = table_view_;
  table_page_->setObjectName("overviewTablePage");
  stack_->addWidget(table_page_);
  layout->addWidget(stack_, 1);

  // Its parent is the viewport and it belongs to no layout, so it floats over the grid. It has to
  // be positioned by hand, which the resize and show handlers do.
  export_button_ = new QToolButton(scroll_->viewport());
  export_button_->setObjectName("overviewFloatingActionBtn");
  export_button_->setAutoRaise(true);
  export_button_->setFixedSize(24, 24);
  export_button_->setIcon(get_icon(Icons::DOWNLOAD, 16));
  export_button_->setToolTip(ui_t("operations.exportFullCsvHint"));
  export_button_->setAccessibleName(ui_t("operations.exportFullCsvHint"));

  filter_timer_ = new QTimer(this);
  // Single shot, so a timeout applies the filters once; clear_filters stops the timer when it has
  // already applied them itself.
  filter_timer_->setSingleShot(true);
  filter_timer_->setInterval(120);
  realize_timer_ = new QTimer(this);
  // A zero interval fires whenever the event loop has handled its waiting events. The timer is not
  // single shot, so it keeps calling realize_some, spreading the building of cells over many
  // turns, until it is stopped.
  realize_timer_->setInterval(0);
  realize_fallback_timer_ = new QTimer(this);
  realize_fallback_timer_->setSingleShot(true);
  realize_fallback_timer_->setInterval(100);
  plan_refresh_timer_ = new QTimer(this);
  plan_refresh_timer_->setSingleShot(true);
  // This interval is the window in which several plan changes are gathered into one marker
  // rebuild.
  plan_refresh_timer_->setInterval(50);

  // These three objects and every wired cell send their events through the panel's eventFilter
  // first.
  for (QObject* o : std::initializer_list<QObject*>{scroll_, scroll_->viewport(), grid_container_})
    o->installEventFilter(this);

  // Typing goes through the runtime controller, while the combos below apply their filter at once.
  connect(search_edit_, &QLineEdit::textChanged, this, [this] { runtime_->on_search_changed(); });
  connect(filter_timer_, &QTimer::timeout, this, [this] { filter_->apply_filters(); });
  connect(more_filters_button_, &QToolButton::toggled, this, [this](bool on) { runtime_->toggle_advanced(on); });
  connect(box_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { filter_->apply_filters(); });
  connect(color_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { filter_->apply_filters(); });
  connect(secondary_check_, &QCheckBox::toggled, this, [this](bool on) {
    if (view_mode_ == QLatin1String("table")) {
      table_include_inactive_ = on;
      // A reload is needed only when the loaded rows were fetched with the other setting.
      // Switching back to the loaded setting costs nothing.
      if (on != include_inactive_loaded_) refresh();
      return;
    }
    grid_include_empty_ = on;
    filter_->apply_filters();
  });
  connect(clear_filter_button_, &QToolButton::clicked, this, [this] { filter_->clear_filters(); });
  // The table's requests leave through the panel's own signals, as the grid's do.
  connect(table_view_, &OverviewTableView::plan_items_requested, this, &OverviewPanel::plan_items_requested);
  connect(table_view_, &OverviewTableView::plan_item_removal_requested, this,
          &OverviewPanel::plan_item_removal_requested);
  connect(table_view_, &OverviewTableView::request_prefill_background, this,
          &OverviewPanel::request_prefill_background);
  connect(table_view_, &OverviewTableView::request_add_prefill_background, this,
          &OverviewPanel::request_add_prefill_background);
  connect(table_view_, &OverviewTableView::status_message, this,
          [this](const QString& text, int timeout_ms) { status(text, timeout_ms); });
  connect(table_view_, &OverviewTableView::status_text, this, [this](const QString& text) { set_status_text(text); });
  connect(refresh_button_, &QToolButton::clicked, this, [this] { refresh(); });
  // clicked is not emitted by setChecked, so code may set the buttons' checked state without
  // starting another view change.
  connect(grid_view_button_, &QToolButton::clicked, this, [this] { set_view_mode(QStringLiteral("grid")); });
  connect(table_view_button_, &QToolButton::clicked, this, [this] { set_view_mode(QStringLiteral("table")); });
  connect(zoom_out_button_, &QToolButton::clicked, this, [this] { zoom_->step(-0.1); });
  connect(zoom_in_button_, &QToolButton::clicked, this, [this] { zoom_->step(0.1); });
  connect(fit_one_button_, &QToolButton::clicked, this, [this] { zoom_->fit_one_box(); });
  connect(fit_all_button_, &QToolButton::clicked, this, [this] { zoom_->fit_all_boxes(); });
  connect(export_button_, &QToolButton::clicked, this, [this] { emit request_export_inventory_csv(); });
  connect(realize_timer_, &QTimer::timeout, this, [this] { refresh_controller_->realize_some(); });
  connect(realize_fallback_timer_, &QTimer::timeout, this, [this] { refresh_controller_->start_idle_realize(); });
  connect(plan_refresh_timer_, &QTimer::timeout, this, [this] {
    // The flag is cleared before the rebuild, so a change reported during it can start the timer
    // again.
    plan_refresh_pending_ = false;
    refresh_controller_->rebuild_markers();
  });
  // Moving either scroll bar can bring cards into view whose cells have not been built yet.
  auto realize_on_scroll = [this] { refresh_controller_->realize_near_viewport(); };
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, realize_on_scroll);
  connect(scroll_->horizontalScrollBar(), &QScrollBar::valueChanged, this, realize_on_scroll);
  runtime_->recolor_view_icons();
}

// Has to run once for each new cell button; a second call would connect the signals again and
// handle each click twice. The signals carry box and position, so the handlers never need the
// button itself.
void OverviewPanel::wire_cell(CellButton* c) {
  c->installEventFilter(this);
  connect(c, &CellButton::cell_clicked, this, &OverviewPanel::on_cell_clicked);
  connect(c, &CellButton::cell_double_clicked, this, &OverviewPanel::on_cell_double_clicked);
  connect(c, &CellButton::cell_context_menu, this, &OverviewPanel::on_cell_context_menu);
  connect(c, &CellButton::cell_hovered, this, [this](qint64 box, qint64 pos) { on_cell_hovered(box, pos, false); });
  connect(c, &CellButton::move_dropped, this, &OverviewPanel::on_cell_drop);
}

void OverviewPanel::refresh() { refresh_controller_->refresh(); }

// The table and the grid both get the new store, and the grid's markers are rebuilt at once
// without waiting for the timer.
void OverviewPanel::bind_plan_store(PlanStore* store) {
  plan_store_ = store;
  table_view_->set_plan_store(store);
  refresh_controller_->rebuild_markers();
}

// With coalescing on, the first call starts the timer and later ones return early, so five calls
// within 50 ms cause one rebuild. The timer is not restarted by those calls, so a steady stream of
// changes cannot postpone the rebuild forever.
void OverviewPanel::refresh_plan_store_view() {
  if (!coalesce_plan_refresh_) {
    refresh_controller_->rebuild_markers();
    return;
  }
  if (plan_refresh_pending_) return;
  plan_refresh_pending_ = true;
  plan_refresh_timer_->start();
}

void OverviewPanel::set_summary_cards_visible(bool visible) {
  summary_cards_visible_ = visible;
  summary_row_->setVisible(visible);
}

void OverviewPanel::set_view_mode(const QString& mode) { runtime_->set_view_mode(mode); }

void OverviewPanel::set_zoom(double level, bool animated) { zoom_->set_zoom(level, animated); }

void OverviewPanel::on_cell_clicked(qint64 box, qint64 position, Qt::KeyboardModifiers modifiers) {
  interaction_->cell_clicked(CellKey{box, position}, modifiers);
}

// Handled as a plain click, so Ctrl or Shift held during a double click does not extend the
// selection again.
void OverviewPanel::on_cell_double_clicked(qint64 box, qint64 position) {
  interaction_->cell_clicked(CellKey{box, position}, Qt::NoModifier);
}

void OverviewPanel::on_cell_hovered(qint64 box, qint64 position, bool force) {
  interaction_->cell_hovered(CellKey{box, position}, force);
}

void OverviewPanel::on_cell_context_menu(qint64 box, qint64 position, const QPoint& global_pos) {
  interaction_->cell_context_menu(CellKey{box, position}, global_pos);
}

void OverviewPanel::on_box_context_menu(qint64 box, const QPoint& global_pos) {
  interaction_->box_context_menu(box, global_pos);
}

void OverviewPanel::on_cell_drop(qint64 source_box, qint64 source_position, qint64 target_box,
                                 qint64 target_position, qint64 record_id) {
  interaction_->drop(CellKey{source_box, source_position}, CellKey{target_box, target_position}, record_id);
}

// card_index_ maps a box number to its place in cards_, and an unknown box gives null. The pointer
// leads into cards_ itself, so it must not be kept across a change to that container.
OverviewPanel::BoxCard* OverviewPanel::card_of(std::int64_t box) {
  auto it = card_index_.find(box);
  return it == card_index_.end() ? nullptr : &cards_[it->second];
}

const OverviewPanel::BoxCard* OverviewPanel::card_of(std::int64_t box) const {
  auto it = card_index_.find(box);
  return it == card_index_.end() ? nullptr : &cards_[it->second];
}

// Gives the button of a slot, ready to use. It returns null for an unknown box or a position
// outside 1 to rows times columns; otherwise the card is built, or brought to the current zoom,
// before its button is handed out. Calling it can therefore be costly, and code that only wants to
// repaint should go through repaint_keys.
CellButton* OverviewPanel::cell(const CellKey& key) {
  auto it = card_index_.find(key.box);
  // The product is computed in 64 bits to match the position's type. With 9 rows and 9 columns, 81
  // is the last valid position and 82 gives null.
  if (it == card_index_.end() || key.position < 1 ||
      key.position > static_cast<std::int64_t>(shape_rows_) * shape_cols_)
    return nullptr;
  BoxCard& card = cards_[it->second];
  if (!card.realized)
    refresh_controller_->realize_card(it->second);
  else if (card.applied_cell != cell_size_ || (labels_at_size_ && !card.labels_current))
    zoom_->apply_card_zoom(card);
  return card.cells[static_cast<std::size_t>(key.position - 1)];
}

// Builds every card that lacks cells and updates those whose size or labels are behind the current
// zoom. It does all of this in one go, unlike the timer that works in small steps.
void OverviewPanel::realize_all_cards() {
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    BoxCard& card = cards_[i];
    if (!card.realized)
      refresh_controller_->realize_card(i);
    else if (card.applied_cell != cell_size_ || (labels_at_size_ && !card.labels_current))
      zoom_->apply_card_zoom(card);
  }
}

bool OverviewPanel::all_cards_realized() const {
  for (const BoxCard& c : cards_)
    if (!c.realized) return false;
  return true;
}

// Stricter than all_cards_realized: the cells must also have the current size and, when labels are
// shown at this size, current labels. With no cards at all, both answer true.
bool OverviewPanel::all_cards_current() const {
  for (const BoxCard& c : cards_)
    if (!c.realized || c.applied_cell != cell_size_ || (labels_at_size_ && !c.labels_current)) return false;
  return true;
}

// Makes sure the card's widget exists before handing it out, without asking for its cells to be
// built.
QGroupBox* OverviewPanel::box_card(std::int64_t box) {
  auto it = card_index_.find(box);
  if (it == card_index_.end()) return nullptr;
  refresh_controller_->ensure_card_widget(it->second);
  return cards_[it->second].card;
}

// Returns the state of one slot, building it on first use and keeping it in the card. The caller
// must have data loaded and pass a position within the card, as neither is checked here.
const overview::CellState& OverviewPanel::cell_state(BoxCard& card, std::int64_t position) {
  // Kept only for cards that needed them (built, or searched by a filter).
  if (card.states.empty()) card.states.resize(card.visible.size());
  auto& slot = card.states[static_cast<std::size_t>(position - 1)];
  if (!slot) {
    // The plan marker is part of the state, so a cached entry keeps the marker it was built with.
    // When markers or data change, the affected entries must be dropped.
    const CellKey key{card.box, position};
    auto m = markers_.find(key);
    slot = overview::build_cell_state(data_->view, key, m == markers_.end() ? nullptr : &m->second);
  }
  return *slot;
}

// An unknown box, a position out of range and missing data all give false. So false does not prove
// that a record is there; ask record_at for that.
bool OverviewPanel::slot_is_empty(const CellKey& key) const {
  if (!data_ || !card_of(key.box)) return false;
  if (key.position < 1 || key.position > static_cast<std::int64_t>(shape_rows_) * shape_cols_) return false;
  return data_->view.record_at(key) == nullptr;
}

bool OverviewPanel::slot_is_visible(const CellKey& key) const {
  const BoxCard* card = card_of(key.box);
  if (!card || !data_ || key.position < 1 || key.position > static_cast<std::int64_t>(card->visible.size()))
    return false;
  // A negative placement means that the card is not in the grid, which hides all its slots
  // whatever their flags say. Only the flags and placement are read, not widgets, so this also
  // works for cards without cells.
  return card->placed >= 0 && card->visible[static_cast<std::size_t>(key.position - 1)];
}

// Keys that have no button yet are skipped without building one, and so are keys outside the grid.
// The counter grows only for cells where repaint_cell returns true.
void OverviewPanel::repaint_keys(const overview::KeySet& keys) {
  for (const CellKey& key : keys) {
    BoxCard* card = card_of(key.box);
    if (!card || !card->realized || !data_) continue;
    if (key.position < 1 || key.position > static_cast<std::int64_t>(card->cells.size())) continue;
    if (repaint_cell(*card, key.position, false)) ++last_repaint_count_;
  }
}

void OverviewPanel::status(const QString& text, int timeout_ms) { emit status_message(text, timeout_ms); }

void OverviewPanel::set_status_text(const QString& text) {
  status_label_->setText(text);
  // The label may be cut short, so the tip holds the whole text. It passes through plain_tooltip
  // because Qt tooltips would otherwise render text that looks like markup.
  status_label_->setToolTip(plain_tooltip(text));
}

// work runs away from the GUI thread and must not touch widgets; done is the place to use its
// result. Both are moved into background_, which the destructor waits for.
void OverviewPanel::run_off_gui_thread(const char* name, std::function<void()> work, std::function<void()> done) {
  background_.run(name, std::move(work), std::move(done));
}

QAction* OverviewPanel::run_menu(QMenu& menu, const QPoint& pos) {
  // A set menu_runner_ takes the place of the blocking menu and decides which action counts as
  // chosen.
  if (menu_runner_) return menu_runner_(menu, pos);
  return menu.exec(pos);
}

bool OverviewPanel::eventFilter(QObject* watched, QEvent* event) {
  // Returning true stops the event from reaching the watched object.
  if (runtime_->event_filter(watched, event)) return true;
  return QWidget::eventFilter(watched, event);
}

void OverviewPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  runtime_->place_export_button();
}

// Cards in view may still lack cells when the panel appears, so they are built now instead of on
// the first scroll.
void OverviewPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  runtime_->place_export_button();
  refresh_controller_->realize_near_viewport();
}

}  // namespace tundrel
