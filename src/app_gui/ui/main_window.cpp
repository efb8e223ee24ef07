/*
 * Builds the window's widgets, wires the panels to each other and turns session events into screen
 * changes. init() fixes the order: widgets first, then the session's callbacks and the panel
 * signals, then the flows that call back into the window. User actions go out to the session's
 * controller and use cases, while dataset switches, migration mode and finished operations come in
 * as bus events whose handlers update the switcher, the grid and the migration marks. Panels get
 * the dataset path through a getter, so they follow a switch without being rebuilt. What the
 * session holds of the window is taken back in the destructor, because the session may live
 * longer.
 */
#include "app_gui/ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>

#include "app_gui/app_info.h"
#include "app_gui/gui_config.h"
#include "app_gui/i18n.h"
#include "app_gui/notice_text.h"
#include "app_gui/resources.h"
#include "app_gui/system_notice.h"
#include "app_gui/application/open_api/local_open_api_service.h"
#include "app_gui/application/open_api/main_thread_dispatcher.h"
#include "app_gui/ui/dialogs/audit_log_dialog.h"
#include "app_gui/ui/local_api_host.h"
#include "app_gui/ui/dialogs/data_root_dialog.h"
#include "app_gui/ui/dialogs/help_dialog.h"
#include "app_gui/ui/icons.h"
#include "app_gui/ui/manage_boxes_host.h"
#include "app_gui/ui/operations/operations_panel.h"
#include "app_gui/ui/operations/plan_section.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "app_gui/ui/placeholder_panels.h"
#include "app_gui/ui/startup_flow.h"
#include "app_gui/ui/ui_text.h"
#include "lib/paths/app_storage.h"
#include "lib/paths/inventory_paths.h"

namespace tundrel {

namespace fs = std::filesystem;

namespace {

// Anything that is not a string reads as empty, so a number stored under "language" leads to the
// default language instead of an error.
std::string config_text(const Value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

// Long enough to read a backup path.
constexpr int NOTICE_STATUS_MS = 5000;

// Tests and screenshot runs must not reach out to the release server.
bool release_check_suppressed() {
  // Unset and "0" both leave the check on; any other text, even "false", turns it off. The
  // screenshot directory suppresses the check as soon as it is not empty.
  const QString off = qEnvironmentVariable("TUNDREL_NO_UPDATE_CHECK");
  return (!off.isEmpty() && off != QLatin1String("0")) || !qEnvironmentVariable("TUNDREL_SCREENSHOT_DIR").isEmpty();
}

}  // namespace

MainWindow::MainWindow(AppSession& session, QWidget* parent)
    : QMainWindow(parent), session_(session), settings_("Quillard", "Brimvale") {
  init();
}

// own_session_ must stay declared before session_ in the class: members are initialised in
// declaration order, and the reference is bound to the object the pointer already owns. Swapping
// the two would dereference a pointer that does not exist yet.
MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      own_session_(AppSession::open_for_window()),
      session_(*own_session_),
      settings_("Quillard", "Brimvale") {
  init();
}

// Shared by both constructors and run once. Steps may use only what earlier ones made: the signal
// connections and the hosts need the panels, and the session's handlers need them too.
void MainWindow::init() {
  setObjectName("mainWindow");

  // The language has to be set before any widget is made, because the widgets below copy
  // translated text when they are built and nothing here translates them again.
  std::string language = config_text(session_.gui_config().get("language"));
  set_language(language.empty() ? DEFAULT_LANGUAGE : language);
  setWindowTitle(ui_t("app.title"));
  resize(1300, 900);
  migration_mode_ = false;

  setup_ui();
  // From this point the session can call into the window, so the panels its handlers touch must
  // already exist.
  observe_session();
  connect_signals();
  setup_shortcuts();
  restore_ui_settings();
  create_local_api();
  create_manage_boxes_host();
  create_startup_flow();

  // Hidden at first, like the badge in the top bar, to match migration_mode_ being false;
  // apply_migration_mode() changes both together.
  migration_indicator_ = new QLabel(ui_t("main.migrationModeStatus"), this);
  migration_indicator_->setObjectName("mainMigrationStatusIndicator");
  migration_indicator_->setVisible(false);
  statusBar()->addPermanentWidget(migration_indicator_);

  // Only one temporary message shows at a time, so a start-up problem found below replaces this
  // one.
  show_status(ui_t("app.ready"), 2000);
  overview_panel_->refresh();

  // The error code overload keeps is_regular_file() from throwing on an unreadable path; such a
  // path simply counts as not found.
  std::error_code ec;
  const fs::path current = session_.current_yaml_path();
  // A recorded start-up error wins over a missing file. Its timeout of 0 keeps the message until
  // another one replaces it, while the missing file notice goes after six seconds.
  if (!session_.startup_error().empty())
    show_status(ui_t("main.startupDatasetFailedStatus", vmap({{"error", session_.startup_error()}})), 0);
  else if (current.empty() || !fs::is_regular_file(current, ec))
    show_status(ui_t("main.fileNotFound", vmap({{"path", current.string()}})), 6000);
}

// This body runs while the child widgets still exist; Qt deletes them later, in the base class
// destructor. A callback registered with the session in this class needs its counterpart here, or
// the session could call into a destroyed window.
MainWindow::~MainWindow() {
  // The session outlives the window: it must not call into it afterwards.
  for (auto& unsubscribe : subscriptions_) unsubscribe();
  session_.set_warning_listener(nullptr);
  session_.set_notice_sink(nullptr);
  session_.plan_store().set_change_callback(nullptr);
  session_.write_guard().set_refused_handler(nullptr);
  // The session holds only a raw pointer to the host, so it is taken back before
  // manage_boxes_host_ frees the object.
  session_.set_manage_boxes_host(nullptr);
  // Request threads hold the controller, which holds the bridge and the host.
  if (local_api_service_) local_api_service_->stop();
}

void MainWindow::on_open_audit_log() {
  AuditLogDialog dialog(this, [this] { return session_.current_yaml_path(); }, session_.gui_bridge());
  // A rollback chosen there is staged like any other item (it replaces the plan).
  connect(&dialog, &AuditLogDialog::rollback_plan_staged, operations_panel_, &OperationsPanel::add_plan_items);
  // exec() returns only when the dialog closes, and the dialog lives on the stack, so the
  // connection above and the captured this cannot outlast the call.
  dialog.exec();
}

void MainWindow::create_startup_flow() {
  StartupFlowHost host;
  host.window = this;
  host.app_version = APP_VERSION;
  // The endpoints are read from the configuration once, here. The help dialog later takes them
  // from the flow, so both work with the same set.
  host.endpoints = update_endpoints_from_config(session_.gui_config());
  // The return type is spelled out because a plain lambda would deduce Value and return a copy,
  // and changes made through it would never reach the session's configuration.
  host.gui_config = [this]() -> Value& { return session_.gui_config(); };
  host.save_config = [this] { session_.save_config_or_warn(); };
  host.show_nonblocking_dialog = [this](QDialog* dialog) { show_nonblocking_dialog(dialog); };
  host.start_import = [this] { on_import_existing_data(); };
  startup_flow_ = new StartupFlow(std::move(host), this);
}

void MainWindow::on_open_help() {
  // The callbacks below hold a QPointer, which turns null if the flow is deleted, so a late call
  // is skipped instead of reaching a dead object.
  QPointer<StartupFlow> flow = startup_flow_;
  HelpDialog dialog(this, APP_VERSION, startup_flow_->endpoints(), resource_root(),
                    [flow](const std::string& version, const std::string& notes, const PlatformReleaseInfo& platform,
                           const std::string& source) {
                      if (flow) flow->start_automatic_update(version, notes, platform, source);
                    });
  dialog.set_statistics_consent(startup_flow_->endpoints().share_statistics, [this, flow](bool shared) {
    Value& config = gui_config();
    // Works on a copy of the whole section, so the other keys under update_service survive the
    // write. A missing or malformed section starts again as an empty map.
    Value section = config.get("update_service").is_map() ? config.get("update_service") : Value::make_map();
    section.set("share_statistics", shared);
    config.set("update_service", std::move(section));
    session_.save_config_or_warn();
    // The flow received its endpoints when it was created, so saving the configuration does not
    // tell it of the new choice.
    if (flow) flow->set_share_statistics(shared);
  });
  dialog.exec();
}

// The lambdas look the panels up when called and capture only this, so the host needs no knowledge
// of the window's class.
void MainWindow::create_manage_boxes_host() {
  WindowManageBoxesCallbacks callbacks;
  callbacks.current_yaml_path = [this] { return session_.current_yaml_path(); };
  callbacks.show_nonblocking_dialog = [this](QDialog* dialog) { show_nonblocking_dialog(dialog); };
  callbacks.show_status = [this](const QString& text, int timeout_ms) { show_status(text, timeout_ms); };
  callbacks.apply_meta_update = [this] { operations_panel_->apply_meta_update(); };
  callbacks.refresh_overview = [this] { overview_panel_->refresh(); };
  callbacks.on_operation_completed = [this](bool success) { on_operation_completed(success); };
  callbacks.emit_external_operation_event = [this](const Value& notice) {
    operations_panel_->emit_external_operation_event(notice);
  };
  manage_boxes_host_ = std::make_unique<WindowManageBoxesHost>(this, std::move(callbacks));
  // Ownership stays with the window; the destructor clears this pointer before the host goes.
  session_.set_manage_boxes_host(manage_boxes_host_.get());
}

void MainWindow::observe_session() {
  EventBus& bus = session_.event_bus();
  // Each subscribe() returns the function that undoes it. They are collected because the
  // destructor has to call every one.
  subscriptions_.push_back(bus.subscribe<DatasetSwitched>(
      [this](const DatasetSwitched& e) { on_dataset_switched(e); }, "main_window.dataset_switched"));
  subscriptions_.push_back(bus.subscribe<MigrationModeChanged>(
      [this](const MigrationModeChanged& e) { apply_migration_mode(e.enabled); }, "main_window.migration_mode"));
  subscriptions_.push_back(bus.subscribe<OperationExecuted>(
      [this](const OperationExecuted& e) { on_operation_completed(e.success); }, "main_window.operation_executed"));
  // Unlike the notice sink below, this touches the status bar directly in the caller's thread, so
  // warnings have to be raised on the window's thread.
  session_.set_warning_listener([this](const std::string& message) { show_status(qstr(message), 6000, "error"); });
  // What the core tells about its writes (a backup taken, a box nearly full)
  // may come from the plan worker: it reaches the status bar on this thread.
  session_.set_notice_sink([this](const Notice& notice) {
    // The notice is captured by value because the queued lambda runs after the sink has returned.
    // Passing this as the context makes Qt drop the pending call if the window is destroyed first.
    QMetaObject::invokeMethod(
        this, [this, notice] { show_status(qstr(notice_text(notice)), NOTICE_STATUS_MS); }, Qt::QueuedConnection);
  });
}

QString MainWindow::startup_error() const { return qstr(session_.startup_error()); }

void MainWindow::setup_ui() {
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(SPACE_2, 0, SPACE_2, SPACE_1);
  layout->setSpacing(SPACE_1);

  auto* top_bar = new QWidget(central);
  top_bar->setObjectName("mainTopBar");
  top_bar->setAttribute(Qt::WA_StyledBackground, true);
  auto* top = new QHBoxLayout(top_bar);
  top->setContentsMargins(0, SPACE_1, 0, SPACE_1);
  top->setSpacing(SPACE_1);

  auto* dataset_label = new QLabel(ui_t("main.datasetSwitch"), top_bar);
  dataset_label->setProperty("role", "mutedInline");
  top->addWidget(dataset_label);
  dataset_combo_ = new QComboBox(top_bar);
  dataset_combo_->setObjectName("mainDatasetCombo");
  dataset_combo_->setAccessibleName(dataset_label->text());
  dataset_label->setBuddy(dataset_combo_);
  dataset_combo_->setMinimumWidth(180);
  dataset_combo_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // activated fires only when the user picks a row, not when code sets the index, so refilling the
  // switcher cannot start a dataset switch.
  connect(dataset_combo_, &QComboBox::activated, this, &MainWindow::on_dataset_combo_activated);
  top->addWidget(dataset_combo_);
  top->addStretch(1);

  migration_badge_ = new QLabel(ui_t("main.migrationModeBadge"), top_bar);
  migration_badge_->setObjectName("mainMigrationModeBadge");
  migration_badge_->setVisible(false);
  top->addWidget(migration_badge_);

  struct TopBarButton {
    const char* key;
    const char* icon;
  };
  // The order is part of the wiring: the connections below pick buttons by index, from 0 for a new
  // dataset to 3 for the settings. An entry inserted in the middle shifts every action after it.
  const TopBarButton buttons[] = {
      {tr_key("main.new"), Icons::FILE_PLUS},
      {tr_key("main.auditLog"), Icons::FILE_TEXT},
      {tr_key("main.help"), Icons::HELP_CIRCLE},
      {tr_key("main.settings"), Icons::SETTINGS},
  };
  for (const TopBarButton& entry : buttons) {
    auto* button = new QToolButton(top_bar);
    button->setObjectName("mainToolbarIconBtn");
    button->setIcon(get_icon(entry.icon, 16));
    button->setIconSize(QSize(16, 16));
    button->setFixedSize(28, 28);
    button->setToolTip(ui_t(entry.key));
    button->setAccessibleName(ui_t(entry.key));
    button->setEnabled(false);
    top->addWidget(button);
    toolbar_buttons_.push_back(button);
  }
  for (QToolButton* button : toolbar_buttons_) button->setEnabled(true);
  // The lambda is needed because clicked carries a checked flag, which is false for these buttons.
  // Connected directly, it would arrive as update_window and the new dataset would not be switched
  // to.
  connect(toolbar_buttons_[0], &QToolButton::clicked, this, [this] { on_create_new_dataset(true); });
  connect(toolbar_buttons_[1], &QToolButton::clicked, this, &MainWindow::on_open_audit_log);
  connect(toolbar_buttons_[2], &QToolButton::clicked, this, &MainWindow::on_open_help);
  connect(toolbar_buttons_[3], &QToolButton::clicked, this, &MainWindow::on_open_settings);
  layout->addWidget(top_bar);
  refresh_dataset_combo(session_.current_yaml_path());

  splitter_ = new QSplitter(Qt::Horizontal, central);
  splitter_->setObjectName("mainSplitter");
  splitter_->setChildrenCollapsible(false);
  splitter_->setHandleWidth(LAYOUT_SPLITTER_HANDLE_WIDTH);
  // The path is passed as a getter rather than a value, so the panel sees the current dataset
  // after each switch.
  overview_panel_ = new OverviewPanel(
      session_.gui_bridge(), [this] { return session_.current_yaml_path(); }, &session_.write_guard(), splitter_);
  overview_panel_->setMinimumWidth(LAYOUT_OVERVIEW_MIN_WIDTH);
  // Takes the overview panel as an argument, so it has to be created after it.
  operations_panel_ = new OperationsPanel(
      session_.gui_bridge(), [this] { return session_.current_yaml_path(); }, &session_.plan_store(), overview_panel_,
      session_.plan_run_use_case(), &session_.write_guard(), splitter_);
  // Plans run on a worker thread, so the window stays live while they do.
  operations_panel_->plan_section()->set_worker_execution(true);
  operations_panel_->setMinimumWidth(LAYOUT_OPS_MIN_WIDTH);
  operations_panel_->setMaximumWidth(LAYOUT_OPS_MAX_WIDTH);
  ai_panel_ = new AIPanel(splitter_);
  ai_panel_->setMinimumWidth(LAYOUT_AI_MIN_WIDTH);
  ai_panel_->setMaximumWidth(LAYOUT_AI_MAX_WIDTH);
  splitter_->addWidget(overview_panel_);
  splitter_->addWidget(operations_panel_);
  splitter_->addWidget(ai_panel_);
  // The splitter keeps its children last-added first; assistive technology
  // walks them in that order, so put them back in the order they are seen.
  for (QWidget* pane : std::initializer_list<QWidget*>{overview_panel_, operations_panel_, ai_panel_}) pane->raise();
  QScreen* screen = QGuiApplication::primaryScreen();
  int available = screen ? screen->availableGeometry().width() : 1920;
  // The overview gets what the two default widths and a 40 pixel reserve leave; with no screen,
  // that is 1880 minus the two defaults. QSplitter spreads any difference from its real width by
  // these sizes, so they act as proportions.
  splitter_->setSizes({available - LAYOUT_OPS_DEFAULT_WIDTH - LAYOUT_AI_DEFAULT_WIDTH - 40, LAYOUT_OPS_DEFAULT_WIDTH,
                       LAYOUT_AI_DEFAULT_WIDTH});
  // Only the overview takes up extra width when the window grows; the other two panes have a
  // stretch of 0.
  splitter_->setStretchFactor(0, 1);
  splitter_->setStretchFactor(1, 0);
  splitter_->setStretchFactor(2, 0);
  layout->addWidget(splitter_, 1);
  setCentralWidget(central);

  statusBar()->setSizeGripEnabled(false);
  stats_bar_ = new QLabel(statusBar());
  stats_bar_->setObjectName("mainStatsBar");
  // The hover text comes from record values: never read as rich text.
  stats_bar_->setTextFormat(Qt::PlainText);
  // A permanent widget is not covered by showMessage(), so the counts stay visible beside
  // temporary messages.
  statusBar()->addPermanentWidget(stats_bar_);
}

void MainWindow::connect_signals() {
  // Completions are reported to the session with their source and do not refresh the grid here;
  // the refresh hangs on the OperationExecuted event set up in observe_session().
  connect(operations_panel_, &OperationsPanel::operation_completed, this,
          [this](bool ok) { report_operation_completed(ok, "plan_execute", "operations_panel"); });
  connect(operations_panel_, &OperationsPanel::operation_event, this,
          [this](const Value& event) { ai_panel_->on_operation_event(event); });
  connect(ai_panel_, &AIPanel::operation_completed, this,
          [this](bool ok) { report_operation_completed(ok, "ai_operation", "ai_panel"); });
  // The panel only asks for the mode. The badge and the lock on the operations panel change in
  // apply_migration_mode(), once the session announces the change.
  connect(ai_panel_, &AIPanel::migration_mode_changed, this,
          [this](bool enabled) { request_migration_mode(enabled, "ai_panel"); });
  connect(operations_panel_, &OperationsPanel::status_message, this, &MainWindow::show_status);
  connect(ai_panel_, &PlaceholderPanel::status_message, this, &MainWindow::show_status);
  // This signal has two arguments and show_status() takes three. Qt does not apply default
  // arguments to a member function pointer, so a lambda has to make the call.
  connect(overview_panel_, &OverviewPanel::status_message, this,
          [this](const QString& message, int timeout_ms) { show_status(message, timeout_ms); });
  connect(overview_panel_, &OverviewPanel::stats_changed, this, &MainWindow::update_stats_bar);
  connect(overview_panel_, &OverviewPanel::hover_stats_changed, this, &MainWindow::update_hover_stats);
  overview_panel_->set_summary_cards_visible(false);

  // The grid fills the forms and hands plan items to the operations panel.
  OperationsPanel* ops = operations_panel_;
  connect(overview_panel_, &OverviewPanel::operation_event, ops, &OperationsPanel::emit_external_operation_event);
  connect(overview_panel_, &OverviewPanel::request_prefill_background, ops, &OperationsPanel::set_prefill_background);
  connect(overview_panel_, &OverviewPanel::request_add_prefill, ops, &OperationsPanel::set_add_prefill);
  connect(overview_panel_, &OverviewPanel::request_add_prefill_background, ops,
          &OperationsPanel::set_add_prefill_background);
  connect(overview_panel_, &OverviewPanel::request_export_inventory_csv, ops,
          [ops] { ops->on_export_inventory_csv(); });
  // The loaded records are passed on as shared, read-only data, so both panels can hold the same
  // set without either changing it for the other.
  connect(overview_panel_, &OverviewPanel::data_loaded, ops,
          [ops](std::shared_ptr<const OverviewPanelLoadedData> data) { ops->update_records_cache(std::move(data)); });
  connect(overview_panel_, &OverviewPanel::plan_items_requested, ops,
          [ops](const Value& items) { ops->add_plan_items(items); });
  connect(overview_panel_, &OverviewPanel::plan_item_removal_requested, ops,
          &OperationsPanel::remove_plan_items_by_payload);

  // Plan changes may come from any thread; the grid redraws its markers on its own.
  QPointer<OverviewPanel> overview = overview_panel_;
  std::function<void()> operations_listener = ops->plan_store_listener();
  // The callback may run on a plan worker, so it does not touch the grid itself but queues the
  // redraw for the grid's own thread.
  session_.plan_store().set_change_callback([overview, operations_listener] {
    // The method is looked up by name at run time, so it must remain a slot or invokable. Renaming
    // it would still compile, but the markers would stop updating.
    if (overview) QMetaObject::invokeMethod(overview, "refresh_plan_store_view", Qt::QueuedConnection);
    operations_listener();
  });
  overview_panel_->set_plan_refresh_coalescing(true);
  overview_panel_->bind_plan_store(&session_.plan_store());

  // One message for every write the migration lock stops.
  session_.write_guard().set_refused_handler([this](std::string_view) {
    show_status(ui_t(MIGRATION_WRITE_LOCKED_KEY), MIGRATION_WRITE_LOCKED_TIMEOUT_MS, QStringLiteral("warning"));
  });
}

void MainWindow::setup_shortcuts() {
  auto* find = new QShortcut(QKeySequence(QStringLiteral("Ctrl+F")), this);
  find->setContext(Qt::WindowShortcut);
  connect(find, &QShortcut::activated, this, [this] {
    // Ctrl+F inside a text editor belongs to the editor.
    QWidget* focused = QApplication::focusWidget();
    if (qobject_cast<QLineEdit*>(focused) || qobject_cast<QTextEdit*>(focused) ||
        qobject_cast<QPlainTextEdit*>(focused))
      return;
    if (QLineEdit* filter = overview_panel_->keyword_filter()) {
      filter->setFocus(Qt::ShortcutFocusReason);
      // With the old filter selected, the next key typed replaces it.
      filter->selectAll();
    }
  });
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // A window gets a show event every time it is shown again, for instance after being hidden, so
  // the flag limits the checks to the first one.
  if (startup_checks_scheduled_) return;
  startup_checks_scheduled_ = true;
  // The short delay lets the window appear before any dialog does. With this as the context, the
  // timer does nothing if the window is gone by then.
  QTimer::singleShot(150, this, &MainWindow::run_startup_checks);
}

// Called after the first show, and again by choose_another_data_root() when the newly chosen root
// also fails, so the question returns until a dataset opens or the user closes it.
void MainWindow::run_startup_checks() {
  if (!release_check_suppressed()) startup_flow_->check_release_notice_once();
  if (session_.startup_error().empty()) return;
  // Created on the heap because show_nonblocking_dialog() returns at once and has the box delete
  // itself on closing.
  auto* box = new QMessageBox(this);
  box->setObjectName("startupDatasetFailedBox");
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(ui_t("main.startupDatasetFailedTitle"));
  box->setTextFormat(Qt::PlainText);  // the error holds paths and messages from files
  box->setText(ui_t("main.startupDatasetFailed", vmap({{"error", session_.startup_error()}})));
  QPushButton* choose = box->addButton(ui_t("main.chooseAnotherDataRoot"), QMessageBox::AcceptRole);
  box->addButton(ui_t("common.close"), QMessageBox::RejectRole);
  box->setDefaultButton(choose);
  connect(box, &QMessageBox::buttonClicked, this, [this, choose](QAbstractButton* clicked) {
    // The zero timer opens the directory chooser from the event loop, after the click has been
    // handled. Called directly, the chooser would run nested inside the box's own button signal.
    if (clicked == choose) QTimer::singleShot(0, this, &MainWindow::choose_another_data_root);
  });
  show_nonblocking_dialog(box);
}

void MainWindow::choose_another_data_root() {
  fs::path current = normalize_data_root(config_text(session_.gui_config().get("data_root")));
  const char* home = std::getenv("HOME");
  // Starts one level above the current root so that the root itself can be seen and picked:
  // /data/lab opens in /data. Without a root it starts in the home directory, or with an empty
  // path if HOME is unset.
  QString start = qstr(current.empty() ? std::string(home ? home : "") : current.parent_path().string());
  QString chosen = choose_data_root_directory(this, ui_t("main.dataRootChooseTitle"), start);
  fs::path target = normalize_data_root(stdstr(chosen));
  // An empty choice ends here, with the configuration and the dataset untouched.
  if (target.empty()) return;
  try {
    // This can fail in two ways: by throwing, which is reported at once and ends the method, or by
    // returning with startup_error() set, which is handled after the refresh.
    session_.open_other_data_root(target);
  } catch (const std::exception& e) {
    QMessageBox box(QMessageBox::Warning, ui_t("main.dataRootSetupTitle"),
                    ui_t("main.dataRootSetupFailed", vmap({{"error", std::string(e.what())}})), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);  // the message names paths
    box.exec();
    return;
  }
  // Refreshed even when the new root's dataset did not open, so that the switcher and the grid
  // follow the session and not the root left behind.
  refresh_dataset_combo(session_.current_yaml_path());
  overview_panel_->refresh();
  if (session_.startup_error().empty()) {
    show_status(ui_t("main.dataRootChanged", vmap({{"path", session_.gui_config().get("data_root").text()}})), 5000);
  } else {
    show_status(ui_t("main.startupDatasetFailedStatus", vmap({{"error", session_.startup_error()}})), 0);
    run_startup_checks();
  }
}

void MainWindow::refresh_dataset_combo(const fs::path& selected) {
  // Declared outside the try block so that a failed listing leaves it empty; the switcher is then
  // cleared and disabled instead of showing stale rows.
  DatasetComboItems items;
  try {
    items = build_dataset_combo_items(list_managed_datasets(session_.store().inventories_root()), selected);
  } catch (const std::exception& e) {
    std::cerr << "warning: cannot list datasets: " << e.what() << "\n";
  }
  // Clearing and refilling would emit index changes for rows nobody chose. The earlier blocking
  // state is kept and put back at the end, so a caller that had already blocked signals stays
  // blocked.
  const bool blocked = dataset_combo_->blockSignals(true);
  dataset_combo_->clear();
  // The row shows the name but carries the full path as its data; on_dataset_combo_activated() and
  // the tooltip read the path from there.
  for (const auto& [name, path] : items.items) dataset_combo_->addItem(qstr(name), qstr(path.string()));
  dataset_combo_->setEnabled(!items.items.empty());
  if (!items.items.empty()) {
    dataset_combo_->setCurrentIndex(items.current_index);
    dataset_combo_->setToolTip(dataset_combo_->currentData().toString());
  } else {
    dataset_combo_->setToolTip(QString());
  }
  dataset_combo_->blockSignals(blocked);
}

bool MainWindow::refuse_while_plan_runs(const char* reason_key) {
  // Without an operations panel no plan can be running, so the answer is false and no message
  // appears.
  if (!operations_panel_ || !operations_panel_->has_running_task()) return false;
  show_status(ui_t(reason_key), 5000, QStringLiteral("warning"));
  return true;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!handle_close_event()) {
    // A close event is accepted unless it is ignored explicitly, so returning alone would still
    // close the window.
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

void MainWindow::on_dataset_combo_activated(int index) {
  fs::path path = normalize_inventory_yaml_path(stdstr(dataset_combo_->itemData(index).toString()));
  if (path.empty()) return;
  if (refuse_while_plan_runs(tr_key("main.planRunningSwitchRefused"))) {
    // The switcher already shows the row the user picked, so a refused switch has to set it back
    // to the dataset that is really open.
    refresh_dataset_combo(session_.current_yaml_path());
    return;
  }
  try {
    fs::path now = session_.session_controller().switch_to(path, "manual_switch");
    // Selects the path the controller returns, not the one requested, so the switcher shows what
    // was actually opened.
    refresh_dataset_combo(now);
  } catch (const std::exception& e) {
    show_status(qstr(e.what()), 5000, "error");
    refresh_dataset_combo(session_.current_yaml_path());
  }
}

void MainWindow::on_dataset_switched(const DatasetSwitched& event) {
  // An event without a new path falls back to the session's current dataset, so the notice still
  // names one.
  fs::path target = event.new_path.empty() ? session_.current_yaml_path() : fs::path(event.new_path);
  // Comes before the overview's refresh because the reload feeds the operations panel's record
  // cache through data_loaded; the old dataset's state should be gone before the new records
  // arrive.
  operations_panel_->reset_for_dataset_switch();
  refresh_dataset_combo(session_.current_yaml_path());
  overview_panel_->refresh();
  // Empty paths are recorded as empty and skip normalize_path(). A switch with no earlier dataset
  // gives from_path "", and a missing reason counts as manual_switch.
  Value data = vmap({{"reason", event.reason.empty() ? std::string("manual_switch") : event.reason},
                     {"from_path", event.old_path.empty() ? std::string() : normalize_path(event.old_path).string()},
                     {"to_path", target.empty() ? std::string() : normalize_path(target).string()}});
  emit_system_notice("dataset.switch", t("settings.datasetSwitch") + " " + target.string(), "info", "main_window", 3000,
                     {}, data);
}

void MainWindow::show_status(const QString& message, int timeout_ms, const QString& level) {
  (void)level;  // only the operations panel sends one; it does not change the display
  statusBar()->showMessage(message, timeout_ms);
}

Value MainWindow::emit_system_notice(const std::string& code, const std::string& text, const std::string& level,
                                     const std::string& source, int timeout_ms, const std::string& details,
                                     const Value& data) {
  // An empty source becomes main_window and empty details become a null Value, so readers can tell
  // absent details from text.
  Value notice = build_system_notice(code, text, level, source.empty() ? std::string("main_window") : source,
                                     timeout_ms, details.empty() ? Value() : Value(details), data);
  operations_panel_->emit_external_operation_event(notice);
  return notice;
}

void MainWindow::update_stats_bar(const Value& stats) {
  // Anything but a map is ignored and the last counts stay on screen. Within a map, a count that
  // is missing or not a number shows as 0.
  if (!stats.is_map()) return;
  auto count = [&](const char* key) {
    const Value& v = stats.get(key);
    return v.is_number() ? qstr(v.text()) : QStringLiteral("0");
  };
  // The rate is taken as a percentage already and only rounded to one decimal: 37.46 shows as
  // 37.5%, and an unreadable rate as 0.0%.
  double rate = to_float(stats.get("rate")).value_or(0.0);
  QStringList parts = {
      ui_t("overview.totalRecords") + ": " + count("total"),
      ui_t("overview.occupied") + ": " + count("occupied"),
      ui_t("overview.empty") + ": " + count("empty"),
      ui_t("overview.occupancyRate") + ": " + QString::number(rate, 'f', 1) + "%",
  };
  // Kept as well as shown, so that update_hover_stats() can bring the counts back when the hover
  // text is empty.
  stats_text_ = parts.join(QStringLiteral("  |  "));
  stats_bar_->setText(stats_text_);
}

void MainWindow::update_hover_stats(const QString& text) { stats_bar_->setText(text.isEmpty() ? stats_text_ : text); }

void MainWindow::show_nonblocking_dialog(QDialog* dialog) {
  if (!dialog) return;
  // The dialog deletes itself on closing, so callers must pass one made with new and must not use
  // the pointer after it closes.
  dialog->setAttribute(Qt::WA_DeleteOnClose, true);
  dialog->setModal(false);
  open_dialogs_.emplace_back(dialog);
  connect(dialog, &QDialog::finished, this, [this, dialog] {
    // Also drops entries whose dialog was destroyed without emitting finished; their QPointer is
    // null by now. Without this, open_dialog_count() would keep counting them.
    open_dialogs_.erase(std::remove_if(open_dialogs_.begin(), open_dialogs_.end(),
                                       [dialog](const QPointer<QDialog>& d) { return d.isNull() || d == dialog; }),
                        open_dialogs_.end());
  });
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void MainWindow::on_operation_completed(bool success) {
  if (success) overview_panel_->refresh();
}

bool MainWindow::focus_main_window_for_external_api() {
  // Clears only the minimised bit, so a window that was maximised before comes back maximised.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
  // True means the request was made, not that focus was gained: the desktop may refuse
  // activateWindow() while another program is active.
  return true;
}

void MainWindow::report_operation_completed(bool success, const std::string& operation, const std::string& source) {
  session_.plan_execution_use_case().report_operation_completed(success, operation, source);
}

void MainWindow::request_migration_mode(bool enabled, const std::string& reason) {
  session_.migration_mode_use_case().set_mode(enabled, reason);
}

void MainWindow::apply_migration_mode(bool enabled) {
  // A repeated event for the same mode stops here, so the operations panel is told only of real
  // changes.
  if (enabled == migration_mode_) return;
  migration_mode_ = enabled;
  migration_badge_->setVisible(enabled);
  migration_indicator_->setVisible(enabled);
  operations_panel_->set_migration_mode_enabled(enabled);
}

}  // namespace tundrel
