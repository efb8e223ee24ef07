/*
 * Builds one session and wires its parts together: the use cases share the store and the event
 * bus, and plan state and migration lock reach the dispatchers through callbacks. A window start
 * loads the configuration, adopts the data root and then opens a dataset, in that order, because
 * the dataset is looked up under the adopted root. A dataset that cannot be opened leaves an empty
 * active path and an error text instead of ending the program.
 */
#include "app_gui/application/app_session.h"

#include <iostream>
#include <utility>

#include "app_gui/application/box_layout_bridge.h"
#include "app_gui/gui_config.h"
#include "lib/paths/app_storage.h"
#include "lib/paths/inventory_paths.h"

namespace tundrel {

namespace {

std::string config_text(const Value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

// Null on the window's channel, where dispatcher() falls back to the bridge; any other channel
// gets a dispatcher of its own on the same store.
std::unique_ptr<ToolDispatcher> surface_dispatcher(FileStore& store, ToolChannel channel,
                                                   const std::optional<std::string>& session_id) {
  if (channel == ToolChannel::app_gui) return nullptr;
  return std::make_unique<ToolDispatcher>(store, channel, session_id);
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list.
// box_layout_bridge_ calls dispatcher() here, so both dispatchers must stay declared before it,
// and store_ before everything that takes it. A configuration that is not a map becomes an empty
// map, so later get and set calls have a map to work on.
AppSession::AppSession(Value gui_config, ToolChannel channel, std::optional<std::string> session_id)
    : gui_config_(gui_config.is_map() ? std::move(gui_config) : Value::make_map()),
      gui_bridge_(store_, session_id),
      other_dispatcher_(surface_dispatcher(store_, channel, session_id)),
      lifecycle_(store_),
      dataset_use_case_(store_),
      migration_use_case_(&bus_),
      plan_execution_use_case_(&bus_),
      session_controller_(*this, dataset_use_case_),
      box_layout_bridge_(box_layout_bridge_for(dispatcher())),
      box_layout_use_case_(store_, &box_layout_bridge_, [this] { return current_yaml_path_; }),
      plan_run_use_case_(store_) {
  // Box renumbering is refused while the plan holds items for the dataset.
  auto staged = [this](const fs::path&) { return plan_store_.count(); };
  // The probe ignores the path it is given: it counts the whole plan store, and it does so at call
  // time, so items staged later are seen as well.
  gui_bridge_.set_staged_plan_items_probe(staged);
  if (other_dispatcher_) other_dispatcher_->set_staged_plan_items_probe(staged);

  // The migration lock follows the mode, and the bridge refuses real writes
  // through it even when a caller forgot to ask.
  migration_subscription_ = bus_.subscribe<MigrationModeChanged>(
      [this](const MigrationModeChanged& e) { write_guard_.set_locked(e.enabled); }, "app_session.write_guard");
  // The guard is asked on each call rather than once here, so switching migration mode takes
  // effect without setting the callback again.
  gui_bridge_.set_write_refusal([this](std::string_view tool) { return write_guard_.refusal(tool); });

  dataset_use_case_.save_gui_config = [](const Value& config) { save_gui_config(config); };
  dataset_use_case_.prepare_runtime = [this](const fs::path& p) {
    return lifecycle_.prepare_runtime_yaml_path(p, "app_gui.dataset_switch");
  };
  dataset_use_case_.bus = &bus_;
}

AppSession::~AppSession() = default;

const ToolDispatcher& AppSession::dispatcher() const {
  if (other_dispatcher_) return *other_dispatcher_;
  return gui_bridge_;
}

ToolDispatcher& AppSession::dispatcher() {
  if (other_dispatcher_) return *other_dispatcher_;
  return gui_bridge_;
}

std::unique_ptr<AppSession> AppSession::open_for_window() {
  auto session = std::make_unique<AppSession>(load_gui_config(), ToolChannel::app_gui);
  // The root must be adopted before the dataset is resolved, since start-up may have to search
  // that root or create a dataset in it.
  session->open_configured_data_root();
  session->open_startup_dataset();
  return session;
}

fs::path AppSession::adopt_data_root(const fs::path& root) { return store_.set_data_root(root.string()); }

void AppSession::open_configured_data_root() {
  fs::path root = normalize_data_root(config_text(gui_config_.get("data_root")));
  gui_config_.set("data_root", root.empty() ? Value() : Value(root.string()));
  adopt_data_root(root);
}

bool AppSession::open_startup_dataset() {
  fs::path configured = normalize_inventory_yaml_path(config_text(gui_config_.get("yaml_path")));
  try {
    current_yaml_path_ = lifecycle_.resolve_startup_yaml_path(configured);
  } catch (const std::exception& e) {
    // The window still opens: it says what failed and offers another data root.
    current_yaml_path_.clear();
    startup_error_ = e.what();
    std::cerr << "warning: cannot open the start-up dataset: " << e.what() << "\n";
    return false;
  }
  startup_error_.clear();
  // Stores the path that was really opened, which may differ from the configured one, so the next
  // start begins from it.
  gui_config_.set("yaml_path", current_yaml_path_.string());
  save_config_or_warn();
  return true;
}

fs::path AppSession::configured_or_newest_dataset() const {
  const Value& active = gui_config_.get("yaml_path");
  if (active.is_string() && !active.as_string().empty()) {
    fs::path p = normalize_inventory_yaml_path(active.as_string());
    if (!p.empty()) return p;
  }
  const fs::path root = data_root();
  if (root.empty()) return {};
  return latest_managed_inventory_yaml_path(get_inventories_root(root));
}

void AppSession::open_other_data_root(const fs::path& target) {
  // May throw, so it runs before the store or the configuration is touched.
  DataRootChangeResult result = data_roots_.initialize_root(target);
  adopt_data_root(result.data_root);
  gui_config_.set("data_root", result.data_root.string());
  // Saved with the dataset once it opens; a root that fails too is not kept.
  const fs::path before = current_yaml_path_;
  // On failure this leaves the active path empty, which the test below takes as nothing to
  // publish. After a failed start the earlier path is empty too, so a dataset that opens now is
  // published as a switch from an empty path.
  open_startup_dataset();
  // Every change of the active dataset is published, this fallback included.
  if (!current_yaml_path_.empty() && current_yaml_path_ != before)
    bus_.publish(DatasetSwitched(before.string(), current_yaml_path_.string(), "data_root_change"));
}

void AppSession::set_manage_boxes_host(ManageBoxesHost* host) {
  manage_boxes_flow_ = host ? std::make_unique<ManageBoxesFlow>(*host, box_layout_use_case_) : nullptr;
}

void AppSession::set_notice_sink(NoticeSink sink) {
  // The copy goes out before the move below; the other way round this dispatcher would get a
  // moved-from sink.
  if (other_dispatcher_) other_dispatcher_->set_notice_sink(sink);
  gui_bridge_.set_notice_sink(std::move(sink));
}

void AppSession::save_config_or_warn() {
  try {
    save_gui_config(gui_config_);
  } catch (const std::exception& e) {
    std::cerr << "warning: cannot save the GUI configuration: " << e.what() << "\n";
    warn(e.what());
  }
}

void AppSession::warn(const std::string& message) {
  if (warning_listener_) warning_listener_(message);
}

}  // namespace tundrel
