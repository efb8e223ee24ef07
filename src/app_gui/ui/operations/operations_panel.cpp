/*
 * Builds the operations panel and keeps the state its forms share: mode, meta, fields, records and
 * the lock on a staged add. Data arrives through apply_meta_update() or update_records_cache();
 * both lead to apply_fields(), which rebuilds rows and ranges, and the records then go through
 * apply_records() to the lookups. Big files have their records copied on a worker, and a
 * generation number decides whether the result still counts. Plan work is passed to the plan
 * section, while store changes come back as queued calls. Notices leave the panel as signals.
 */
#include "app_gui/ui/operations/operations_panel.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "app_gui/application/gui_write_guard.h"
#include "app_gui/error_localizer.h"
#include "app_gui/operation_sheet.h"
#include "app_gui/resources.h"
#include "app_gui/system_notice.h"
#include "app_gui/theme_tokens.h"
#include "app_gui/ui/operations/migration_lock_overlay.h"
#include "app_gui/ui/operations/operations_panel_detail.h"
#include "app_gui/ui/operations/plan_section.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "app_gui/ui/svg_watermark_label.h"
#include "app_gui/ui/ui_text.h"
#include "lib/base/helpers.h"
#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/plan/plan_store.h"
#include "lib/platform/local_time.h"
#include "lib/store/file_store.h"

namespace tundrel {

namespace fs = std::filesystem;

namespace {

// The watermark: faint, centred, sized from the section's width.
constexpr double WATERMARK_OPACITY = 0.05;
constexpr double WATERMARK_WIDTH_RATIO = 0.36;
constexpr int WATERMARK_MIN_WIDTH = 140;
constexpr int WATERMARK_MAX_WIDTH = 240;
constexpr int WATERMARK_MARGIN = 12;

// Tries the resource folder, then the embedded copy, then a file beside the program. The
// error_code overload keeps a failed file check from throwing, and an empty string means no logo
// was found.
QString logo_path() {
  const fs::path assets = resource_path("assets/logo.svg");
  std::error_code ec;
  if (fs::is_regular_file(assets, ec)) return qstr(assets.string());
  // The copy that travels inside the binary with the other assets.
  const QString embedded = QStringLiteral(":/app_gui/assets/logo.svg");
  if (QFileInfo::exists(embedded)) return embedded;
  const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("logo.svg"));
  return QFileInfo::exists(beside) ? beside : QString();
}

}  // namespace

OperationsPanel::Impl::Impl(OperationsPanel& panel, const GuiToolBridge& b, PathGetter p, PlanStore* s,
                            OverviewPanel* ov, const PlanRunUseCase& run, const GuiWriteGuard* g)
    : q(panel), bridge(b), path(std::move(p)), store(s), overview(ov), plan_run(run), guard(g), work(&panel) {
  // Without a store from the host the panel owns one. The `store` pointer is therefore set either
  // way, and own_store tells the destructor which case it was.
  if (!store) {
    own_store = std::make_unique<PlanStore>();
    store = own_store.get();
  }
}

OperationsPanel::OperationsPanel(const GuiToolBridge& bridge, PathGetter yaml_path_getter, PlanStore* store,
                                 OverviewPanel* overview, const PlanRunUseCase& plan_run, const GuiWriteGuard* guard,
                                 QWidget* parent)
    : QWidget(parent),
      d_(std::make_unique<Impl>(*this, bridge, std::move(yaml_path_getter), store, overview, plan_run, guard)) {
  setObjectName("operationsPanel");
  setAccessibleName(ui_t("operations.title"));
  d_->build_ui();
  // A new panel: takeout, no fields, no records.
  d_->apply_fields(Value::make_map(), Value::make_list());
  set_mode(QStringLiteral("takeout"));
  // Set last, when the section that a refresh works on has been built.
  d_->store->set_change_callback(plan_store_listener());
}

OperationsPanel::~OperationsPanel() {
  // Jobs off the GUI thread hold the bridge and the store: wait for them first.
  d_->work.wait_all();
  // A store from the host keeps its callback; that does nothing once the panel is gone, since it
  // checks a QPointer first.
  if (d_->own_store) d_->own_store->set_change_callback(nullptr);
  // The children (the plan section above all) use the store and the state
  // below: they go before it does.
  const QList<QWidget*> children = findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) delete child;
}

// The queued call returns to the store at once and runs the refresh later from the panel's event
// loop, even if the change came from another thread. The method is looked up by the name in the
// string, so renaming it means changing the string too.
std::function<void()> OperationsPanel::plan_store_listener() {
  QPointer<OperationsPanel> self = this;
  return [self] {
    if (self) QMetaObject::invokeMethod(self, "refresh_plan_store_view", Qt::QueuedConnection);
  };
}

// Runs after d_ is set, since widgets and handlers made here reach back into the panel. The order
// matters in places: the section must exist before its watermark, and the overlay comes last.
void OperationsPanel::Impl::build_ui() {
  auto* outer = new QVBoxLayout(&q);
  outer->setContentsMargins(0, 0, 0, 4);
  outer->setSpacing(6);

  // Mode row: the mode combo, then the feedback and the context statuses.
  auto* mode_row = new QHBoxLayout();
  mode_row->setContentsMargins(9, 0, 9, 0);
  w.mode_combo = new QComboBox(&q);
  w.mode_combo->setObjectName("operationsModeCombo");
  w.mode_combo->addItem(ui_t("overview.takeout"), QStringLiteral("takeout"));
  w.mode_combo->addItem(ui_t("operations.move"), QStringLiteral("move"));
  w.mode_combo->addItem(ui_t("operations.add"), QStringLiteral("add"));
  w.mode_combo->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  w.mode_combo->setAccessibleName(ui_t("operations.modeLabel"));
  mode_row->addWidget(w.mode_combo);
  auto* status_slot = new QVBoxLayout();
  status_slot->setContentsMargins(0, 0, 0, 0);
  status_slot->setSpacing(0);
  auto make_status = [&](const char* name) {
    auto* label = new QLabel(&q);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);  // messages carry record values
    label->setVisible(false);
    status_slot->addWidget(label);
    return label;
  };
  w.feedback = make_status("operationsPlanFeedback");
  w.takeout_status = make_status("operationsTakeoutContextStatus");
  w.move_status = make_status("operationsMoveContextStatus");
  w.takeout_status->setText(ui_t("operations.noPrefill"));
  w.move_status->setText(ui_t("operations.noPrefill"));
  mode_row->addLayout(status_slot, 1);
  outer->addLayout(mode_row);
  // Connected after the items are in: adding the first item changes the current index, which would
  // call set_mode() before the form stack exists.
  QObject::connect(w.mode_combo, &QComboBox::currentIndexChanged, &q, [this](int index) {
    q.set_mode(w.mode_combo->itemData(index).toString());
  });

  // The forms, one page per mode in the combo's order.
  w.stack = new QStackedWidget(&q);
  w.stack->setObjectName("operationsFormStack");
  w.stack->addWidget(build_takeout_page());
  w.stack->addWidget(build_move_page());
  w.stack->addWidget(build_add_page());
  outer->addWidget(w.stack, 2);

  section = new OperationsPlanSection(q, bridge, *store, plan_run, &q);
  outer->addWidget(section, 3);
  // The section reports a finished write through the host's emit_operation_completed,
  // at the moments that count; its own execution_finished is not forwarded again.

  watermark = new SvgWatermarkLabel(section, WATERMARK_OPACITY, WATERMARK_WIDTH_RATIO, WATERMARK_MIN_WIDTH,
                                    WATERMARK_MAX_WIDTH, WATERMARK_MARGIN, WATERMARK_MARGIN);
  watermark->setObjectName("operationsPlanWatermark");
  watermark->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  watermark->set_tint_color(QColor(qstr(resolve_theme_token("text-muted", std::nullopt, "#94a3b8"))));
  if (watermark->set_svg_path(logo_path())) {
    watermark->setVisible(true);
    watermark->lower();
  }
  // The section's resizes reach OperationsPanel::eventFilter, which keeps the watermark centred.
  section->installEventFilter(&q);

  // The result card lives in the plan section; this row keeps its place in the panel.
  result_row = new QWidget(&q);
  result_row->setObjectName("operationsResultRow");
  auto* result_layout = new QHBoxLayout(result_row);
  result_layout->setContentsMargins(9, 0, 9, 0);
  result_row->setVisible(false);
  outer->addWidget(result_row);

  overlay = new MigrationLockOverlay(&q);
}

// --- Modes ---------------------------------------------------------------------------

void OperationsPanel::set_mode(const QString& requested) {
  d_->apply_today_defaults();
  QString mode = requested;
  // Anything other than "move" or "add" falls back to takeout, including empty item data.
  if (mode != QLatin1String("move") && mode != QLatin1String("add")) mode = QStringLiteral("takeout");
  d_->mode = mode;
  // These numbers must match both the order of the combo items and the order in which build_ui()
  // adds the pages.
  const int index = mode == QLatin1String("takeout") ? 0 : mode == QLatin1String("move") ? 1 : 2;
  d_->w.stack->setCurrentIndex(index);
  if (mode != QLatin1String("takeout")) d_->w.takeout_status->setVisible(false);
  if (mode != QLatin1String("move")) d_->w.move_status->setVisible(false);
  // Without the block, setting the combo would call set_mode() a second time from inside this one.
  const bool blocked = d_->w.mode_combo->blockSignals(true);
  d_->w.mode_combo->setCurrentIndex(index);
  d_->w.mode_combo->blockSignals(blocked);
}

QString OperationsPanel::mode() const { return d_->mode; }

// --- Notices -------------------------------------------------------------------------

void OperationsPanel::Impl::publish(const PanelNotice& n) {
  // Each notice goes out twice: first as a short status message, then as a structured event. Empty
  // details become a null value, and a timestamp is added only if the built notice has none.
  emit q.status_message(n.text, n.timeout_ms, qstr(n.level));
  Value notice = build_system_notice(n.code, stdstr(n.text), n.level, n.source, n.timeout_ms,
                                     n.details.isEmpty() ? Value() : Value(stdstr(n.details)), n.data);
  if (!notice.contains("timestamp")) notice.set("timestamp", platform::local_timestamp_text());
  emit q.operation_event(notice);
}

void OperationsPanel::publish_notice(const PanelNotice& notice) { d_->publish(notice); }

void OperationsPanel::emit_external_operation_event(const Value& notice) {
  // Anything but a map is dropped. A map that cannot be coerced into a system notice is still sent
  // on as it came.
  if (!notice.is_map()) return;
  Value out = coerce_system_notice(notice).value_or(notice);
  if (!out.contains("timestamp") || out.get("timestamp").is_null())
    out.set("timestamp", platform::local_timestamp_text());
  const Value& text = out.get("text");
  // A notice without text skips the status message but is still emitted as an event. A missing
  // timeout becomes 2000 ms and a missing level "info".
  if (text.is_string() && !text.as_string().empty()) {
    auto timeout = to_int(out.get("timeout_ms"));
    emit status_message(qstr(text.as_string()), timeout ? static_cast<int>(*timeout) : 2000,
                        qstr(out.get("level").is_string() ? out.get("level").as_string() : "info"));
  }
  emit operation_event(out);
}

void OperationsPanel::show_status(const QString& text, int timeout_ms, const QString& level) {
  emit status_message(text, timeout_ms, level);
}

void OperationsPanel::set_plan_feedback(const QString& text) {
  QLabel* label = d_->w.feedback;
  // Clearing the feedback does not bring back the context statuses that showing it has hidden.
  if (text.isEmpty()) {
    label->clear();
    label->setToolTip(QString());
    label->setVisible(false);
    return;
  }
  label->setText(text);
  label->setToolTip(text);
  label->setVisible(true);
  d_->w.takeout_status->setVisible(false);
  d_->w.move_status->setVisible(false);
}

void OperationsPanel::emit_operation_completed(bool ok) { emit operation_completed(ok); }

// --- The write guard -------------------------------------------------------------------

bool OperationsPanel::allow_write(std::string_view action) {
  // The panel's own flag is checked first, and the guard is asked only when that flag is off.
  // Without a guard the flag alone decides. A refusal from either gives the user the same message.
  bool allowed = !d_->migration;
  if (allowed && d_->guard) allowed = d_->guard->allow(action);
  if (!allowed)
    emit status_message(ui_t(MIGRATION_WRITE_LOCKED_KEY), MIGRATION_WRITE_LOCKED_TIMEOUT_MS, QStringLiteral("warning"));
  return allowed;
}

// Also true when the guard is locked, whereas migration_mode_enabled() tells only what was set on
// this panel.
bool OperationsPanel::migration_mode() const { return d_->migration || (d_->guard && d_->guard->locked()); }
bool OperationsPanel::migration_mode_enabled() const { return d_->migration; }

void OperationsPanel::set_migration_mode_enabled(bool enabled) {
  if (enabled == d_->migration) return;
  d_->migration = enabled;
  d_->overlay->setVisible(enabled);
  // The overlay ignores the parent's resizes while hidden, so its size may be stale and is set
  // again now.
  if (enabled) d_->overlay->cover();
  // The overlay catches the mouse; disabling the widgets also keeps the keyboard out of them.
  d_->w.mode_combo->setEnabled(!enabled);
  d_->w.stack->setEnabled(!enabled);
  d_->section->set_migration_mode(enabled);
}

MigrationLockOverlay* OperationsPanel::migration_overlay() const { return d_->overlay; }

// --- Host data -------------------------------------------------------------------------

fs::path OperationsPanel::Impl::current_path() const {
  // Empty when there is no getter or it returns an empty path. If the path cannot be made
  // absolute, it is returned as given.
  if (!path) return {};
  fs::path p = path();
  if (p.empty()) return p;
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  return ec ? p : absolute;
}

fs::path OperationsPanel::dataset_path() const { return d_->current_path(); }
const std::map<std::int64_t, Value>& OperationsPanel::records_cache() const { return d_->records; }
const Value& OperationsPanel::effective_fields() const { return d_->fields; }
const Value& OperationsPanel::meta() const { return d_->meta; }
const Value& OperationsPanel::layout() const { return d_->layout_value; }

Value OperationsPanel::overview_grid_state() const {
  // The grid as the overview shows it: its shape, meta, layout and records.
  std::shared_ptr<const OverviewPanelLoadedData> loaded = d_->loaded;
  // The overview's current data comes first, then the last load. The local shared pointer keeps
  // that load alive while `view` points into it. Without records the result is null.
  const overview::OverviewData* view = d_->overview ? d_->overview->data() : nullptr;
  if (!view && loaded) view = &loaded->view;
  if (!view || !view->records) return Value();
  return build_grid_state_for_print(view->meta, view->layout, Value(*view->records), view->box_numbers);
}

// --- Meta and records ----------------------------------------------------------------

void OperationsPanel::apply_meta_update(const Value& meta_in, const Value& inventory_in) {
  Value meta = meta_in;
  Value inventory = inventory_in;
  if (!meta.is_map()) {
    meta = Value::make_map();
    // Starts as an empty list, so a missing or unreadable file leaves no records here, instead of
    // falling back to current_inventory() and the records loaded before.
    Value loaded_inventory = Value::make_list();
    const fs::path p = d_->current_path();
    std::error_code ec;
    if (!p.empty() && fs::is_regular_file(p, ec)) {
      try {
        ValuePtr doc = d_->bridge.store().load_yaml(p, READONLY);
        if (doc && doc->get("meta").is_map()) meta = doc->get("meta");
        if (doc && doc->get("inventory").is_list()) loaded_inventory = doc->get("inventory");
      } catch (const std::exception&) {
        // An unreadable file: the forms are built with no fields.
      }
    }
    // An inventory passed by the caller wins over the one in the file.
    if (!inventory.is_list()) inventory = std::move(loaded_inventory);
  }
  // Reached without a list only when the caller gave a meta map but no inventory; the records
  // already held are then used.
  if (!inventory.is_list()) inventory = d_->current_inventory();
  d_->apply_fields(meta, inventory);
}

Value OperationsPanel::Impl::current_inventory() const {
  // The last overview load comes first; `inventory` is the copy kept when the records came in as a
  // plain value.
  if (loaded && loaded->view.records) return Value(*loaded->view.records);
  return inventory;
}

bool OperationsPanel::Impl::big_file() const {
  const fs::path p = current_path();
  std::error_code ec;
  // No path counts as size 0, and a size that cannot be read counts as not big, so the records are
  // then copied on the GUI thread. A file exactly at the threshold is big.
  const std::uintmax_t size = p.empty() ? 0 : fs::file_size(p, ec);
  return !ec && size >= background_threshold;
}

// Takes over the meta and layout, works out the fields, rebuilds the rows if these differ, then
// refreshes ranges, preflight and the locked add item. `known_fields` saves working the fields out
// again from the inventory.
void OperationsPanel::Impl::apply_fields(const Value& new_meta, const Value& new_inventory, const Value* known_fields) {
  meta = new_meta.is_map() ? new_meta : Value::make_map();
  layout_value = meta.get("box_layout").is_map() ? meta.get("box_layout") : Value::make_map();
  const Value issue = unsupported_box_fields_issue(meta);
  if (!issue.is_null()) {
    fields = Value::make_list();
    // Forces the next supported load to build its rows anew, even if its fields equal the empty
    // list set here.
    rows_built = false;
    rebuild_add_rows();
    rebuild_context_rows(takeout_ctx);
    rebuild_context_rows(move_ctx);
    apply_ranges();
    // This path returns early, so it also has to clear the report and the lock and refresh the
    // plan view, which the normal path does further down.
    section->clear_preflight_report();
    clear_lock();
    section->refresh_plan_view();
    emit q.status_message(qstr(localize_error(str_or_empty(issue.get("error_code")), str_or_empty(issue.get("message")),
                                              issue.get("details"))),
                          5000, QStringLiteral("error"));
    return;
  }
  Value next;
  if (known_fields && known_fields->is_list()) {
    next = *known_fields;
  } else {
    try {
      // A failure here leaves the forms without fields; it does not stop the load.
      next = get_effective_fields(meta, Value(), new_inventory);
    } catch (const std::exception&) {
      next = Value::make_list();
    }
  }
  if (!next.is_list()) next = Value::make_list();
  // Every load comes through here; rows built for the same definitions are
  // kept, so what the user is typing into the add form survives a reload.
  const bool same_rows = rows_built && next == fields;
  fields = std::move(next);
  rows_built = true;
  if (!same_rows) {
    rebuild_add_rows();
    rebuild_context_rows(takeout_ctx);
    rebuild_context_rows(move_ctx);
  }
  // Runs for kept rows too, as the equal field definitions say nothing of the rest of the meta.
  refill_option_combos();
  apply_ranges();
  // Staged items were checked against the earlier meta, so they are checked again; with an empty
  // plan an old report has nothing left to describe.
  if (store->count() > 0) {
    section->rerun_preflight("meta_updated");
  } else {
    section->clear_preflight_report();
    section->refresh_plan_view();
  }
  // The rows were built anew: show the locked item again, or let it go.
  if (lock_signature) {
    const Value items = store->list_items();
    if (const Value* item = find_staged_add(items, *lock_signature)) {
      // A copy, so that the argument does not depend on the lock_source member during the call.
      const std::string source = lock_source;
      mirror_add_item(*item, source);
    } else {
      clear_lock();
    }
  }
}

void OperationsPanel::Impl::apply_ranges() {
  // Boxes from the layout's smallest to its largest number.
  std::vector<std::int64_t> boxes = get_box_numbers(layout_value);
  // Without any box numbers the range is 1 to 1. Boxes 3, 7 and 12 give 3 to 12; boxes 0 and 5
  // give 1 to 5. The upper end is clamped from `low`, so the range cannot turn round.
  int low = 1, high = 1;
  if (!boxes.empty()) {
    low = static_cast<int>(std::clamp<std::int64_t>(*std::min_element(boxes.begin(), boxes.end()), 1, 1000000));
    high = static_cast<int>(std::clamp<std::int64_t>(*std::max_element(boxes.begin(), boxes.end()), low, 1000000));
  }
  for (QSpinBox* spin : {w.add_box, w.takeout_box, w.move_box, w.move_to_box}) {
    // setRange() moves a value that falls outside the new range, which would emit valueChanged in
    // the middle of a load.
    const bool blocked = spin->blockSignals(true);
    spin->setRange(low, high);
    spin->blockSignals(blocked);
  }
  // The hidden record ids: up to the largest id the forms know.
  const std::int64_t largest = records.empty() ? 0 : records.rbegin()->first;
  // The map is sorted by id, so its last key is the largest. The clamp keeps a 64-bit id within
  // the int that a spin box holds; with no records the only value is 0.
  const int top = static_cast<int>(std::clamp<std::int64_t>(largest, 0, 2147483647));
  for (QSpinBox* spin : {w.takeout_record_id, w.move_record_id}) {
    const bool blocked = spin->blockSignals(true);
    spin->setRange(0, top);
    spin->blockSignals(blocked);
  }
}

void OperationsPanel::update_records_cache(std::shared_ptr<const OverviewPanelLoadedData> data) {
  if (!data) return;
  Impl& d = *d_;
  // The overview's load holds the meta, the effective fields and every
  // record: no second read of the file.
  Value meta = data->view.meta.is_map() ? data->view.meta : Value::make_map();
  // The view's own layout fills in when the meta has none, because apply_fields() reads the layout
  // from the meta.
  if (!meta.get("box_layout").is_map() && data->view.layout.is_map()) meta.set("box_layout", data->view.layout);
  d.apply_fields(meta, Value(), &data->view.effective_fields);
  d.loaded = data;
  // current_inventory() now answers from the load, so the separate copy is emptied.
  d.inventory = Value::make_list();
  // Numbers this load. Until records_applied reaches the same number, records_pending() reports
  // true.
  const std::uint64_t generation = ++d.records_generation;
  if (!d.big_file()) {
    d.records_applied = generation;
    d.set_records(data->view.records ? build_records_cache(*data->view.records, d.layout_value)
                                     : std::map<std::int64_t, Value>());
    return;
  }
  // Copying every record of a big file takes longer than a frame: the copy is
  // made off the GUI thread from the load, which nobody changes.
  struct Built {
    std::map<std::int64_t, Value> cache;
    RecordSlotIndex index;
  };
  // Shared by the job, which fills it, and the completion handler, which moves its content into
  // the panel.
  auto built = std::make_shared<Built>();
  // The job gets its own copy, as layout_value may be replaced on the GUI thread while the job
  // runs.
  const Value layout = d.layout_value;
  d.work.run(
      "operations_records",
      [data, built, layout] {
        if (data->view.records) built->cache = build_records_cache(*data->view.records, layout);
        built->index = build_record_slot_index(built->cache);
      },
      [this, built, generation] {
        // Freeing 50,000 records is as slow as copying them: never on this thread.
        auto dispose = std::make_shared<Built>();
        // If load 4 finishes after load 5 was asked for, records_generation is 5 and the result of
        // 4 is not applied. The number then stays pending until 5 is done.
        if (generation == d_->records_generation) {
          d_->records_applied = generation;
          // The old maps are moved out first; assigning over them would free their records right
          // here.
          dispose->cache = std::move(d_->records);
          dispose->index = std::move(d_->slot_index);
          d_->records = std::move(built->cache);
          d_->slot_index = std::move(built->index);
          d_->apply_records();
        } else {
          // A newer load has asked meanwhile: this one is dropped.
          dispose->cache = std::move(built->cache);
        }
        d_->work.run(
            "operations_records_free",
            [dispose] {
              // The records are released on the worker by clearing them there, whichever thread
              // drops the last pointer to the struct.
              dispose->cache.clear();
              dispose->index.clear();
            },
            {});
      });
}

void OperationsPanel::update_records_cache(const Value& records) {
  // Goes first because build_records_cache() below needs the layout_value that this call sets.
  apply_meta_update();
  d_->loaded.reset();
  // Raising both numbers together marks these records as current and makes a background copy still
  // under way count as outdated.
  d_->records_applied = ++d_->records_generation;
  d_->set_records(build_records_cache(records, d_->layout_value));
  // Rebuilt from the cache, so the list is in id order with one entry per id.
  Value inventory = Value::make_list();
  for (const auto& [id, record] : d_->records) inventory.push_back(record);
  d_->inventory = std::move(inventory);
}

void OperationsPanel::Impl::set_records(std::map<std::int64_t, Value> cache) {
  records = std::move(cache);
  // The index must match the new records before apply_records() starts the lookups.
  slot_index = build_record_slot_index(records);
  apply_records();
}

void OperationsPanel::Impl::apply_records() {
  // The ranges come before the lookups, so the id boxes already admit the new records' ids. Both
  // the direct and the background load end here.
  apply_ranges();
  takeout_lookup();
  move_lookup();
}

bool OperationsPanel::records_pending() const { return d_->records_applied != d_->records_generation; }

// --- The plan section ----------------------------------------------------------------

OperationsPlanSection* OperationsPanel::plan_section() const { return d_->section; }
PlanStore& OperationsPanel::plan_store() const { return *d_->store; }

void OperationsPanel::execute_plan() { d_->section->execute_plan(); }
void OperationsPanel::clear_plan() { d_->section->clear_plan(); }
void OperationsPanel::print_plan() { d_->section->print_plan(); }
void OperationsPanel::on_undo_last() { d_->section->on_undo_last(); }
void OperationsPanel::remove_selected_plan_items() { d_->section->remove_selected_plan_items(); }
std::size_t OperationsPanel::remove_plan_items_by_payload(const Value& descriptors) {
  return d_->section->remove_plan_items_by_payload(descriptors);
}
void OperationsPanel::on_export_inventory_csv() { d_->section->on_export_inventory_csv(this); }
bool OperationsPanel::has_running_task() const { return d_->section->execution_running(); }

void OperationsPanel::reset_for_dataset_switch() {
  // Stagings still waiting were meant for the dataset being left.
  d_->stage_queue.clear();
  // The records of the dataset being left must not answer for the next one's slots.
  d_->loaded.reset();
  // With the load gone as well, current_inventory() now yields an empty list. The meta and fields
  // are not reset here; they stay until the next apply_fields().
  d_->inventory = Value::make_list();
  // A background copy started for the old dataset carries a lower number and is dropped when it
  // finishes.
  d_->records_applied = ++d_->records_generation;
  d_->set_records({});
  d_->clear_lock();
  set_plan_feedback(QString());
  d_->section->reset_for_dataset_switch();
  // Sent last, so listeners find the panel already emptied.
  emit dataset_switch_reset();
}

void OperationsPanel::refresh_plan_store_view() {
  // The lock is checked before the section redraws, so a lock on an add that has left the store is
  // gone by then.
  d_->recheck_lock();
  d_->section->refresh_plan_store_view();
}

void OperationsPanel::Impl::recheck_lock() {
  // The lock holds a signature, not a pointer into the store, so the item is searched for again in
  // a fresh list. It may have been removed or replaced since.
  if (!lock_signature) return;
  const Value items = store->list_items();
  if (!find_staged_add(items, *lock_signature)) clear_lock();
}

void OperationsPanel::plan_view_refreshed() { d_->recheck_lock(); }

void OperationsPanel::plan_selection_changed(const Value* single_selected_add_item) {
  // A null pointer means that the selection is not a single add item. The lock is then cleared
  // with "plan" as its source, the same name the mirroring above uses.
  if (single_selected_add_item)
    d_->mirror_add_item(*single_selected_add_item, "plan");
  else
    d_->clear_lock("plan");
}

// lock_source counts only while a signature is set; without one the answer is empty whatever the
// member holds.
std::string OperationsPanel::staged_add_lock_source() const { return d_->lock_signature ? d_->lock_source : ""; }

// --- Widgets -------------------------------------------------------------------------

const OperationsPanel::Forms& OperationsPanel::forms() const { return d_->w; }
SvgWatermarkLabel* OperationsPanel::watermark() const { return d_->watermark; }

QWidget* OperationsPanel::add_field_widget(std::string_view key) const {
  for (const AddFieldInput& input : d_->add_inputs)
    if (input.key == key) return input.widget;
  // Null for a key that has no input in the add form; the caller has to check.
  return nullptr;
}

void OperationsPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // isHidden() reflects the overlay's own state. isVisible() would also be false while the panel
  // itself is not on screen, and the overlay would miss that resize.
  if (!d_->overlay->isHidden()) d_->overlay->cover();
}

bool OperationsPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == d_->section && event->type() == QEvent::Resize && !d_->watermark->isHidden()) {
    const QRect area = d_->section->rect();
    // The label works out its geometry for the area first; then only the centre is moved, so its
    // size stays. Lowering it keeps it behind the section's other children.
    d_->watermark->update_geometry_for(area);
    QRect r = d_->watermark->geometry();
    r.moveCenter(area.center());
    d_->watermark->setGeometry(r);
    d_->watermark->lower();
  }
  // The event is only observed, so the section still handles its own resize.
  return QWidget::eventFilter(watched, event);
}

}  // namespace tundrel
