// The local API's routes: one explicit table of (method, path) pairs, nothing
// outside it served, and the controller that answers each one from an already
// parsed request. Reads go to the Tool API on the request's own thread;
// everything that needs the window goes to the LocalApiGuiHost through the
// MainThreadDispatcher; staging only ever changes the plan store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app_gui/application/open_api/local_api_gui_host.h"
#include "lib/base/value.h"
#include "lib/dispatch/tool_dispatcher.h"

namespace tundrel {

class GuiToolBridge;
class MainThreadDispatcher;
class PlanStore;

inline constexpr std::int64_t LOCAL_OPEN_API_MAX_BODY_BYTES = 2097152;

// The validation modes a caller may ask for.
const std::vector<std::string>& local_open_api_validation_modes();
// "add", "edit", "move", "takeout".
const std::vector<std::string>& local_open_api_stage_allowed_actions();

// A request the controller refuses with its own status and envelope.
class LocalOpenApiRequestError : public std::runtime_error {
 public:
  explicit LocalOpenApiRequestError(const std::string& message, int status = 400,
                                    std::string error_code = "invalid_request")
      : std::runtime_error(message), status(status), error_code(std::move(error_code)) {}
  int status;
  std::string error_code;
  Value field, expected_type, accepted_values, example_request;
  Value extra = Value::make_map();  // further envelope members (blocked_items, ...)
};

struct LocalApiReply {
  int status = 200;
  Value body;
};

class LocalOpenApiController;

enum class LocalApiInput { none, query, body };

struct LocalApiParam {
  std::string name;
  std::string in;  // "query" or "body"
  std::string type;
  bool required = false;
  Value accepted_values;  // a list, or null
  Value default_value;    // published when not null
  std::string description;
  std::string item_payload_schema;
};

struct LocalApiRoute {
  using Handler = LocalApiReply (LocalOpenApiController::*)(const Value& input) const;
  std::string method;
  std::string path;
  Handler handler;
  LocalApiInput input = LocalApiInput::none;
  int default_status = 200;
  std::string effect;
  std::string summary;
  std::vector<LocalApiParam> params;
  Value constraints = Value::make_list();
};

// The route table, in its published order; its keys are the allow-list.
const std::vector<LocalApiRoute>& local_open_api_routes();
// A route as capabilities publishes it: {method, path, effect, summary, params, constraints}.
Value describe_local_api_route(const LocalApiRoute& route);
// The stage-plan item contract (capabilities' `stage_plan_schema`).
Value local_open_api_stage_plan_schema();

class LocalOpenApiController {
 public:
  using DatasetLister = std::function<Value()>;  // rows {name, yaml_path}

  // host and dispatcher may be null: without a host nothing in the window is
  // reachable (no dataset is open), without a dispatcher the host is called
  // on the request's thread. Every pointer must outlive the controller.
  LocalOpenApiController(const GuiToolBridge& bridge, PlanStore* plan_store, LocalApiGuiHost* host,
                         MainThreadDispatcher* dispatcher, DatasetLister list_datasets = {});
  LocalOpenApiController(const LocalOpenApiController&) = delete;
  LocalOpenApiController& operator=(const LocalOpenApiController&) = delete;

  // query: name -> list of its values; body: a mapping or null. Request
  // errors become their envelope; other failures are thrown to the caller.
  LocalApiReply handle_request(std::string_view method, std::string_view path, const Value& query,
                               const Value& body) const;

  MainThreadDispatcher* dispatcher() const noexcept { return dispatcher_; }

  // The route handlers (the table's); input is the query mapping or the body.
  LocalApiReply capabilities(const Value& input) const;
  LocalApiReply health(const Value& input) const;
  LocalApiReply datasets(const Value& input) const;
  LocalApiReply session(const Value& input) const;
  LocalApiReply search(const Value& input) const;
  LocalApiReply filter(const Value& input) const;
  LocalApiReply stats(const Value& input) const;
  LocalApiReply validate(const Value& input) const;
  LocalApiReply focus(const Value& input) const;
  LocalApiReply switch_dataset(const Value& input) const;
  LocalApiReply prefill_takeout(const Value& input) const;
  LocalApiReply prefill_add(const Value& input) const;
  LocalApiReply prefill_ai_prompt(const Value& input) const;
  LocalApiReply read_stage_plan(const Value& input) const;
  LocalApiReply stage_plan(const Value& input) const;
  LocalApiReply clear_stage_plan(const Value& input) const;

 private:
  // fn on the GUI thread (directly without a dispatcher).
  Value on_gui(std::function<Value()> fn) const;
  std::string current_path() const;
  // The current path as a managed dataset that exists: a request error
  // (400) for another shape, an internal failure for a missing file.
  std::filesystem::path verified_current_path() const;
  Value read_tool(std::string_view tool, const Value& params) const;
  Value current_layout(const std::filesystem::path& yaml_path) const;
  Value managed_dataset_rows() const;

  const GuiToolBridge& bridge_;
  PlanStore* plan_store_;
  LocalApiGuiHost* host_;
  MainThreadDispatcher* dispatcher_;
  DatasetLister list_datasets_;
  ToolDispatcher reads_;  // the "local_api" channel: reads only
  mutable std::mutex staging_mutex_;
};

// The body of a reply: {ok, message, result, error_code} and the members given.
Value local_api_envelope(bool ok, std::string_view message, Value result = Value(), Value error_code = Value(),
                         const Value& extra = Value());
// A request error as its reply.
LocalApiReply local_api_request_error_reply(const LocalOpenApiRequestError& error);

}  // namespace tundrel
