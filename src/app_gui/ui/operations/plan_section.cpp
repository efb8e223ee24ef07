// The plan section: layout, the table and its rows, the toolbar, the
// preflight of the staged plan, removing and clearing items.
#include "app_gui/ui/operations/plan_section_detail.h"

#include <QAction>
#include <QCursor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <set>
#include <system_error>

#include "app_gui/operations/plan_notice.h"
#include "app_gui/theme_tokens.h"
#include "app_gui/ui/dialogs/message_boxes.h"
#include "app_gui/ui/dialogs/validation_error_dialog.h"
#include "app_gui/ui/html_browser.h"
#include "app_gui/ui/icon_names.h"
#include "app_gui/ui/icons.h"
#include "app_gui/ui/operations/plan_table.h"
#include "app_gui/ui/operations/result_card.h"
#include "app_gui/ui/operations/tinted_row_delegate.h"
#include "app_gui/ui/ui_text.h"
#include "lib/base/helpers.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/paths/diagnostics.h"
#include "lib/plan/plan_executor.h"
#include "lib/plan/plan_store.h"

namespace tundrel {

namespace {

// How long store changes are gathered before the table is rebuilt once for all of them.
constexpr int REFRESH_COALESCE_MS = 50;
constexpr int UNDO_TICK_MS = 1000;

QStringList plan_headers() {
  return {ui_t("operations.colAction"), ui_t("operations.colPosition"), ui_t("operations.date"),
          ui_t("operations.colChanges"), ui_t("operations.colStatus")};
}

}  // namespace

// --- Impl: shared steps -------------------------------------------------------------

PlanRowContext OperationsPlanSection::Impl::row_context() const {
  // The context only borrows: each pointer refers to data of the host or of this section. Build it
  // afresh for each rebuild rather than storing it.
  PlanRowContext c;
  c.layout = &host.layout();
  c.fields = &host.effective_fields();
  c.meta = &host.meta();
  c.records = &host.records_cache();
  c.validation = &validation;
  return c;
}

std::filesystem::path OperationsPlanSection::Impl::dataset_path() const {
  std::filesystem::path path = host.dataset_path();
  if (path.empty()) return path;
  // The error code overload does not throw on a filesystem error; the path is then returned as the
  // host gave it. An empty path stays empty, which callers read as no dataset.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute;
}

void OperationsPlanSection::Impl::publish(PanelNotice notice) { host.publish_notice(notice); }

bool OperationsPlanSection::Impl::confirm_with(const PlanConfirmRequest& request) {
  // An installed handler replaces the message box entirely, and its answer is final.
  if (confirm) return confirm(&self, request);
  return ask_yes_no(&self, request.title, request.text, request.informative, request.detailed, QMessageBox::Warning,
                    QMessageBox::Yes, QMessageBox::No);
}

// Only creates and arranges the widgets and timers; the constructor connects them afterwards.
// Table, detail pane and card row start hidden, and neither timer is started here.
void OperationsPlanSection::Impl::build_ui() {
  auto* outer = new QVBoxLayout(&self);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(6);

  auto* plan = new QWidget(&self);
  auto* layout = new QVBoxLayout(plan);
  layout->setContentsMargins(9, 0, 9, 0);
  layout->setSpacing(4);

  empty_label = new QLabel(ui_t("operations.emptyPlan"), plan);
  empty_label->setObjectName("operationsPlanEmptyLabel");
  empty_label->setAlignment(Qt::AlignCenter);
  empty_label->setWordWrap(true);
  empty_label->setTextFormat(Qt::PlainText);
  layout->addWidget(empty_label, 1);

  table = new PlanTable(plan);
  table->setAccessibleName(ui_t("operations.planTableAccessible"));
  table->setVisible(false);
  layout->addWidget(table, 1);

  detail = new QPlainTextEdit(plan);
  detail->setObjectName("operationsPlanDetail");
  detail->setReadOnly(true);
  detail->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  detail->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  detail->setMinimumHeight(80);
  detail->setMaximumHeight(120);
  detail->setAccessibleName(ui_t("operations.planDetailAccessible"));
  detail->setVisible(false);
  layout->addWidget(detail);

  auto* toolbar = new QHBoxLayout();
  toolbar->setSpacing(4);
  const QString on_danger = qstr(resolve_theme_token("icon-on-danger", std::nullopt, "#ffffff"));
  execute_button = new QPushButton(get_icon(Icons::PLAY, 16, on_danger), ui_t("operations.executeAll"), plan);
  execute_button->setProperty("variant", "danger");
  execute_button->setMinimumHeight(30);
  print_button = new QPushButton(ui_t("operations.print"), plan);
  print_button->setProperty("variant", "ghost");
  print_button->setMinimumHeight(30);
  clear_button = new QPushButton(get_icon(Icons::X, 16), ui_t("operations.clear"), plan);
  clear_button->setProperty("variant", "ghost");
  clear_button->setMinimumHeight(30);
  toolbar->addWidget(execute_button, 1);
  toolbar->addWidget(print_button);
  toolbar->addWidget(clear_button);
  // Disabled until the first refresh_toolbar has seen the plan. The visible text doubles as the
  // accessible name, so refresh_toolbar updates both when the execute text changes.
  for (QPushButton* b : {execute_button, print_button, clear_button}) {
    b->setEnabled(false);
    b->setAccessibleName(b->text());
  }
  layout->addLayout(toolbar);
  outer->addWidget(plan, 1);

  card_row = new QWidget(&self);
  auto* row = new QHBoxLayout(card_row);
  row->setContentsMargins(9, 0, 9, 0);
  card = new ResultCard(card_row);
  row->addWidget(card);
  card_row->setVisible(false);
  outer->addWidget(card_row);

  refresh_timer = new QTimer(&self);
  // Fires once per start, whereas the undo timer below repeats until it is stopped.
  refresh_timer->setSingleShot(true);
  refresh_timer->setInterval(REFRESH_COALESCE_MS);
  undo_timer = new QTimer(&self);
  undo_timer->setInterval(UNDO_TICK_MS);
}

// Redraws the table from the store but writes only rows whose content changed. Each row is reduced
// to a signature string and compared with the one from its last writing; an equal signature skips
// the row. The detail pane and the toolbar are refreshed at the end, since both depend on what is
// now shown.
void OperationsPlanSection::Impl::rebuild_table() {
  ++refresh_count;
  if (!delegate_installed) {
    table->setItemDelegate(new TintedTableDelegate(PLAN_TINT_ROLE, true, table));
    delegate_installed = true;
  }
  Value items = store.list_items();
  const std::size_t n = items.size();
  DiagnosticsSpan span("ui.plan_refresh", vmap({{"batch_size", static_cast<std::int64_t>(n)}}));
  empty_label->setVisible(n == 0);
  table->setVisible(n > 0);

  bool set_up = false;
  const QStringList wanted = plan_headers();
  // True on the first rebuild and again whenever the translated headers differ from those shown.
  // Clearing the signatures then forces each row to be written anew, even if its own texts are
  // unchanged.
  if (wanted != headers || table->columnCount() != PLAN_COLUMN_COUNT) {
    table->setColumnCount(PLAN_COLUMN_COUNT);
    table->setHorizontalHeaderLabels(wanted);
    for (int c = 0; c < PLAN_COLUMN_COUNT; ++c)
      if (QTableWidgetItem* h = table->horizontalHeaderItem(c)) h->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    headers = wanted;
    row_signatures.clear();
    set_up = true;
  }

  const PlanRowContext context = row_context();
  // The former state is remembered and restored, so a caller that had already switched updates off
  // does not find them switched on again.
  const bool updates = table->updatesEnabled();
  table->setUpdatesEnabled(false);
  {
    // Dropping rows can change the selection. Without the block, selection_changed would run in
    // mid-rebuild, with shown_items still holding the old plan while the table already has the new
    // row count.
    const QSignalBlocker block(table->selectionModel());
    table->setRowCount(static_cast<int>(n));
  }
  // Added rows get an empty signature. A computed one has at least its ten separators and so is
  // never empty, which means new rows are always written.
  row_signatures.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    const Value& item = items.at(r);
    const Value model = build_plan_row_model(item, context);
    const std::string tint = plan_row_tint(item, context);
    const std::string changes = string_or_empty(model.get("changes"));
    const std::string changes_detail = string_or_empty(model.get("changes_detail"));
    const std::array<std::string, PLAN_COLUMN_COUNT> texts = {
        string_or_empty(model.get("action")), string_or_empty(model.get("target")),
        string_or_empty(model.get("date")), changes, string_or_empty(model.get("status"))};
    // A tip is left empty where it would add nothing: with changes and changes_detail both "a=1"
    // there is no tip, and the detail pane falls back to the cell's text.
    const std::array<std::string, PLAN_COLUMN_COUNT> tips = {
        std::string(), string_or_empty(model.get("target_detail")), std::string(),
        changes_detail != changes ? changes_detail : std::string(), string_or_empty(model.get("status_detail"))};
    // The separator after each text keeps neighbouring fields apart: without it, "ab" followed by
    // "c" would look the same as "a" followed by "bc". The tint is part of the signature, so a
    // change of colour alone also rewrites the row.
    std::string signature;
    for (const std::string& s : texts) signature += s + '\x1f';
    for (const std::string& s : tips) signature += s + '\x1f';
    signature += tint;
    if (signature == row_signatures[r]) continue;
    row_signatures[r] = std::move(signature);
    ++rows_written;
    // An empty tint becomes an invalid variant, which clears a colour left in the cell by an
    // earlier writing.
    const QVariant tint_value = tint.empty() ? QVariant() : QVariant(QColor(qstr(tint)));
    for (int c = 0; c < PLAN_COLUMN_COUNT; ++c) {
      QTableWidgetItem* cell = table->item(static_cast<int>(r), c);
      // Cells are created on first use and reused later. Their flags leave out editing, so the
      // table can be selected but not typed into.
      if (!cell) {
        cell = new QTableWidgetItem();
        cell->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        table->setItem(static_cast<int>(r), c, cell);
      }
      cell->setText(qstr(texts[static_cast<std::size_t>(c)]));
      cell->setToolTip(qstr(tips[static_cast<std::size_t>(c)]));
      cell->setData(PLAN_TINT_ROLE, tint_value);
    }
  }
  table->setUpdatesEnabled(updates);
  // Must come after the loop, which reads from items, and before refresh_toolbar, which reads
  // shown_items. From here on, row r of the table stands for shown_items.at(r).
  shown_items = std::move(items);
  // Columns are fitted only after the headers were set up; ordinary refreshes do not call it.
  if (set_up) table->fit_columns();
  refresh_detail_pane();
  refresh_toolbar();
}

// Gives the selected rows in ascending order without duplicates. Rows outside the table are
// dropped, so callers may use the numbers as table rows, but must still check them against
// shown_items.
std::vector<int> OperationsPlanSection::Impl::selected_rows() const {
  std::set<int> rows;
  if (table->selectionModel())
    for (const QModelIndex& index : table->selectionModel()->selectedRows()) rows.insert(index.row());
  std::vector<int> out(rows.begin(), rows.end());
  std::erase_if(out, [this](int r) { return r < 0 || r >= table->rowCount(); });
  return out;
}

// Builds one block per selected row, with a "header: value" line for each cell that has content
// and a blank line between blocks. The tooltip is preferred as the fuller text. The pane hides
// when nothing is selected.
void OperationsPlanSection::Impl::refresh_detail_pane() {
  QStringList blocks;
  for (int r : selected_rows()) {
    QStringList lines;
    for (int c = 0; c < table->columnCount(); ++c) {
      const QTableWidgetItem* cell = table->item(r, c);
      if (!cell) continue;
      const QString value = cell->toolTip().isEmpty() ? cell->text() : cell->toolTip();
      if (value.isEmpty()) continue;
      const QTableWidgetItem* header = table->horizontalHeaderItem(c);
      lines << (header ? header->text() : QString()) + ": " + value;
    }
    if (!lines.isEmpty()) blocks << lines.join('\n');
  }
  const QString text = blocks.join("\n\n");
  // Setting the text again would reset the scroll position and the reader's own selection, so an
  // unchanged text is left alone.
  if (detail->toPlainText() != text) detail->setPlainText(text);
  detail->setVisible(!text.isEmpty());
}

void OperationsPlanSection::Impl::refresh_toolbar() {
  PlanToolbarInput input;
  input.migration_mode = migration;
  input.execution_running = running;
  // A staging under way in the host counts as pending just like a preflight of our own.
  input.preflight_pending = preflights_out > 0 || host.staging_in_progress();
  input.items = &shown_items;
  input.validation = &validation;
  const PlanToolbarState state = plan_toolbar_state(input);
  execute_button->setEnabled(state.execute_enabled);
  execute_button->setText(qstr(state.execute_text));
  execute_button->setAccessibleName(execute_button->text());
  print_button->setEnabled(state.print_enabled);
  clear_button->setEnabled(state.clear_enabled);
  refresh_result_actions();
}

// Tells the host which add item to mirror: the selected one if exactly one row is selected and its
// action is "add", otherwise null. The pointer leads into shown_items and becomes stale with the
// next rebuild, so the host must not keep it.
void OperationsPlanSection::Impl::selection_changed() {
  refresh_toolbar();
  refresh_detail_pane();
  const std::vector<int> rows = selected_rows();
  const Value* single_add = nullptr;
  if (rows.size() == 1 && static_cast<std::size_t>(rows.front()) < shown_items.size()) {
    const Value& item = shown_items.at(static_cast<std::size_t>(rows.front()));
    if (normalize_plan_action(item.get("action")) == "add") single_add = &item;
  }
  host.plan_selection_changed(single_add);
}

// The threshold itself already counts as big. If the size can't be read the answer is false, and
// the work stays on the calling thread.
bool OperationsPlanSection::Impl::runs_in_background(const std::filesystem::path& path) const {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return !ec && size >= background_threshold;
}

// Report and index must change together, since the table and the toolbar read the index while
// preflight_report() returns the report. Nothing is redrawn here; callers rebuild the view
// afterwards.
void OperationsPlanSection::Impl::apply_report(const Value& new_report) {
  report = new_report;
  validation = PlanValidationIndex(report);
}

// --- Construction -------------------------------------------------------------------

OperationsPlanSection::OperationsPlanSection(PlanSectionHost& host, const GuiToolBridge& bridge, PlanStore& store,
                                             const PlanRunUseCase& plan_run, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(*this, host, bridge, store, plan_run)) {
  setObjectName("operationsPlanSection");
  qRegisterMetaType<tundrel::Value>("tundrel::Value");
  Impl& p = *impl_;
  // Has to precede the connections, which use the widgets and timers it creates.
  p.build_ui();
  connect(p.execute_button, &QPushButton::clicked, this, &OperationsPlanSection::execute_plan);
  connect(p.print_button, &QPushButton::clicked, this, &OperationsPlanSection::print_plan);
  connect(p.clear_button, &QPushButton::clicked, this, &OperationsPlanSection::clear_plan);
  connect(p.table, &PlanTable::remove_requested, this, &OperationsPlanSection::remove_selected_plan_items);
  connect(p.table, &PlanTable::row_menu_requested, this, &OperationsPlanSection::on_plan_table_context_menu);
  connect(p.table, &QTableWidget::itemSelectionChanged, this, [this] { impl_->selection_changed(); });
  connect(p.refresh_timer, &QTimer::timeout, this, [this] {
    // Cleared before the refresh, so a store change signalled during the rebuild starts the timer
    // again instead of being lost.
    impl_->refresh_pending = false;
    refresh_plan_view();
  });
  connect(p.undo_timer, &QTimer::timeout, this, [this] { impl_->undo_tick(); });
  connect(p.card->hide_button(), &QPushButton::clicked, this, [this] { impl_->hide_result(); });
  connect(p.card->details_button(), &QPushButton::clicked, this, [this] { impl_->show_validation_details_now(); });
  connect(p.card->undo_button(), &QPushButton::clicked, this, &OperationsPlanSection::on_undo_last);
  connect(p.card->print_button(), &QPushButton::clicked, this, &OperationsPlanSection::print_last_executed);
  refresh_plan_view();
}

OperationsPlanSection::~OperationsPlanSection() {
  // Jobs hold references to the bridge and the store: let them end first.
  impl_->background.wait_all();
  if (impl_->run_thread) {
    // Asking the thread to quit does not interrupt a plan already executing; the wait below blocks
    // until run() has returned.
    impl_->run_thread->quit();
    impl_->run_thread->wait();
  }
}

void OperationsPlanSection::set_worker_execution(bool enabled) { impl_->worker_execution = enabled; }
void OperationsPlanSection::set_refresh_coalescing(bool enabled) { impl_->coalescing = enabled; }
void OperationsPlanSection::set_confirm_handler(PlanConfirmFn fn) { impl_->confirm = std::move(fn); }
void OperationsPlanSection::set_save_file_handler(PlanSaveFileFn fn) { impl_->save_file = std::move(fn); }
void OperationsPlanSection::set_open_html_handler(PlanOpenHtmlFn fn) { impl_->open_html = std::move(fn); }
void OperationsPlanSection::set_menu_runner(PlanMenuRunner fn) { impl_->menu_runner = std::move(fn); }
void OperationsPlanSection::set_validation_details_handler(PlanValidationDetailsFn fn) {
  impl_->show_validation_details = std::move(fn);
}
void OperationsPlanSection::set_background_threshold(std::uintmax_t bytes) { impl_->background_threshold = bytes; }
// Values below 1 are raised to 1, because a zero interval would make the timer fire on every pass
// of the event loop.
void OperationsPlanSection::set_undo_tick_interval(int ms) { impl_->undo_timer->setInterval(std::max(1, ms)); }

// --- Plan view --------------------------------------------------------------------------

void OperationsPlanSection::refresh_plan_view() {
  // The table comes first, so that the host, told next, finds the section already up to date.
  impl_->rebuild_table();
  impl_->host.plan_view_refreshed();
  // A single selected add row is mirrored again; the panel itself drops a
  // lock whose item left the plan.
  if (impl_->selected_rows().size() == 1) impl_->selection_changed();
}

void OperationsPlanSection::refresh_plan_store_view() {
  if (!impl_->coalescing) {
    refresh_plan_view();
    return;
  }
  // Further changes join the refresh already scheduled, and the timer is not restarted: changes at
  // 0, 10 and 40 ms give one rebuild at about 50 ms. A steady stream of changes therefore can't
  // postpone the refresh for ever.
  if (impl_->refresh_pending) return;
  impl_->refresh_pending = true;
  impl_->refresh_timer->start();
}

void OperationsPlanSection::set_preflight_report(const Value& report) {
  // The gate's answer is newer than any preflight still out.
  ++impl_->preflight_generation;
  impl_->apply_report(report);
  impl_->rebuild_table();
}

void OperationsPlanSection::clear_preflight_report() {
  impl_->apply_report(Value());
  // A newer answer replaces any preflight still out.
  ++impl_->preflight_generation;
  impl_->rebuild_table();
}

// The reference follows the current report: the next apply_report changes what it shows. Copy the
// value to keep it.
const Value& OperationsPlanSection::preflight_report() const { return impl_->report; }

bool OperationsPlanSection::preflight_idle() const { return impl_->preflights_out == 0; }

// Validates the current plan in one of four ways: an empty plan clears the report, a missing
// dataset file yields a plain ok report, a small file is checked at once, and a big one in the
// background. Each path ends with a refresh and preflight_finished, so a listener may be called
// before this method returns.
void OperationsPlanSection::rerun_preflight(const std::string& trigger) {
  Impl& p = *impl_;
  DiagnosticsSpan span("ui.plan_preflight", vmap({{"trigger", trigger}}));
  // Raised on every path, even for an empty plan, so that an older background answer can't
  // overwrite the result set here.
  const std::uint64_t generation = ++p.preflight_generation;
  Value items = p.store.list_items();
  if (items.size() == 0) {
    p.apply_report(Value());
    refresh_plan_view();
    emit preflight_finished();
    return;
  }
  const std::filesystem::path path = p.dataset_path();
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    const std::int64_t n = static_cast<std::int64_t>(items.size());
    // Without a dataset file there is nothing to check against, so all items count as ok: three
    // staged items give total 3, ok 3, blocked 0. The items list stays empty, as no item was
    // examined.
    p.apply_report(vmap({{"ok", true},
                         {"blocked", false},
                         {"items", Value::make_list()},
                         {"stats", vmap({{"total", n}, {"ok", n}, {"blocked", 0}})}}));
    refresh_plan_view();
    emit preflight_finished();
    return;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  FileStore& file_store = p.bridge.store();
  const GuiToolBridge* bridge = &p.bridge;
  // An unreadable size is handled like a small file. If the preflight throws, the error turns into
  // a blocked report carrying its message as the summary.
  if (ec || size < p.background_threshold) {
    Value report;
    try {
      report = preflight_plan(file_store, path, items, bridge);
    } catch (const std::exception& e) {
      report = vmap({{"ok", false}, {"blocked", true}, {"items", Value::make_list()}, {"summary", e.what()}});
    }
    p.apply_report(report);
    refresh_plan_view();
    emit preflight_finished();
    return;
  }
  // Big files: off the GUI thread; Execute waits for the answer, and only
  // the newest request's answer is applied.
  auto result = std::make_shared<Value>();
  // Counted before the toolbar refresh, which reads the counter to show the pending state.
  ++p.preflights_out;
  p.refresh_toolbar();
  // The job works on its own copy of path and items and touches no widget; its result travels in
  // the shared value. The second callback changes the table and the counter, so it has to run on
  // the GUI thread.
  p.background.run(
      "plan-preflight",
      [&file_store, bridge, path, items = std::move(items), result] {
        try {
          *result = preflight_plan(file_store, path, items, bridge);
        } catch (const std::exception& e) {
          *result = vmap({{"ok", false}, {"blocked", true}, {"items", Value::make_list()}, {"summary", e.what()}});
        }
      },
      [this, generation, result] {
        Impl& q = *impl_;
        // Lowered for outdated answers too. With requests 4 and 5 both out, answer 4 is dropped
        // because the generation is 5, yet it still reduces the count from 2 to 1. The refresh
        // follows in either case, since the toolbar depends on the count.
        --q.preflights_out;
        if (generation == q.preflight_generation) q.apply_report(*result);
        refresh_plan_view();
        emit preflight_finished();
      });
}

void OperationsPlanSection::set_migration_mode(bool locked) {
  // An unchanged mode needs no toolbar refresh.
  if (impl_->migration == locked) return;
  impl_->migration = locked;
  impl_->refresh_toolbar();
}

bool OperationsPlanSection::execution_running() const { return impl_->running; }

// --- Removing and clearing -----------------------------------------------------------------

void OperationsPlanSection::on_plan_table_context_menu(const QPoint& pos) {
  Impl& p = *impl_;
  const QModelIndex index = p.table->indexAt(pos);
  // A click on an unselected row selects that row alone; a click inside an existing selection
  // keeps it, so the menu can act on several rows.
  if (index.isValid() && !p.table->selectionModel()->isRowSelected(index.row(), QModelIndex())) {
    p.table->clearSelection();
    p.table->selectRow(index.row());
  }
  QMenu menu(p.table);
  QAction* remove = menu.addAction(ui_t("operations.removeSelected"));
  const QPoint global = p.table->viewport()->mapToGlobal(pos);
  // A dismissed menu gives null, which differs from the remove action, so nothing happens.
  QAction* chosen = p.menu_runner ? p.menu_runner(menu, global) : menu.exec(global);
  if (chosen == remove) remove_selected_plan_items();
}

void OperationsPlanSection::remove_selected_plan_items() {
  Impl& p = *impl_;
  // The host may refuse the change; nothing has been touched at this point.
  if (!p.host.allow_write("remove_selected_plan_items")) return;
  const std::vector<int> rows = p.selected_rows();
  if (rows.empty()) {
    p.host.show_status(ui_t("operations.planNoSelection"), 2000, "warning");
    return;
  }
  Value removed_items = Value::make_list();
  std::vector<std::int64_t> indices;
  // Rows are gathered in two forms: indices for removal by place, and the shown items for removal
  // by key and for the notice.
  for (int r : rows) {
    indices.push_back(r);
    if (static_cast<std::size_t>(r) < p.shown_items.size()) removed_items.push_back(p.shown_items.at(static_cast<std::size_t>(r)));
  }
  // The store may have changed since the table was drawn (another thread
  // staged and the refresh is still pending): then remove the shown items by key.
  std::size_t removed = 0;
  // Indices are valid only while the store equals what is shown. If the table shows A, B, C and A
  // has since left the store, row 1 means B on screen but C in the store.
  if (p.store.list_items() == p.shown_items) {
    removed = p.store.remove_by_indices(indices);
  } else {
    for (const Value& item : removed_items.as_list()) {
      const PlanItemKey key = PlanStore::item_key(item);
      removed += p.store.remove_by_key(key.action, key.record_id, key.position, key.box);
    }
  }
  // Reached when the selected items had already left the plan; the user gets a short warning
  // instead of a removal notice.
  if (removed == 0) {
    p.host.show_status(ui_t("operations.planNoRemoved"), 2000, "warning");
    return;
  }
  refresh_plan_view();
  Value data = build_plan_items_notice_data("removed_count", static_cast<std::int64_t>(removed), removed_items,
                                            p.host.layout(), static_cast<std::int64_t>(p.store.count()));
  PanelNotice notice;
  notice.code = "plan.removed";
  notice.text = ui_t("operations.planRemovedCount", vmap({{"count", static_cast<std::int64_t>(removed)}}));
  notice.level = "info";
  notice.timeout_ms = 2000;
  notice.details = qstr(plan_items_notice_details(data));
  notice.data = std::move(data);
  p.publish(std::move(notice));
}

// Removes items described by maps with an action, an integer position and an optional integer box.
// Malformed entries are skipped without stopping the rest: a position given as the text "7" is
// ignored. Returns how many items the store removed and refreshes only if there were some.
std::size_t OperationsPlanSection::remove_plan_items_by_payload(const Value& descriptors) {
  Impl& p = *impl_;
  if (!descriptors.is_list()) return 0;
  std::size_t total = 0;
  for (const Value& d : descriptors.as_list()) {
    if (!d.is_map()) continue;
    const std::string action = normalize_plan_action(d.get("action"));
    if (action.empty()) continue;
    const Value& position = d.get("position");
    if (!position.is_int()) continue;
    const Value& box = d.get("box");
    if (!box.is_null() && !box.is_int()) continue;
    // No record id is given, so the match rests on action, position and box.
    total += p.store.remove_by_key(Value(action), Value(), position, box);
  }
  if (total > 0) refresh_plan_view();
  return total;
}

void OperationsPlanSection::clear_plan() {
  Impl& p = *impl_;
  if (!p.host.allow_write("clear_plan")) return;
  // The store hands back what it removed; the notice below needs those items after the plan is
  // empty.
  Value removed = p.store.clear();
  p.host.set_plan_feedback(QString());
  // Also raises the preflight generation, so an answer still on its way for the cleared plan is
  // dropped. The refresh after it is still needed, because only that one informs the host.
  clear_preflight_report();
  refresh_plan_view();
  const std::int64_t count = static_cast<std::int64_t>(removed.size());
  Value data = build_plan_items_notice_data("cleared_count", count, removed, p.host.layout());
  PanelNotice notice;
  notice.code = "plan.cleared";
  notice.text = ui_t("operations.planCleared");
  notice.level = "info";
  notice.timeout_ms = 2000;
  notice.details = qstr(plan_items_notice_details(data));
  notice.data = std::move(data);
  p.publish(std::move(notice));
}

// Empties the plan like clear_plan, but without asking the host for permission and without
// publishing a notice. It also stops the undo.
void OperationsPlanSection::reset_for_dataset_switch() {
  Impl& p = *impl_;
  p.store.clear();
  p.host.set_plan_feedback(QString());
  clear_preflight_report();
  p.stop_undo(true);
  refresh_plan_view();
}

// --- Accessors ------------------------------------------------------------------------------

QTableWidget* OperationsPlanSection::plan_table() const { return impl_->table; }
// These accessors lend out widgets that remain owned by their Qt parents; callers must not delete
// them.
QPushButton* OperationsPlanSection::execute_button() const { return impl_->execute_button; }
QPushButton* OperationsPlanSection::print_button() const { return impl_->print_button; }
QPushButton* OperationsPlanSection::clear_button() const { return impl_->clear_button; }
QPushButton* OperationsPlanSection::undo_button() const { return impl_->card->undo_button(); }
QWidget* OperationsPlanSection::result_card() const { return impl_->card; }
QTextBrowser* OperationsPlanSection::result_summary() const { return impl_->card->summary(); }
QPlainTextEdit* OperationsPlanSection::detail_pane() const { return impl_->detail; }
QLabel* OperationsPlanSection::empty_label() const { return impl_->empty_label; }
QWidget* OperationsPlanSection::result_card_row() const { return impl_->card_row; }
QPushButton* OperationsPlanSection::validation_details_button() const { return impl_->card->details_button(); }
QPushButton* OperationsPlanSection::print_last_button() const { return impl_->card->print_button(); }
QPushButton* OperationsPlanSection::hide_result_button() const { return impl_->card->hide_button(); }
// Without a backup there is nothing to undo, so the answer is 0 whatever the counter still holds.
int OperationsPlanSection::undo_seconds_remaining() const { return impl_->last_backup ? impl_->undo_remaining : 0; }
const Value& OperationsPlanSection::last_executed_plan() const { return impl_->last_executed; }
std::size_t OperationsPlanSection::plan_view_refresh_count() const { return impl_->refresh_count; }
// Counts only rows whose signature had changed, so a rebuild of an unchanged plan raises the
// refresh count but not this one.
std::size_t OperationsPlanSection::plan_rows_written() const { return impl_->rows_written; }

}  // namespace tundrel
