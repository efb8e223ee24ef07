// The window's flows behind its toolbar and its settings dialog: new, rename
// and delete a dataset, apply the settings (with one restart question), box
// management, and restoring and saving the window's state.
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <iostream>

#include "app_gui/ai_provider_catalog.h"
#include "app_gui/application/settings_use_cases.h"
#include "app_gui/gui_config.h"
#include "app_gui/system_notice.h"
#include "app_gui/ui/dialogs/custom_fields_dialog.h"
#include "app_gui/ui/dialogs/message_boxes.h"
#include "app_gui/ui/dialogs/new_dataset_dialog.h"
#include "app_gui/ui/dialogs/settings_dialog.h"
#include "app_gui/ui/main_window.h"
#include "app_gui/ui/operations/operations_panel.h"
#include "app_gui/ui/operations/plan_section.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "app_gui/application/open_api/local_api_settings.h"
#include "app_gui/application/open_api/local_api_skill_template.h"
#include "app_gui/resources.h"
#include "app_gui/application/open_api/local_open_api_controller.h"
#include "app_gui/application/open_api/local_open_api_service.h"
#include "app_gui/application/open_api/main_thread_dispatcher.h"
#include "app_gui/ui/local_api_host.h"
#include "app_gui/ui/ui_text.h"
#include "app_gui/ui_scale.h"
#include "lib/base/helpers.h"
#include "lib/paths/app_storage.h"
#include "lib/paths/inventory_paths.h"

namespace tundrel {

namespace fs = std::filesystem;

namespace {

// Stored as the step limit when the submitted one is missing, unreadable or not above zero: 0 and
// -5 both become 120, while 1 stays 1.
constexpr std::int64_t kDefaultMaxSteps = 120;

// The error_code overloads keep this from throwing, so it can also run inside a catch block. A
// missing path, a plain file or a folder with anything in it is left alone and gives false.
bool remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec) && fs::is_empty(dir, ec)) return fs::remove(dir, ec);
  return false;
}

// Only a value that is not a string gets the fallback. An empty string is still a string and comes
// back empty, so callers that need text must test for that themselves.
std::string text_or(const Value& v, std::string_view fallback) {
  return v.is_string() ? std::string(v.as_string()) : std::string(fallback);
}

}  // namespace

// Asks for the layout, then the name, then the custom fields, and writes the dataset only after
// all three are accepted. Cancelling any step, or choosing the import instead, gives nullopt. With
// update_window false the dataset is created but the window stays on the one it shows.
std::optional<fs::path> MainWindow::on_create_new_dataset(bool update_window) {
  NewDatasetDialog layout_dialog(this);
  const int chosen = layout_dialog.exec();
  if (chosen == NewDatasetDialog::RESULT_IMPORT_EXISTING) {
    on_import_existing_data(this);
    return std::nullopt;
  }
  if (chosen != QDialog::Accepted) return std::nullopt;
  const Value layout = layout_dialog.get_layout();

  bool ok = false;
  const QString typed = QInputDialog::getText(this, ui_t("main.new"), ui_t("main.newDatasetNamePrompt"),
                                              QLineEdit::Normal, qstr(sanitize_dataset_name("", "inventory")), &ok);
  if (!ok) return std::nullopt;
  fs::path path;
  try {
    path = create_managed_dataset_yaml_path(sanitize_dataset_name(stdstr(typed), "inventory"),
                                            session_.store().inventories_root());
  } catch (const std::exception& e) {
    show_status(qstr(e.what()), 5000, QStringLiteral("error"));
    return std::nullopt;
  }

  CustomFieldsDialog fields_dialog(this, Value::make_list());
  if (fields_dialog.exec() != QDialog::Accepted) {
    // Nothing was written: leave no empty dataset folder behind.
    remove_if_empty(path.parent_path());
    return std::nullopt;
  }
  // The editor marks each row with the key it was opened with; a new dataset has no renames.
  Value fields = fields_dialog.get_custom_fields();
  if (fields.is_list())
    for (Value& field : fields.as_list())
      if (field.is_map()) field.erase("_original_key");
  // The path returned by create_dataset replaces the proposed one. If the call throws, the
  // assignment has not happened, so path still names the proposed file and the cleanup looks at
  // the right folder.
  try {
    path = dataset_lifecycle().create_dataset(path, layout, fields,
                                              stdstr(fields_dialog.get_display_key()),
                                              stdstr(fields_dialog.get_color_key()));
  } catch (const std::exception& e) {
    remove_if_empty(path.parent_path());
    show_status(qstr(e.what()), 5000, QStringLiteral("error"));
    return std::nullopt;
  }
  if (!update_window) return path;
  // The dataset already exists at this point, so a refusal skips only the switch and still returns
  // its path. A returned path therefore does not prove that the window shows the new dataset.
  if (refuse_while_plan_runs(tr_key("main.planRunningSwitchRefused"))) return path;
  try {
    session_controller().switch_to(path, "new_dataset");
  } catch (const std::exception& e) {
    show_status(qstr(e.what()), 5000, QStringLiteral("error"));
    return std::nullopt;
  }
  refresh_dataset_combo(current_yaml_path());
  show_status(ui_t("main.fileCreated", vmap({{"path", current_yaml_path().string()}})), 4000);
  return path;
}

// Refusals and failures are thrown, not shown, so the caller has to report them. An empty current
// means the open dataset. The files are renamed first and the window then switches to the
// resulting path, even when the renamed dataset was not the open one.
fs::path MainWindow::on_rename_dataset(const fs::path& current, const std::string& new_name) {
  // Both checks come before the first change on disk, so a locked session or a running plan leaves
  // the dataset and the window as they were.
  if (session_.write_guard().locked()) throw std::runtime_error(t(MIGRATION_WRITE_LOCKED_KEY));
  if (operations_panel_ && operations_panel_->has_running_task()) throw std::runtime_error(t("main.planRunningSwitchRefused"));
  const fs::path source = current.empty() ? current_yaml_path() : current;
  const DatasetLifecycleResult result = dataset_lifecycle().rename_dataset(source, new_name);
  const fs::path switched = session_controller().switch_to(result.target_path, "dataset_rename");
  refresh_dataset_combo(current_yaml_path());
  // An audit error does not undo anything: the rename is done and the window has switched. It only
  // turns the success message into a warning that stays 6 seconds instead of 4.
  if (result.audit_error)
    show_status(ui_t("settings.renameDatasetSuccessWithAuditWarning",
                     vmap({{"path", switched.string()}, {"error", *result.audit_error}})),
                6000, QStringLiteral("warning"));
  else
    show_status(ui_t("settings.renameDatasetSuccess", vmap({{"path", switched.string()}})), 4000);
  return switched;
}

// Follows the same order as on_rename_dataset: checks, change on disk, switch, combo box, message.
// The result carries two paths: target_path is the dataset to open next, deleted_yaml_path the one
// that is gone. The messages name the deleted one, while the return value is the one now open.
fs::path MainWindow::on_delete_dataset(const fs::path& current) {
  if (session_.write_guard().locked()) throw std::runtime_error(t(MIGRATION_WRITE_LOCKED_KEY));
  if (operations_panel_ && operations_panel_->has_running_task()) throw std::runtime_error(t("main.planRunningSwitchRefused"));
  const fs::path target = current.empty() ? current_yaml_path() : current;
  const DatasetDeleteResult result = dataset_lifecycle().delete_dataset(target);
  const fs::path switched = session_controller().switch_to(result.target_path, "dataset_delete");
  refresh_dataset_combo(current_yaml_path());
  if (result.audit_error)
    show_status(ui_t("settings.deleteDatasetSuccessWithAuditWarning",
                     vmap({{"path", result.deleted_yaml_path.string()}, {"error", *result.audit_error}})),
                6000, QStringLiteral("warning"));
  else
    show_status(ui_t("settings.deleteDatasetSuccess", vmap({{"path", result.deleted_yaml_path.string()}})), 4000);
  return switched;
}

// The write guard is asked before the flow is looked up, so a refusal ends here. Without a flow
// the call does nothing.
void MainWindow::on_manage_boxes(const fs::path& path) {
  if (!session_.write_guard().allow("manage_boxes")) return;
  ManageBoxesFlow* flow = session_.manage_boxes_flow();
  if (!flow) return;
  flow->manage_boxes(path);
}

// The returned text is always empty, so a caller gets no path to open.
std::string MainWindow::on_import_existing_data(QWidget* parent) {
  // The import of spreadsheets is not in the window yet; say so rather than do nothing.
  show_info_message(parent ? parent : this, ui_t("main.importExistingDataTitle"), ui_t("main.importUnavailable"));
  return "";
}

// Throws while a plan runs, before the switch is tried. The same text goes to the status bar and
// into a system notice, which also carries the path as data for its readers.
fs::path MainWindow::handle_ai_imported_dataset(const fs::path& path) {
  if (operations_panel_->has_running_task()) throw std::runtime_error(t("main.planRunningSwitchRefused"));
  const fs::path switched = session_controller().switch_to(path, "import_success");
  refresh_dataset_combo(current_yaml_path());
  const std::string text = t("main.importOpened", vmap({{"path", switched.string()}}));
  show_status(qstr(text), 4000, QStringLiteral("success"));
  emit_system_notice("import.journey.opened", text, "success", "import_journey", 4000, {},
                     vmap({{"yaml_path", switched.string()}}));
  return switched;
}

// Fills the dialog from the configuration, runs it modally and applies the result only when it is
// accepted. What the callbacks do takes effect as soon as they are called, so cancelling the
// dialog does not undo a dataset created, renamed or deleted through them.
void MainWindow::on_open_settings() {
  const Value& config = gui_config();
  Value values = Value::make_map();
  values.set("data_root", config.get("data_root"));
  values.set("yaml_path", current_yaml_path().string());
  values.set("api_keys", config.get("api_keys").is_map() ? config.get("api_keys") : Value::make_map());
  values.set("ai", config.get("ai").is_map() ? config.get("ai") : Value::make_map());
  values.set("open_api", config.get("open_api").is_map() ? config.get("open_api") : Value::make_map());
  values.set("language", text_or(config.get("language"), "en"));
  values.set("theme", text_or(config.get("theme"), "dark"));
  // Only a null is replaced here. Other values go to the dialog unconverted, and
  // apply_settings_submission does the conversion to a number.
  values.set("ui_scale", config.get("ui_scale").is_null() ? Value(1.0) : config.get("ui_scale"));

  SettingsDialogCallbacks callbacks;
  callbacks.on_create_new_dataset = [this](bool update_window) -> std::optional<std::string> {
    const auto path = on_create_new_dataset(update_window);
    if (!path) return std::nullopt;
    return path->string();
  };
  callbacks.on_rename_dataset = [this](const std::string& current, const std::string& name) {
    return on_rename_dataset(current, name).string();
  };
  callbacks.on_delete_dataset = [this](const std::string& current) { return on_delete_dataset(current).string(); };
  callbacks.on_manage_boxes = [this](const std::string& path) { on_manage_boxes(path); };
  // Refreshes the panes after a change made to a dataset's file. An empty path stands for the open
  // dataset, and a meta that is not a map is passed on as an empty value.
  callbacks.on_data_changed = [this](const std::string& yaml_path, const Value& meta) {
    const fs::path given = yaml_path.empty() ? current_yaml_path() : normalize_inventory_yaml_path(yaml_path);
    const fs::path current = current_yaml_path();
    // Both sides are made absolute first, so a relative and a full path to one file count as
    // equal. A change to another dataset is ignored because the panes do not show it. If either
    // path is empty there is nothing to compare and the refresh goes ahead.
    if (!given.empty() && !current.empty() && !paths_equal(fs::absolute(given), fs::absolute(current))) return;
    operations_panel_->apply_meta_update(meta.is_map() ? meta : Value());
    overview_panel_->refresh();
    // The test is for the key, not for its content: removing the last custom field still sends the
    // event, with a count of 0.
    if (meta.is_map() && meta.contains("custom_fields")) {
      operations_panel_->emit_external_operation_event(build_system_notice(
          "settings.custom_fields.updated", t("operations.contextSuccess", vmap({{"context", t("main.customFieldsTitle")}})),
          "success", "settings_dialog", 3000, Value(),
          vmap({{"yaml_path", current.string()},
                {"custom_field_count", static_cast<std::int64_t>(meta.get("custom_fields").size())}})));
    }
  };
  callbacks.on_import_existing_data = [this](QWidget* parent) { return on_import_existing_data(parent); };
  callbacks.on_export_inventory_csv = [this](QWidget* parent, const std::string& path) {
    // An empty path becomes nullopt rather than an empty file path, which leaves the choice of
    // dataset to the plan section.
    operations_panel_->plan_section()->on_export_inventory_csv(
        parent, path.empty() ? std::nullopt : std::optional<fs::path>(normalize_inventory_yaml_path(path)));
  };

  SettingsDialogOptions options;
  options.write_guard = &session_.write_guard();
  // The skill template with the route reference and this computer's port and token filled in.
  options.skill_template = [this](const std::string& language) {
    auto read = [](const std::string& code) {
      return read_resource_text("assets/local_api_skill_template." + code + ".md").value_or(std::string());
    };
    // Tries the requested language first, then English, and returns empty text when neither
    // resource gives any. The rendering below still receives the requested language, even when the
    // English text is used.
    std::string text = read(language);
    if (text.empty()) text = read("en");
    if (text.empty()) return text;
    // Rendering comes before the replacements, so that they also reach the text it inserts.
    text = render_local_api_skill_template(text, language);
    const Value api = current_local_open_api_config();
    const std::string token = api.get("token").text();
    const std::string port = api.get("port").text();
    // Without a token the placeholder stays in the text, instead of leaving a gap where the token
    // belongs.
    if (!token.empty()) text = replace_all_text(std::move(text), "<token>", token);
    // The template's fixed port gives way to the configured one: with 40000 configured, each
    // loopback address written with the template's port ends in 40000.
    text = replace_all_text(std::move(text), "127.0.0.1:37666", "127.0.0.1:" + port);
    return text;
  };
  SettingsDialog dialog(this, values, session_.store(), std::move(callbacks), std::move(options));
  if (dialog.exec() != QDialog::Accepted) return;

  const Value submission = dialog.get_values();
  const fs::path wanted = normalize_inventory_yaml_path(text_or(submission.get("yaml_path"), ""));
  // An empty path or the one already open needs no switch, and the settings are applied directly.
  if (!wanted.empty() && !paths_equal(wanted, current_yaml_path())) {
    // The switch is tried before any setting is stored. A refusal here therefore drops the whole
    // submission, just as a failed switch does below.
    if (refuse_while_plan_runs(tr_key("main.planRunningSwitchRefused"))) return;
    try {
      session_controller().switch_to(wanted, "manual_switch");
    } catch (const std::exception& e) {
      // Nothing of the submission is applied when its dataset cannot be opened.
      show_status(qstr(e.what()), 5000, QStringLiteral("error"));
      return;
    }
  }
  // The order matters. The first call puts the new values into the configuration, the second
  // starts or stops the local API from them, and finish_settings saves them. The restart question
  // comes last, when everything it may restart with is stored.
  const std::vector<std::string> reasons = apply_settings_submission(submission);
  apply_local_open_api_settings(true);
  finish_settings();
  refresh_dataset_combo(current_yaml_path());
  if (!reasons.empty()) ask_restart(reasons);
}

// Changes the configuration in memory only; the caller must save it. Returns the message keys of
// the changes that need a restart, which are language, theme and scale. If only the AI or local
// API settings changed, the list is empty.
std::vector<std::string> MainWindow::apply_settings_submission(const Value& submission) {
  Value& config = gui_config();
  std::vector<std::string> reasons;
  // The stored keys are replaced as a whole, not merged. A submission without a map here leaves an
  // empty one.
  config.set("api_keys", submission.get("api_keys").is_map() ? submission.get("api_keys") : Value::make_map());
  const std::string language = text_or(submission.get("language"), "en");
  // Both sides use the same fallback, so a configuration without a language counts as "en".
  // Submitting "en" then stores nothing and asks for no restart. The theme below works the same
  // way with "dark".
  if (language != text_or(config.get("language"), "en")) {
    config.set("language", language);
    reasons.emplace_back("main.languageChangedRestart");
  }
  const std::string theme = text_or(submission.get("theme"), "dark");
  if (theme != text_or(config.get("theme"), "dark")) {
    config.set("theme", theme);
    reasons.emplace_back("main.themeChangedRestart");
  }
  // Both scales become numbers before they are compared, and a missing or unreadable one counts as
  // 1.0. With nothing stored, submitting 1.0 changes nothing, while 1.25 is stored and adds a
  // restart reason.
  const double scale = to_float(submission.get("ui_scale")).value_or(1.0);
  const double stored_scale = to_float(config.get("ui_scale")).value_or(1.0);
  if (scale != stored_scale) {
    config.set("ui_scale", scale);
    reasons.emplace_back("main.scaleChangedRestart");
  }
  // The provider is normalized first because the default model for an empty model field is looked
  // up by it.
  const std::string provider = normalize_ai_provider(text_or(submission.get("ai_provider"), ""));
  std::string model = text_or(submission.get("ai_model"), "");
  if (model.empty()) model = default_ai_model(provider);
  Value ai = Value::make_map();
  ai.set("provider", provider);
  ai.set("model", model);
  const auto steps = to_int(submission.get("ai_max_steps"));
  ai.set("max_steps", steps && *steps > 0 ? *steps : kDefaultMaxSteps);
  // Only a real boolean is accepted; anything else, including a missing value, turns thinking on.
  ai.set("thinking_enabled", submission.get("ai_thinking_enabled").is_bool() ? submission.get("ai_thinking_enabled")
                                                                             : Value(true));
  ai.set("custom_prompt", text_or(submission.get("ai_custom_prompt"), ""));
  // The new map replaces the old section, so a key that is not set above does not survive. The
  // open_api section below is rebuilt in the same way.
  config.set("ai", std::move(ai));
  Value open_api = Value::make_map();
  open_api.set("enabled", truthy(submission.get("open_api_enabled")));
  // An unreadable port is stored as 0. handle_close_event later replaces a port that is not above
  // zero with the default from settings_local_api_port.
  open_api.set("port", to_int(submission.get("open_api_port")).value_or(0));
  // The dialog never changes the token.
  open_api.set("token", trimmed_scalar_text(config.get("open_api").get("token")));
  config.set("open_api", std::move(open_api));
  return reasons;
}

// Brings the panes up to date with the open dataset and then saves the configuration, including
// what apply_settings_submission left in memory.
void MainWindow::finish_settings() {
  refresh_dataset_combo(current_yaml_path());
  overview_panel_->refresh();
  operations_panel_->apply_meta_update();
  const fs::path current = current_yaml_path();
  std::error_code ec;
  // A missing file only causes a warning; its path is still stored below. The error_code keeps an
  // unreadable location from throwing.
  if (!current.empty() && !fs::exists(current, ec))
    show_status(ui_t("main.fileNotFound", vmap({{"path", current.string()}})), 6000, QStringLiteral("warning"));
  gui_config().set("yaml_path", current.string());
  session_.save_config_or_warn();
}

// Returns the user's choice, not the outcome: restart_application can still refuse because a plan
// is running, and the result is true all the same.
bool MainWindow::ask_restart(const std::vector<std::string>& reason_keys) {
  if (reason_keys.empty()) return false;
  // One question for every change that needs a restart.
  QStringList lines;
  // Each reason gives one line, so a changed language and a changed scale make one box with two
  // lines.
  for (const std::string& key : reason_keys) lines << ui_t(key);
  MessageBoxContent content;
  content.title = ui_t("common.info");
  content.text = lines.join(QLatin1Char('\n'));
  content.icon = QMessageBox::Information;
  QMessageBox* box = create_message_box(this, content);
  box->setObjectName("restartQuestionBox");
  QPushButton* now = box->addButton(ui_t("main.restartNow"), QMessageBox::AcceptRole);
  QPushButton* later = box->addButton(ui_t("main.restartLater"), QMessageBox::RejectRole);
  // Later is the default, so pressing Enter by habit does not restart the program.
  box->setDefaultButton(later);
  box->exec();
  const bool restart = box->clickedButton() == now;
  // The clicked button is read before this, since the buttons belong to the box and go with it.
  box->deleteLater();
  if (restart) restart_application();
  return restart;
}

// Frees what the next process needs, saves the configuration, and then only schedules the launch
// and the quit. Control returns to the caller first, so the open calls can finish before the event
// loop runs either timer.
void MainWindow::restart_application() {
  if (refuse_while_plan_runs(tr_key("main.planRunningRestartRefused"))) return;
  // The next process takes the port.
  if (local_api_service_) local_api_service_->stop();
  session_.save_config_or_warn();
  const double scale = to_float(gui_config().get("ui_scale")).value_or(1.0);
  // The scale reaches the new process through its environment, computed from the configuration
  // that was just saved.
  const Environment env = build_qt_scale_environment(scale);
  // Must come before the launch, or the new process could find the lock still held by this one.
  if (release_instance_lock_) release_instance_lock_();
  const QString program = QCoreApplication::applicationFilePath();
  // The first argument is the program itself, which is passed separately. Without mid(1) the new
  // process would receive its own path as an extra argument.
  const QStringList arguments = QCoreApplication::arguments().mid(1);
  // A launcher set on the window takes the place of the real process start. It is copied, so the
  // timer below does not read the member later.
  RestartLauncher launch = restart_launcher_;
  if (!launch) {
    launch = [](const QString& program, const QStringList& arguments, const std::map<std::string, std::string>& env) {
      QProcess process;
      process.setProgram(program);
      process.setArguments(arguments);
      // Starts from this process's environment and overrides only the names in env, so the new
      // process inherits the rest.
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      for (const auto& [name, value] : env) environment.insert(qstr(name), qstr(value));
      process.setProcessEnvironment(environment);
      // Detached, so the new process keeps running after this one quits and after the local
      // QProcess is destroyed.
      return process.startDetached();
    };
  }
  // Everything is captured by value because the locals are gone when the timer fires. With the
  // window as context, the launch is dropped if the window is destroyed first.
  QTimer::singleShot(100, this, [launch, program, arguments, env] {
    if (!launch(program, arguments, env)) std::cerr << "warning: the program could not be started again\n";
  });
  // Fires 50 ms after the launch. It is bound to the application rather than to the window, so it
  // does not depend on the window still existing.
  QTimer::singleShot(150, qApp, [] { QApplication::quit(); });
}

// Reads the geometry that handle_close_event stored. Before the first such save the value is
// empty, and the window keeps the size it was given.
void MainWindow::restore_ui_settings() {
  const QByteArray geometry = settings_.value(QStringLiteral("ui/geometry")).toByteArray();
  if (!geometry.isEmpty()) restoreGeometry(geometry);
}

// Returns false when the window must stay open. Otherwise it stores the geometry and the
// configuration, stops the local API and returns true.
bool MainWindow::handle_close_event() {
  // Leaving now would abandon the run half-way through its writes.
  if (refuse_while_plan_runs(tr_key("main.planRunningCloseRefused"))) return false;
  settings_.setValue(QStringLiteral("ui/geometry"), saveGeometry());
  // Writes the settings out now instead of leaving it to the event loop, which may not run again
  // while the program closes.
  settings_.sync();
  Value& config = gui_config();
  config.set("yaml_path", current_yaml_path().string());
  Value open_api = config.get("open_api").is_map() ? config.get("open_api") : Value::make_map();
  const auto port = to_int(open_api.get("port"));
  open_api.set("enabled", truthy(open_api.get("enabled")));
  // A missing port, or the 0 that apply_settings_submission stores for an unreadable one, is
  // replaced here, so the saved port is not 0 just because the field could not be read.
  open_api.set("port", port && *port > 0 ? *port : settings_local_api_port(Value()));
  open_api.set("token", trimmed_scalar_text(open_api.get("token")));
  config.set("open_api", std::move(open_api));
  session_.save_config_or_warn();
  if (local_api_service_) local_api_service_->stop();
  return true;
}

// Builds the local API from the inside out: dispatcher, host, controller, service. The callbacks
// capture the window, so it must outlive the host that holds them.
void MainWindow::create_local_api() {
  local_api_dispatcher_ = std::make_unique<MainThreadDispatcher>();
  WindowLocalApiCallbacks callbacks;
  callbacks.current_yaml_path = [this] { return current_yaml_path(); };
  callbacks.switch_dataset = [this](const fs::path& path, const std::string& reason) {
    // A run half-way through its writes keeps its dataset.
    if (operations_panel_->has_running_task())
      throw std::runtime_error(t("main.planRunningSwitchRefused"));
    const fs::path switched = session_controller().switch_to(path, reason);
    refresh_dataset_combo(current_yaml_path());
    return switched;
  };
  callbacks.focus_window = [this] { return focus_main_window_for_external_api(); };
  callbacks.prefill_takeout = [this](const Value& prefill) { operations_panel_->set_prefill(prefill); };
  callbacks.prefill_add = [this](const Value& prefill) { operations_panel_->set_add_prefill(prefill); };
  // Runs on the request's thread: the store, the gate and the guard are thread-safe, and the
  // store's change reaches the panes as a queued refresh.
  callbacks.stage_plan_items = [this](const Value& items, std::string_view mode, const fs::path& path) {
    return stage_local_api_items(plan_store(), bridge(), &session_.write_guard(), items, mode, path);
  };
  local_api_host_ = std::make_unique<WindowLocalApiHost>(std::move(callbacks));
  // The controller gets plain pointers to the host and the dispatcher, which the window owns. Both
  // must stay alive for as long as the service can still use the controller.
  auto controller = std::make_shared<LocalOpenApiController>(session_.gui_bridge(), &session_.plan_store(),
                                                             local_api_host_.get(), local_api_dispatcher_.get());
  local_api_service_ = std::make_unique<LocalOpenApiService>(std::move(controller));
  // Off unless the configuration enables it; a start-up failure is only told.
  apply_local_open_api_settings(false);
}

// The namespace qualifier is needed: inside the class the plain name finds this member, which
// takes no argument and hides the free function.
Value MainWindow::current_local_open_api_config() const { return tundrel::current_local_open_api_config(session_.gui_config()); }

// Starts or stops the service to match the configuration and returns the result map. A failure
// always reaches the status bar; show_feedback adds the success messages and, on failure, a system
// notice.
Value MainWindow::apply_local_open_api_settings(bool show_feedback) {
  const LocalApiApplyResult applied = apply_local_open_api_config(local_api_service_.get(), gui_config());
  // A newly created token exists only in memory until this save. Without it the next start would
  // not find the token that clients were given.
  if (applied.token_created) session_.save_config_or_warn();
  const Value& result = applied.result;
  if (truthy(result.get("ok"))) {
    if (show_feedback) {
      if (truthy(result.get("running")))
        show_status(ui_t("main.localApiStarted", vmap({{"port", result.get("port")}})), 3000);
      else
        show_status(ui_t("main.localApiStopped"), 3000);
    }
    return result;
  }
  std::string message = scalar_text(result.get("message"));
  if (message.empty()) message = "unknown error";
  show_status(ui_t("main.localApiStartFailed", vmap({{"error", message}})), 6000, QStringLiteral("error"));
  if (show_feedback)
    emit_system_notice("local_api.start_failed", t("main.localApiStartFailed", vmap({{"error", message}})), "error",
                       "settings_dialog", 6000, {},
                       vmap({{"requested_port", current_local_open_api_config().get("port")},
                             {"error_code", result.get("error_code")}}));
  return result;
}

}  // namespace tundrel
