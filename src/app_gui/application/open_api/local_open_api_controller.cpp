/*
 * Answers local API requests by looking up a fixed route table and calling the matching handler. A
 * request is matched on method and path, its input is reduced to a map, and the handler converts
 * the parameters, does the work and returns a status with an envelope. Inventory reads check the
 * path of the dataset the window has open and run under a snapshot that ends with the request;
 * window actions go through on_gui to the GUI thread. Bad input is thrown as
 * LocalOpenApiRequestError and turned into a reply in handle_request. The same table feeds the
 * capabilities answer.
 */
#include "app_gui/application/open_api/local_open_api_controller.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include "app_gui/application/open_api/main_thread_dispatcher.h"
#include "lib/base/errors.h"
#include "lib/base/helpers.h"
#include "lib/base/utf8.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/dispatch/registry.h"
#include "lib/io/json_io.h"
#include "lib/paths/app_storage.h"
#include "lib/paths/inventory_paths.h"
#include "lib/plan/plan_items.h"
#include "lib/plan/plan_store.h"
#include "lib/store/file_store.h"
#include "lib/store/validate_service.h"
#include "app_gui/application/open_api/local_api_positions.h"
#include "lib/tools/read_tools.h"

namespace tundrel {

namespace fs = std::filesystem;

namespace {

using Error = LocalOpenApiRequestError;

// Sent as accepted_values when flag_arg fails; it has to list the same eight words that function
// compares with.
const std::vector<std::string> BOOLEAN_TEXTS = {"1", "0", "true", "false", "yes", "no", "on", "off"};

Value texts_value(const std::vector<std::string>& items) {
  Value out = Value::make_list();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Asks the tool registry first, so the API advertises the modes the search tool itself declares;
// the fixed list is used when the descriptor or its enum is missing. The route table calls this
// once and keeps the answer.
Value search_modes() {
  const ToolDescriptor* d = get_tool_descriptor("search_records");
  if (d)
    if (const Value* modes = d->parameters.at_path("properties.mode.enum")) return *modes;
  return vlist({"fuzzy", "exact", "keywords"});
}

// --- Parameter conversion -------------------------------------------------------

// A query parameter's first value, a body member as it is; null when missing.
const Value& arg(const Value& input, std::string_view name, bool from_query) {
  // A repeated query parameter held as a list counts by its first value: box=1&box=2 gives 1, an
  // empty list gives null. The result is a reference into the input, so it must not outlive it.
  const Value& v = input.get(name);
  if (from_query && v.is_list()) return v.size() ? v.at(0) : Value::null_value();
  return v;
}

// Blank text counts as not given, so "box= " behaves like no box at all. This is wider than
// missing() below, which accepts a text of spaces as a value.
bool absent(const Value& v) { return v.is_null() || (v.is_string() && trim_ascii_space(v.as_string()).empty()); }

Error field_error(const std::string& message, std::string_view field, std::string_view expected_type) {
  Error e(message);
  e.field = std::string(field);
  e.expected_type = std::string(expected_type);
  return e;
}

// Accepts an integer, a finite float with its fraction cut off (7.9 becomes 7), or text made of
// digits with an optional sign; the text "7.9" is refused. Absent input returns the fallback at
// once, so the fallback is not held against the minimum, and without a fallback the caller gets an
// empty optional.
std::optional<std::int64_t> int_arg(const Value& v, std::string_view name, std::optional<std::int64_t> fallback = {},
                                    std::optional<std::int64_t> minimum = {}) {
  if (absent(v)) return fallback;
  std::optional<std::int64_t> n;
  if (v.is_int()) {
    n = v.as_int();
  } else if (v.is_float()) {
    double d = v.as_float();
    // Casting a double outside the 64-bit range is undefined. The limit 9.2e18 lies just under the
    // largest value, about 9.223e18, and NaN and infinity fail the first test; n then stays empty
    // and the error below is thrown.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) n = static_cast<std::int64_t>(std::trunc(d));
  } else if (v.is_string()) {
    std::string_view t = trim_ascii_space(v.as_string());
    std::string_view digits = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? t.substr(1) : t;
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) n = parse_int_text(t);
  }
  if (!n) throw field_error(std::string(name) + " must be an integer", name, "integer");
  if (minimum && *n < *minimum)
    throw field_error(std::string(name) + " must be >= " + std::to_string(*minimum), name, "integer");
  return n;
}

// Reduces each kind of value to text and compares it trimmed and in lower case, so " Yes " and
// true both count as on. Text outside the list is an error rather than the fallback, which serves
// absent input alone; the message quotes the text as it was sent.
bool flag_arg(const Value& v, bool fallback) {
  if (absent(v)) return fallback;
  std::string text = v.is_bool() ? (v.as_bool() ? "true" : "false") : v.is_string() ? std::string(v.as_string()) : v.text();
  std::string norm = lower_trimmed(text);
  if (norm == "true" || norm == "on" || norm == "yes" || norm == "1") return true;
  if (norm == "false" || norm == "off" || norm == "no" || norm == "0") return false;
  Error e("Invalid boolean value: " + text);
  e.expected_type = "boolean";
  e.accepted_values = texts_value(BOOLEAN_TEXTS);
  throw e;
}

// A JSON object given as text (a query) or as it is (a body); null when absent.
Value json_object_arg(const Value& v, std::string_view name) {
  // Returns null for input that is null, blank or the JSON text "null"; filter then leaves the
  // parameter out. A list or a number is refused, whether it comes directly or from parsed text.
  if (v.is_null()) return Value();
  if (v.is_map()) return v;
  if (!v.is_string()) throw field_error(std::string(name) + " must be a JSON object", name, "json-object");
  if (trim_ascii_space(v.as_string()).empty()) return Value();
  Value parsed;
  try {
    parsed = parse_json(v.as_string());
  } catch (const std::exception&) {
    throw field_error(std::string(name) + " must be valid JSON", name, "json-object");
  }
  if (parsed.is_null()) return Value();
  if (!parsed.is_map()) throw field_error(std::string(name) + " must be a JSON object", name, "json-object");
  return parsed;
}


// Text parameters are passed on as given, an empty text too.
void put_text(Value& params, const Value& input, std::string_view name, bool from_query,
              std::optional<std::string> fallback = {}) {
  const Value& v = arg(input, name, from_query);
  if (v.is_null()) {
    // The fallback replaces null alone: "status=" passes "" on, and the search default "all" is
    // not used.
    if (fallback) params.set(name, *fallback);
    return;
  }
  params.set(name, v.is_string() ? std::string(v.as_string()) : v.text());
}

// Unlike put_text this treats blank text as not given. It reads query input only, and leaves the
// key out of params when there is neither a value nor a fallback, which stats relies on to tell
// whether a box was asked for.
void put_int(Value& params, const Value& input, std::string_view name, std::optional<std::int64_t> minimum,
             std::optional<std::int64_t> fallback = {}) {
  if (auto n = int_arg(arg(input, name, true), name, fallback, minimum)) params.set(name, *n);
}

// A dataset is named after the folder that holds its file: "inv/cell-lines/data.yaml" gives
// "cell-lines". A path without a folder falls back to the file name, and an empty path gives an
// empty name.
std::string dataset_name_of(const fs::path& p) {
  if (p.empty()) return "";
  std::string dir = p.parent_path().filename().string();
  if (!dir.empty()) return dir;
  return p.filename().string();
}

// Shared by the replies of routes that touch the window or the staged plan. executed and
// inventory_written are fixed to false here, while staged is true for stage_plan alone.
Value handoff_envelope(std::string_view message, Value result, bool gui_changed, std::string_view effect,
                       bool staged = false) {
  return local_api_envelope(true, message, std::move(result), Value(),
                            vmap({{"effect", std::string(effect)},
                                  {"executed", false},
                                  {"staged", staged},
                                  {"inventory_written", false},
                                  {"gui_changed", gui_changed}}));
}

LocalApiReply unavailable(std::string_view code, std::string_view message) {
  return {500, local_api_envelope(false, message, Value(), std::string(code))};
}

// Marks a hand-off the window does not offer.
const char* const UNAVAILABLE = "__unavailable__";
// The hand-off lambdas run through on_gui can return just one Value, so a missing hand-off travels
// as this text. Their other answers are booleans or maps, which keeps the two apart.
bool is_unavailable(const Value& v) { return v.is_string() && v.as_string() == UNAVAILABLE; }

// Used as the example in the schema and in the error for an empty items list, so it must stay a
// valid item: position 2 also has to appear in positions, as the schema's note demands.
Value example_add_item() {
  return vmap({{"action", "add"},
               {"box", 1},
               {"position", 2},
               {"source", "api"},
               {"payload", vmap({{"positions", vlist({2})},
                                 {"stored_at", "2024-01-02"},
                                 {"fields", vmap({{"short_name", "clone-a"}})}})}});
}

Value example_takeout_item() {
  return vmap({{"action", "takeout"},
               {"record_id", 7},
               {"box", 1},
               {"position", 5},
               {"source", "api"},
               {"payload", vmap({{"date_str", "2026-02-10"}})}});
}

Value switch_example() { return vmap({{"dataset_name", "cell-lines"}, {"focus", true}}); }

// Tests for an absent key, null or exactly empty text, without trimming.
bool missing(const Value* v) { return !v || v->is_null() || (v->is_string() && v->as_string().empty()); }

// Fills a gap and nothing more: a value already in the payload stays even when the item says
// something else, and a missing item value adds no key.
void backfill_from_item(Value& payload, const Value& item, std::string_view key) {
  if (missing(payload.find(key)) && !missing(item.find(key))) payload.set(key, item.get(key));
}

// Structural keys the caller left out of the payload come from the item;
// caller data (fields, dates) never does.
void backfill_payload(Value& item, const std::string& action) {
  Value* payload = item.find("payload");
  // An item without a payload map passes through untouched; no payload is made up for it, and the
  // gate gets it as it is.
  if (!payload || !payload->is_map()) return;
  if (action == "add") {
    backfill_from_item(*payload, item, "box");
    const Value* positions = payload->find("positions");
    // An absent, null or empty positions list becomes the item's single position, so position 5
    // gives [5]. A list with entries is kept as sent, without checking here that it contains the
    // position.
    bool empty = missing(positions) || (positions->is_list() && positions->size() == 0);
    if (empty && !missing(item.find("position"))) payload->set("positions", vlist({item.get("position")}));
  } else if (action == "edit") {
    if (missing(item.find("box"))) item.set("box", 0);
    if (missing(item.find("position"))) item.set("position", 1);
    // Setting box or position may have added keys to the item, after which a pointer taken earlier
    // into it might no longer hold, so the payload is looked up again.
    payload = item.find("payload");
    backfill_from_item(*payload, item, "record_id");
  } else if (action == "takeout" || action == "move") {
    backfill_from_item(*payload, item, "record_id");
    backfill_from_item(*payload, item, "position");
    if (action == "move") {
      backfill_from_item(*payload, item, "to_position");
      backfill_from_item(*payload, item, "to_box");
    }
  }
}

Value list_or_empty(const Value& v) { return v.is_list() ? v : Value::make_list(); }

// Clears the read snapshot a request opened.
struct RequestSnapshot {
  // Opens a read scope for the store and drops the snapshot at the end of the block, also when an
  // exception leaves it. The destructor body runs before the members are destroyed, so scope still
  // has its id when the store is told to clear it.
  explicit RequestSnapshot(FileStore& store) : store(store), scope(store) {}
  ~RequestSnapshot() { store.clear_read_snapshot(scope.id()); }
  FileStore& store;
  ReadSnapshotScope scope;
};

LocalApiParam param(std::string name, std::string in, std::string type, bool required = false,
                    Value accepted = Value()) {
  LocalApiParam p;
  p.name = std::move(name);
  p.in = std::move(in);
  p.type = std::move(type);
  p.required = required;
  p.accepted_values = std::move(accepted);
  return p;
}

// Builds the one table that dispatch, the capabilities answer and the skill reference share. Its
// parameter lists are descriptions: handle_request does not check them, so a required flag, a type
// or an accepted value takes effect only where the handler or the tool behind it tests it as well.
// Change the entry and its handler together.
std::vector<LocalApiRoute> build_routes() {
  using C = LocalOpenApiController;
  using I = LocalApiInput;
  const Value orders = vlist({"asc", "desc"});
  auto q = [](std::string name, std::string type, Value accepted = Value()) {
    return param(std::move(name), "query", std::move(type), false, std::move(accepted));
  };
  auto b = [](std::string name, std::string type, bool required = false) {
    return param(std::move(name), "body", std::move(type), required);
  };
  LocalApiParam items = param("items", "body", "array", true, texts_value(local_open_api_stage_allowed_actions()));
  items.item_payload_schema = "see result.stage_plan_schema in /capabilities";
  LocalApiParam mode = param("mode", "body", "string", false, vlist({"merge", "replace"}));
  mode.default_value = "merge";
  mode.description = "merge (default) dedups into existing staged items; replace discards all currently staged items first.";

  // Each entry is filled by position: method, path, handler, kind of input, default status,
  // effect, summary, parameters and, for prefill-add alone, constraints. The order here is also
  // the order of sections in the skill reference.
  std::vector<LocalApiRoute> out = {
      {"GET", "/api/v1/capabilities", &C::capabilities, I::none, 200, "capability_read",
       "Describe the local API allowlist, request/response shapes, current dataset schema, and boundary limits.", {}},
      {"GET", "/api/v1/health", &C::health, I::none, 200, "inventory_read",
       "Return service health and current GUI dataset path.", {}},
      {"GET", "/api/v1/datasets", &C::datasets, I::none, 200, "managed_dataset_session_switch",
       "List managed datasets visible to the current GUI session.", {}},
      {"GET", "/api/v1/session", &C::session, I::none, 200, "managed_dataset_session_switch",
       "Return the current GUI dataset session.", {}},
      {"GET", "/api/v1/inventory/search", &C::search, I::query, 200, "inventory_read",
       "Search inventory records in the current GUI dataset.",
       {q("query", "string"), q("mode", "string", search_modes()), q("record_id", "integer"), q("box", "integer"),
        q("position", "string"), q("max_results", "integer"), q("case_sensitive", "boolean"), q("status", "string"),
        q("sort_by", "string"), q("sort_order", "string", orders)}},
      {"GET", "/api/v1/inventory/filter", &C::filter, I::query, 200, "inventory_read",
       "Filter inventory records in the current GUI dataset.",
       {q("keyword", "string"), q("box", "integer"), q("color_value", "string"), q("include_inactive", "boolean"),
        q("column_filters", "json-object"), q("sort_by", "string"), q("sort_order", "string", orders),
        q("limit", "integer"), q("offset", "integer")}},
      {"GET", "/api/v1/inventory/stats", &C::stats, I::query, 200, "inventory_read",
       "Return inventory statistics for the current GUI dataset.",
       {q("box", "integer"), q("include_inactive", "boolean"), q("summary_only", "boolean")}},
      {"GET", "/api/v1/inventory/validate", &C::validate, I::query, 200, "inventory_read",
       "Validate the current GUI dataset without executing inventory writes.",
       {q("mode", "string", texts_value(local_open_api_validation_modes())), q("fail_on_warnings", "boolean")}},
      {"POST", "/api/v1/gui/focus", &C::focus, I::none, 200, "gui_handoff",
       "Bring the running GUI window to the front.", {}},
      {"POST", "/api/v1/session/switch-dataset", &C::switch_dataset, I::body, 200, "managed_dataset_session_switch",
       "Switch the current GUI session to another managed dataset by dataset_name.",
       {b("dataset_name", "string", true), b("focus", "boolean")}},
      {"POST", "/api/v1/gui/prefill-takeout", &C::prefill_takeout, I::body, 200, "gui_handoff",
       "Prepare Takeout context in GUI without executing an inventory write.",
       {b("record_id", "integer"), b("box", "integer"), b("position", "string-or-integer"), b("focus", "boolean")}},
      {"POST", "/api/v1/gui/prefill-add", &C::prefill_add, I::body, 200, "gui_handoff",
       "Prepare Add Entry context in GUI without executing an inventory write.",
       {b("box", "integer", true), b("position", "string-or-integer"), b("positions", "array"), b("focus", "boolean")},
       vlist({vmap({{"kind", "at_least_one_of"}, {"params", vlist({"position", "positions"})}})})},
      {"POST", "/api/v1/gui/prefill-ai-prompt", &C::prefill_ai_prompt, I::body, 200, "gui_handoff",
       "Prepare an AI prompt in GUI without executing an inventory write.",
       {b("prompt", "string", true), b("focus", "boolean")}},
      {"GET", "/api/v1/gui/stage-plan", &C::read_stage_plan, I::none, 200, "gui_stage_state",
       "Read the current staged GUI plan items without mutating them.", {}},
      {"POST", "/api/v1/gui/stage-plan", &C::stage_plan, I::body, 200, "gui_stage_only",
       "Stage GUI plan items for human review without executing inventory writes.",
       {items, mode, b("focus", "boolean")}},
      {"POST", "/api/v1/gui/stage-plan/clear", &C::clear_stage_plan, I::none, 200, "gui_stage_only",
       "Clear all currently staged GUI plan items without executing inventory writes.", {}},
  };
  return out;
}

// Both parts must match exactly, so a known path with the wrong method also gives null and ends as
// "route_not_found". The pointer stays valid because the table is a static that is not changed
// after it is built.
const LocalApiRoute* find_route(std::string_view method, std::string_view path) {
  for (const auto& route : local_open_api_routes())
    if (route.method == method && route.path == path) return &route;
  return nullptr;
}

Value client_hints() {
  return vmap(
      {{"encoding",
        "All responses are 'application/json; charset=utf-8'. Decode response bytes as UTF-8. On Windows PowerShell, "
        "Invoke-WebRequest/console may mis-decode UTF-8 as the system codepage (e.g. GBK), turning Chinese fields like "
        "box_tags into mojibake; prefer Invoke-RestMethod, which parses JSON as UTF-8."},
       {"post_body_encoding",
        "Send POST bodies as UTF-8 bytes, not as text in the console's code page. In PowerShell convert the JSON "
        "first: $bytes = [System.Text.Encoding]::UTF8.GetBytes($json), then pass -Body $bytes with -ContentType "
        "'application/json; charset=utf-8'."},
       {"powershell_examples",
        vlist({"Invoke-RestMethod -Uri http://127.0.0.1:37666/api/v1/capabilities -Headers @{Authorization='Bearer "
               "<token>'}",
               "$json = '{\"items\":[{\"action\":\"edit\",\"record_id\":7,\"payload\":{\"fields\":{\"note\":\"已复核\"}}}]}'; "
               "Invoke-RestMethod -Method Post -Uri http://127.0.0.1:37666/api/v1/gui/stage-plan -Headers "
               "@{Authorization='Bearer <token>'} -ContentType 'application/json; charset=utf-8' -Body "
               "([System.Text.Encoding]::UTF8.GetBytes($json))",
               "Invoke-RestMethod -Method Post -Uri http://127.0.0.1:37666/api/v1/gui/stage-plan/clear -Headers "
               "@{Authorization='Bearer <token>'}"})},
       {"curl_example",
        "curl -sS -X POST http://127.0.0.1:37666/api/v1/gui/stage-plan -H 'Authorization: Bearer <token>' -H "
        "'Content-Type: application/json; charset=utf-8' --data-binary @stage.json"}});
}

}  // namespace

// --- Tables ------------------------------------------------------------------------

const std::vector<std::string>& local_open_api_validation_modes() {
  static const std::vector<std::string> modes(VALIDATION_MODES.begin(), VALIDATION_MODES.end());
  return modes;
}

const std::vector<std::string>& local_open_api_stage_allowed_actions() {
  static const std::vector<std::string> actions = {"add", "edit", "move", "takeout"};
  return actions;
}

const std::vector<LocalApiRoute>& local_open_api_routes() {
  // Built on the first call and kept for the life of the process; find_route and capabilities hold
  // pointers into it.
  static const std::vector<LocalApiRoute> routes = build_routes();
  return routes;
}

// accepted_values, default, description and item_payload_schema appear only when set, while
// constraints is written for every route, even when the route has none.
Value describe_local_api_route(const LocalApiRoute& route) {
  Value params = Value::make_list();
  for (const auto& p : route.params) {
    Value d = vmap({{"name", p.name}, {"in", p.in}, {"type", p.type}, {"required", p.required}});
    if (!p.accepted_values.is_null()) d.set("accepted_values", p.accepted_values);
    if (!p.default_value.is_null()) d.set("default", p.default_value);
    if (!p.description.empty()) d.set("description", p.description);
    if (!p.item_payload_schema.empty()) d.set("item_payload_schema", p.item_payload_schema);
    params.push_back(std::move(d));
  }
  return vmap({{"method", route.method},
               {"path", route.path},
               {"effect", route.effect},
               {"summary", route.summary},
               {"params", std::move(params)},
               {"constraints", route.constraints}});
}

Value local_open_api_stage_plan_schema() {
  // Describes one payload key; extra adds notes such as inherits, which names the item key that
  // backfill_payload copies from.
  auto member = [](std::string type, bool required, std::initializer_list<std::pair<const char*, Value>> extra = {}) {
    Value m = vmap({{"type", std::move(type)}, {"required", required}});
    for (const auto& [k, v] : extra) m.set(k, v);
    return m;
  };
  Value record_payload = vmap({{"record_id", member("int>0", false, {{"inherits", "item.record_id"}})},
                               {"position", member("int>0", false, {{"inherits", "item.position"}})},
                               {"date_str", member("date-string YYYY-MM-DD", true)}});
  // Moves need all that takeouts need plus a target, so the takeout description is copied first
  // and extended; a key added to record_payload above this line reaches both.
  Value move_payload = record_payload;
  move_payload.set("to_position",
                   member("int>0", false,
                          {{"inherits", "item.to_position"},
                           {"note", "must differ from position when target box is unchanged"}}));
  move_payload.set("to_box", member("int>0", false, {{"inherits", "item.to_box"}}));
  Value actions = vmap(
      {{"add",
        vmap({{"item_keys", vmap({{"action", "add"}, {"box", "int>0"}, {"position", "int>0"}})},
              {"payload",
               vmap({{"box", member("int>0", false, {{"inherits", "item.box"}})},
                     {"positions", member("list[int>0]", true,
                                          {{"default", "[item.position]"}, {"note", "must include item.position"}})},
                     {"stored_at", member("date-string YYYY-MM-DD", true, {{"alias", "frozen_at"}})},
                     {"fields", member("object", true, {{"note", "may be empty"}})}})},
              {"example", example_add_item()}})},
       {"edit",
        vmap({{"item_keys", vmap({{"action", "edit"}, {"record_id", "int>0"}})},
              {"payload", vmap({{"record_id", member("int>0", false, {{"inherits", "item.record_id"}})},
                                {"fields", member("object", true, {{"note", "non-empty; the fields to change"}})}})},
              {"example", vmap({{"action", "edit"},
                                {"record_id", 7},
                                {"source", "api"},
                                {"payload", vmap({{"fields", vmap({{"note", "edited"}})}})}})}})},
       {"takeout",
        vmap({{"item_keys", vmap({{"action", "takeout"}, {"record_id", "int>0"}, {"position", "int>0"}})},
              {"payload", record_payload},
              {"example", example_takeout_item()}})},
       {"move", vmap({{"item_keys", vmap({{"action", "move"},
                                          {"record_id", "int>0"},
                                          {"position", "int>0"},
                                          {"to_position", "int>0"},
                                          {"to_box", "int>0 (optional)"}})},
                      {"payload", move_payload},
                      {"example", vmap({{"action", "move"},
                                        {"record_id", 7},
                                        {"box", 1},
                                        {"position", 5},
                                        {"to_position", 10},
                                        {"source", "api"},
                                        {"payload", vmap({{"date_str", "2026-02-10"}})}})}})}});
  return vmap(
      {{"notes",
        vlist({"Each item has top-level routing keys (action/record_id/box/position/...) plus an inner 'payload' object "
               "consumed by the GUI plan executor.",
               "Structural keys that also exist at the item level (record_id, box, position, positions, to_position, "
               "to_box) may be omitted from payload; the API backfills them from the item. Caller-only data (fields, "
               "stored_at, date_str) is never inferred and must be supplied.",
               "Payload shapes intentionally differ per action: 'edit' wraps changes under 'fields'; 'takeout'/'move' "
               "use flat keys.",
               "'edit' does not need item-level box/position: the API defaults them (box=0, position=1) to satisfy the "
               "shared plan-item schema, matching the GUI's own edit items."})},
       {"actions", std::move(actions)}});
}

// Builds the shape that this file's own replies share: ok, message, result and error_code are
// always present, null or not. Keys from extra follow in a fixed order, null ones are dropped, and
// a key that ORDER does not list never reaches the caller, so a new extra key has to be added
// there too.
Value local_api_envelope(bool ok, std::string_view message, Value result, Value error_code, const Value& extra) {
  Value out = vmap({{"ok", ok}, {"message", std::string(message)}, {"result", std::move(result)},
                    {"error_code", std::move(error_code)}});
  static const char* const ORDER[] = {"effect",          "executed",      "staged", "inventory_written", "gui_changed",
                                      "field",           "expected_type", "accepted_values",
                                      "example_request", "blocked_items", "errors"};
  if (extra.is_map())
    for (const char* key : ORDER)
      if (const Value* v = extra.find(key); v && !v->is_null()) out.set(key, *v);
  return out;
}

// Starts from the error's own extra map, which keeps members such as blocked_items, then writes
// the four descriptive members over it. The envelope drops those that are null.
LocalApiReply local_api_request_error_reply(const LocalOpenApiRequestError& e) {
  Value extra = e.extra.is_map() ? e.extra : Value::make_map();
  extra.set("field", e.field);
  extra.set("expected_type", e.expected_type);
  extra.set("accepted_values", e.accepted_values);
  extra.set("example_request", e.example_request);
  return {e.status, local_api_envelope(false, e.what(), Value(), e.error_code, extra)};
}

// --- The controller --------------------------------------------------------------

LocalOpenApiController::LocalOpenApiController(const GuiToolBridge& bridge, PlanStore* plan_store, LocalApiGuiHost* host,
                                               MainThreadDispatcher* dispatcher, DatasetLister list_datasets)
    : bridge_(bridge),
      plan_store_(plan_store),
      host_(host),
      dispatcher_(dispatcher),
      list_datasets_(std::move(list_datasets)),
      reads_(bridge.store(), ToolChannel::local_api, bridge.session_id().empty()
                                                         ? std::nullopt
                                                         : std::optional<std::string>(bridge.session_id())) {}

LocalApiReply LocalOpenApiController::handle_request(std::string_view method_in, std::string_view path_in,
                                                     const Value& query, const Value& body) const {
  // Normalizing first lets " get " match GET and "/api/v1/health/" match the entry without the
  // slash. One trailing slash is removed, not several, and "/" alone is kept; the path's letter
  // case is left as it is.
  std::string method = std::string(trim_ascii_space(method_in));
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string path = std::string(trim_ascii_space(path_in));
  if (path.empty()) path = "/";
  if (path.size() > 1 && path.back() == '/') path.pop_back();

  const LocalApiRoute* route = find_route(method, path);
  if (!route) return {404, local_api_envelope(false, "Route not found", Value(), "route_not_found")};
  try {
    Value input;
    // A query or body that is not a map becomes an empty one, so a handler can look up keys freely
    // and reports what is missing in its own words. For routes without input the handler gets
    // null, whatever was sent.
    if (route->input == LocalApiInput::query) input = query.is_map() ? query : Value::make_map();
    if (route->input == LocalApiInput::body) input = body.is_map() ? body : Value::make_map();
    LocalApiReply reply = (this->*(route->handler))(input);
    if (reply.status == 0) reply.status = route->default_status;
    return reply;
  } catch (const LocalOpenApiRequestError& e) {
    // Request errors end here; other exceptions, such as FileNotFoundError from
    // verified_current_path, go on to the caller.
    return local_api_request_error_reply(e);
  }
}

Value LocalOpenApiController::on_gui(std::function<Value()> fn) const {
  // Without a dispatcher the function runs on the calling thread. With one, the call hands back
  // the function's Value, so the lambdas passed in capture copies and return data instead of
  // writing to the handler's locals.
  if (!dispatcher_) return fn();
  return dispatcher_->call(std::move(fn));
}

std::string LocalOpenApiController::current_path() const {
  if (!host_) return "";
  LocalApiGuiHost* host = host_;
  Value v = on_gui([host] { return Value(host->current_dataset_path()); });
  return v.is_string() ? std::string(v.as_string()) : "";
}

fs::path LocalOpenApiController::verified_current_path() const {
  const std::string path = current_path();
  fs::path checked;
  try {
    // The store decides whether the path may be used at all. Its FileNotFoundError is passed on
    // unchanged, while any other standard exception becomes a request error that keeps the
    // message, so a path outside the rules is answered as bad input.
    checked = bridge_.store().assert_managed_path(path, /*must_exist=*/false);
  } catch (const FileNotFoundError&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  std::error_code ec;
  // The check above was told not to insist on an existing file, so that is tested here; a folder,
  // or a test that fails, counts as not found.
  if (!fs::is_regular_file(checked, ec)) throw FileNotFoundError(checked.string());
  return checked;
}

Value LocalOpenApiController::read_tool(std::string_view tool, const Value& params) const {
  // The path is settled first, which may wait for the GUI thread; the snapshot opens after that
  // and lasts until the tool's answer has been built.
  const fs::path path = verified_current_path();
  RequestSnapshot snapshot(bridge_.store());
  return reads_.call_tool(tool, path, params);
}

Value LocalOpenApiController::current_layout(const fs::path& yaml_path) const {
  RequestSnapshot snapshot(bridge_.store());
  ValuePtr doc = bridge_.store().load_yaml(yaml_path, READONLY);
  // An unexpected shape or a missing meta.box_layout gives an empty map, so position parsing still
  // gets a map to work with.
  if (!doc || !doc->is_map()) return Value::make_map();
  const Value* layout = doc->at_path("meta.box_layout");
  return layout && layout->is_map() ? *layout : Value::make_map();
}

Value LocalOpenApiController::managed_dataset_rows() const {
  // A lister given to the constructor replaces the scan of the inventories folder. Both datasets
  // and switch_dataset take their rows from here, so listing and switching work from the same
  // source.
  if (list_datasets_) return list_datasets_();
  Value rows = Value::make_list();
  for (const auto& d : list_managed_datasets(bridge_.store().inventories_root()))
    rows.push_back(vmap({{"name", d.name}, {"yaml_path", d.yaml_path.string()}}));
  return rows;
}

// --- Routes ------------------------------------------------------------------------

LocalApiReply LocalOpenApiController::capabilities(const Value&) const {
  Value document;
  const std::string path = current_path();
  try {
    // With no dataset open, or one that cannot be loaded, the exception is caught and the rest of
    // the answer is still sent. The document is copied out because the snapshot ends with this
    // block.
    fs::path checked = bridge_.store().assert_managed_path(path, /*must_exist=*/true);
    RequestSnapshot snapshot(bridge_.store());
    if (ValuePtr doc = bridge_.store().load_yaml(checked, READONLY)) document = *doc;
  } catch (const std::exception&) {
    document = Value();  // no readable dataset: the schema of nothing
  }
  std::vector<std::string> allowed = local_open_api_stage_allowed_actions();
  std::sort(allowed.begin(), allowed.end());
  std::vector<const LocalApiRoute*> sorted;
  for (const auto& route : local_open_api_routes()) sorted.push_back(&route);
  // Sorted by method and then path, so the GET routes come before the POST ones; the table itself
  // keeps its order, since pointers are sorted rather than entries.
  std::stable_sort(sorted.begin(), sorted.end(), [](const LocalApiRoute* a, const LocalApiRoute* b) {
    return std::tie(a->method, a->path) < std::tie(b->method, b->path);
  });
  Value routes = Value::make_list();
  for (const auto* route : sorted) routes.push_back(describe_local_api_route(*route));
  Value boundary = vmap(
      {{"bind_host", "127.0.0.1"},
       {"requires_running_gui_instance", true},
       {"dataset_source", "current_gui_session"},
       {"explicit_route_allowlist", true},
       {"inventory_write_enabled", false},
       {"notes",
        vlist({"This API is loopback-only.", "It does not execute inventory write tools.",
               "GUI handoff routes prepare or stage work for human review.",
               "The Host header must be a loopback authority; cross-origin browser requests are rejected (DNS-rebinding "
               "guard).",
               "Every request needs the access token (open_api.token in the GUI config, made when the API is first "
               "enabled); present it via 'Authorization: Bearer <token>' or 'X-Tundrel-Token'.",
               "POST bodies are limited to 2 MiB."})}});
  Value result = vmap({{"service", "local_open_api"},
                       {"boundary", std::move(boundary)},
                       {"validation_modes", texts_value(local_open_api_validation_modes())},
                       {"stage_allowed_actions", texts_value(allowed)},
                       {"stage_plan_schema", local_open_api_stage_plan_schema()},
                       {"dataset_schema", build_inventory_dataset_schema_payload(document)},
                       {"response_shapes", build_inventory_response_shapes_payload()},
                       {"client_hints", client_hints()},
                       {"routes", std::move(routes)}});
  return {0, local_api_envelope(true, "Local API capabilities", std::move(result))};
}

LocalApiReply LocalOpenApiController::health(const Value&) const {
  const std::string path = current_path();
  std::error_code ec;
  // The error_code form keeps a failing file test from throwing: an unreachable path just reports
  // false, and the route answers with ok either way.
  const bool exists = !path.empty() && fs::exists(path, ec);
  return {0, local_api_envelope(true, "ok",
                                vmap({{"service", "local_open_api"}, {"dataset_path", path}, {"dataset_exists", exists}}))};
}

LocalApiReply LocalOpenApiController::datasets(const Value&) const {
  const std::string current = current_path();
  const Value rows = list_or_empty(managed_dataset_rows());
  Value out = Value::make_list();
  for (const Value& row : rows.as_list()) {
    std::string p = trimmed_str(row.get("yaml_path"));
    // Rows without a path are skipped. The rest are made absolute and have ".." resolved by text
    // alone, so the file need not exist and links are not followed.
    if (p.empty()) continue;
    fs::path abs = fs::absolute(fs::path(p)).lexically_normal();
    std::string name = trimmed_str(row.get("name"));
    if (name.empty()) name = abs.parent_path().filename().string();
    out.push_back(vmap({{"dataset_name", name},
                        {"dataset_path", abs.string()},
                        {"is_current", !current.empty() && paths_equal(abs, fs::path(current))}}));
  }
  const std::int64_t count = static_cast<std::int64_t>(out.size());
  return {0, local_api_envelope(true, "Managed datasets", vmap({{"datasets", std::move(out)}, {"count", count}}))};
}

LocalApiReply LocalOpenApiController::session(const Value&) const {
  const std::string path = current_path();
  std::error_code ec;
  const bool exists = !path.empty() && fs::exists(path, ec);
  return {0, local_api_envelope(true, "Current GUI session",
                                vmap({{"dataset_path", path},
                                      {"dataset_name", dataset_name_of(path)},
                                      {"dataset_exists", exists}}))};
}

LocalApiReply LocalOpenApiController::search(const Value& q) const {
  // Parameters that were not sent stay out of the map, except for the defaults: mode fuzzy, status
  // all, sort_order desc and case_sensitive false. The position goes on as text, so "A5" and "5"
  // are both left for the tool to read.
  Value params = Value::make_map();
  put_text(params, q, "query", true);
  put_text(params, q, "mode", true, "fuzzy");
  put_int(params, q, "record_id", 1);
  put_int(params, q, "box", 1);
  put_text(params, q, "position", true);
  put_int(params, q, "max_results", 1);
  params.set("case_sensitive", flag_arg(arg(q, "case_sensitive", true), false));
  put_text(params, q, "status", true, "all");
  put_text(params, q, "sort_by", true);
  put_text(params, q, "sort_order", true, "desc");
  // The tool's answer is the whole body and the status is 200 even when its ok is false.
  return {200, read_tool("search_records", params)};
}

LocalApiReply LocalOpenApiController::filter(const Value& q) const {
  Value params = Value::make_map();
  put_text(params, q, "keyword", true);
  put_int(params, q, "box", 1);
  put_text(params, q, "color_value", true);
  params.set("include_inactive", flag_arg(arg(q, "include_inactive", true), false));
  Value filters = json_object_arg(arg(q, "column_filters", true), "column_filters");
  if (!filters.is_null()) params.set("column_filters", std::move(filters));
  put_text(params, q, "sort_by", true, "location");
  put_text(params, q, "sort_order", true, "asc");
  // No limit is sent unless the caller gives one of at least 1; offset may be 0 and is 0 by
  // default.
  put_int(params, q, "limit", 1);
  put_int(params, q, "offset", 0, 0);
  return {200, read_tool("filter_records", params)};
}

LocalApiReply LocalOpenApiController::stats(const Value& q) const {
  Value params = Value::make_map();
  put_int(params, q, "box", 1);
  const bool include_inactive = flag_arg(arg(q, "include_inactive", true), false);
  params.set("include_inactive", include_inactive);
  const bool summary_only = flag_arg(arg(q, "summary_only", true), false);
  // Both flags are converted before the tool runs, so a bad value costs no read. summary_only is
  // not a tool parameter; it is applied to the answer below.
  Value response = read_tool("generate_stats", params);
  // A failed answer passes through whole, so its error is not lost in a summary.
  if (summary_only && truthy(response.get("ok"))) {
    const Value& r = response.get("result");
    Value summary;
    // With a box the summary holds that box's numbers, without one the totals over the inventory;
    // a member the result lacks is copied as null.
    if (params.contains("box")) {
      summary = vmap({{"summary_only", true}, {"box", r.get("box")}});
      for (const char* key : {"box_total_slots", "box_occupied", "box_empty", "box_occupancy_rate", "box_record_count",
                              "record_count"})
        summary.set(key, r.get(key));
    } else {
      summary = vmap({{"summary_only", true}});
      for (const char* key : {"total_slots", "slots_per_box", "total_occupied", "total_empty", "total_capacity",
                              "occupancy_rate", "record_count"})
        summary.set(key, r.get(key));
    }
    summary.set("include_inactive", r.contains("include_inactive") ? r.get("include_inactive") : Value(include_inactive));
    if (!params.contains("box")) {
      const Value& boxes = r.get("boxes");
      // Counts the entries whether boxes is a map or a list, and gives null rather than 0 when it
      // is neither.
      summary.set("box_count", boxes.is_map() || boxes.is_list() ? Value(static_cast<std::int64_t>(boxes.size()))
                                                                 : Value());
    }
    // r points into response, so this assignment must stay after the last read from it.
    response.set("result", std::move(summary));
  }
  return {200, std::move(response)};
}

LocalApiReply LocalOpenApiController::validate(const Value& q) const {
  std::string mode = "auto";
  const Value& requested = arg(q, "mode", true);
  // Blank counts as not given and keeps "auto". Given text is matched trimmed and in lower case,
  // and the normalized form is what the validator gets.
  if (!absent(requested)) {
    std::string given = requested.is_string() ? std::string(requested.as_string()) : requested.text();
    std::string norm = lower_trimmed(given);
    const auto& modes = local_open_api_validation_modes();
    if (std::find(modes.begin(), modes.end(), norm) == modes.end()) {
      Error e("Invalid validation mode: " + given);
      e.field = "mode";
      e.expected_type = "string";
      e.accepted_values = texts_value(modes);
      e.example_request = vmap({{"mode", "current_inventory"}, {"fail_on_warnings", false}});
      throw e;
    }
    mode = norm;
  }
  const bool fail_on_warnings = flag_arg(arg(q, "fail_on_warnings", true), false);
  // Parameters are checked before the dataset, so a bad mode is reported even when no dataset is
  // open.
  const fs::path path = verified_current_path();
  RequestSnapshot snapshot(bridge_.store());
  return {200, validate_yaml_file(bridge_.store(), path, mode, fail_on_warnings)};
}

LocalApiReply LocalOpenApiController::focus(const Value&) const {
  LocalApiGuiHost* host = host_;
  // offers and focus_window run inside one on_gui call, which spares a second trip to the GUI
  // thread. Without a host the outcome is the same marker as for a hand-off that is not offered.
  // The other hand-off routes follow this pattern.
  Value focused = host ? on_gui([host]() -> Value {
    if (!host->offers(LocalApiHandoff::focus)) return UNAVAILABLE;
    return host->focus_window();
  })
                       : Value(UNAVAILABLE);
  if (is_unavailable(focused)) return unavailable("internal_error", "Focus handler is unavailable.");
  return {0, local_api_envelope(true, "Focused GUI window", vmap({{"focused", true}}))};
}

LocalApiReply LocalOpenApiController::switch_dataset(const Value& body) const {
  // Refused even when dataset_name is present too: callers pick from the managed rows and cannot
  // point the window at a path of their own.
  if (body.contains("yaml_path")) {
    Error e("yaml_path is not supported; use dataset_name.");
    e.field = "yaml_path";
    e.expected_type = "managed dataset name";
    e.example_request = switch_example();
    throw e;
  }
  const Value& raw = body.get("dataset_name");
  std::string name = raw.is_null() ? "" : raw.is_string() ? std::string(raw.as_string()) : raw.text();
  if (trim_text(name).empty()) {
    Error e("dataset_name is required.");
    e.field = "dataset_name";
    e.expected_type = "string";
    e.example_request = switch_example();
    throw e;
  }
  // Off by default here, while the prefill and staging routes focus unless told not to.
  const bool focus = flag_arg(body.get("focus"), false);
  std::string target;
  const Value rows = list_or_empty(managed_dataset_rows());
  for (const Value& row : rows.as_list()) {
    std::string p = trimmed_str(row.get("yaml_path"));
    if (p.empty()) continue;
    std::string row_name = trimmed_str(row.get("name"));
    if (row_name.empty()) row_name = fs::path(p).parent_path().filename().string();
    // The first row with the name wins. Unnamed rows are matched by folder, so
    // "inv/cell-lines/data.yaml" answers to "cell-lines".
    if (row_name == name) {
      target = fs::absolute(fs::path(p)).lexically_normal().string();
      break;
    }
  }
  if (target.empty())
    return {404, local_api_envelope(false, "Managed dataset not found: " + name, Value(), "dataset_not_found")};

  LocalApiGuiHost* host = host_;
  Value outcome = host ? on_gui([host, target, focus]() -> Value {
    if (!host->offers(LocalApiHandoff::switch_dataset)) return UNAVAILABLE;
    // The old path is read in the same call as the switch and before it, since afterwards the
    // window would already give the new one.
    std::string previous = host->current_dataset_path();
    std::string opened = host->switch_dataset(target, "api_switch");
    bool focused = focus && host->offers(LocalApiHandoff::focus) ? host->focus_window() : false;
    return vmap({{"previous", previous}, {"opened", opened}, {"focused", focused}});
  })
                       : Value(UNAVAILABLE);
  if (is_unavailable(outcome)) return unavailable("dataset_switch_unavailable", "Dataset switch handler is unavailable.");

  const std::string previous = str_or_empty(outcome.get("previous"));
  const std::string opened = str_or_empty(outcome.get("opened"));
  // The reply shows the path the window reports as opened, and the requested one if it reports
  // none.
  const std::string shown = opened.empty() ? target : opened;
  // Switching to the dataset already open is not a change, though the switch was still carried
  // out; with nothing open before, any path shown is one.
  const bool changed = previous.empty() ? !shown.empty() : !paths_equal(fs::path(shown), fs::path(previous));
  Value result = vmap({{"dataset_name", dataset_name_of(shown)},
                       {"dataset_path", shown},
                       {"previous_dataset_name", dataset_name_of(previous)},
                       {"previous_dataset_path", previous},
                       {"focused", outcome.get("focused")}});
  return {200, handoff_envelope("Switched current dataset", std::move(result), changed || focus,
                                "managed_dataset_session_switch")};
}

LocalApiReply LocalOpenApiController::prefill_takeout(const Value& body) const {
  Value prefill = Value::make_map();
  auto record_id = int_arg(body.get("record_id"), "record_id", std::nullopt, 1);
  auto box = int_arg(body.get("box"), "box", std::nullopt, 1);
  std::optional<std::int64_t> position;
  // The layout is loaded only when a position needs it, so a request with just a record_id does
  // not read the dataset file here.
  if (!absent(body.get("position"))) {
    Value layout = current_layout(verified_current_path());
    try {
      position = local_api_position(body.get("position"), layout, "position");
    } catch (const std::exception& e) {
      throw field_error(e.what(), "position", "string-or-integer");
    }
  }
  if (record_id) prefill.set("record_id", *record_id);
  if (box) prefill.set("box", *box);
  if (position) prefill.set("position", *position);
  // record_id is enough by itself; otherwise both others are needed, so box 1 alone or position 5
  // alone is refused.
  if (!record_id && !(box && position)) {
    Error e("Provide record_id or both box and position.");
    e.field = "record_id";
    e.expected_type = "integer or {box, position}";
    e.example_request = vmap({{"record_id", 1}, {"focus", true}});
    throw e;
  }
  const bool focus = flag_arg(body.get("focus"), true);
  LocalApiGuiHost* host = host_;
  Value focused = host ? on_gui([host, prefill, focus]() -> Value {
    if (!host->offers(LocalApiHandoff::prefill_takeout)) return UNAVAILABLE;
    host->prefill_takeout(prefill);
    // The form is filled before the window comes to the front, and the focus happens only if the
    // window offers that as well.
    return focus && host->offers(LocalApiHandoff::focus) ? host->focus_window() : false;
  })
                       : Value(UNAVAILABLE);
  if (is_unavailable(focused)) return unavailable("gui_handoff_unavailable", "Takeout prefill handler is unavailable.");
  return {200, handoff_envelope("Prepared takeout context in GUI", vmap({{"prefill", prefill}, {"focused", focused}}),
                                true, "gui_handoff")};
}

LocalApiReply LocalOpenApiController::prefill_add(const Value& body) const {
  const Value example = vmap({{"box", 1}, {"position", "A1"}, {"focus", true}});
  auto box = int_arg(body.get("box"), "box", std::nullopt, 1);
  if (!box) {
    Error e("box is required.");
    e.field = "box";
    e.expected_type = "integer";
    e.example_request = example;
    throw e;
  }
  const Value& positions_in = body.get("positions");
  const Value& position_in = body.get("position");
  // A positions list with entries wins and position is then ignored. An empty list, or a value
  // that is not a list, falls back to position.
  const bool has_list = positions_in.is_list() && positions_in.size() > 0;
  if (!has_list && absent(position_in)) {
    Error e("Provide position or positions.");
    e.field = "position";
    e.expected_type = "string-or-integer or array";
    e.example_request = example;
    throw e;
  }
  Value layout = current_layout(verified_current_path());
  Value positions = Value::make_list();
  if (has_list) {
    for (std::size_t i = 0; i < positions_in.size(); ++i) {
      // The index goes into the field name, so a bad second entry is reported as "positions[1]".
      const std::string field = "positions[" + std::to_string(i) + "]";
      try {
        positions.push_back(local_api_position(positions_in.at(i), layout, field));
      } catch (const std::exception& e) {
        throw field_error(e.what(), field, "string-or-integer");
      }
    }
  } else {
    try {
      positions.push_back(local_api_position(position_in, layout, "position"));
    } catch (const std::exception& e) {
      throw field_error(e.what(), "position", "string-or-integer");
    }
  }
  // positions holds at least one entry by now, so at(0) exists: ["A1", "A2"] sends both numbers
  // and the first as position, a single position sends a list of one.
  Value prefill = vmap({{"box", *box}, {"position", positions.at(0)}, {"positions", positions}});
  const bool focus = flag_arg(body.get("focus"), true);
  LocalApiGuiHost* host = host_;
  Value focused = host ? on_gui([host, prefill, focus]() -> Value {
    if (!host->offers(LocalApiHandoff::prefill_add)) return UNAVAILABLE;
    host->prefill_add(prefill);
    return focus && host->offers(LocalApiHandoff::focus) ? host->focus_window() : false;
  })
                       : Value(UNAVAILABLE);
  if (is_unavailable(focused)) return unavailable("gui_handoff_unavailable", "Add prefill handler is unavailable.");
  return {200, handoff_envelope("Prepared add-entry context in GUI", vmap({{"prefill", prefill}, {"focused", focused}}),
                                true, "gui_handoff")};
}

LocalApiReply LocalOpenApiController::prefill_ai_prompt(const Value& body) const {
  const Value& raw = body.get("prompt");
  // The trimmed prompt is what gets checked, handed over and counted, so a prompt of spaces is
  // refused.
  std::string prompt = raw.is_null() ? "" : std::string(trim_text(raw.is_string() ? std::string(raw.as_string()) : raw.text()));
  if (prompt.empty()) {
    Error e("prompt is required.");
    e.field = "prompt";
    e.expected_type = "string";
    e.example_request = vmap({{"prompt", "show the K562 records"}, {"focus", true}});
    throw e;
  }
  const bool focus = flag_arg(body.get("focus"), true);
  LocalApiGuiHost* host = host_;
  Value done = host ? on_gui([host, prompt, focus]() -> Value {
    if (!host->offers(LocalApiHandoff::prefill_ai_prompt)) return UNAVAILABLE;
    // Focus is left to the host here, which gets the flag; focus_window is not called, and the
    // reply's focused repeats the request.
    host->prefill_ai_prompt(prompt, focus);
    return true;
  })
                    : Value(UNAVAILABLE);
  if (is_unavailable(done)) return unavailable("gui_handoff_unavailable", "AI prompt prefill handler is unavailable.");
  // Counts code points instead of UTF-8 bytes: "已复核" gives 3, not 9.
  const std::int64_t length = static_cast<std::int64_t>(utf8_to_u32(prompt).size());
  return {200, handoff_envelope("Prepared AI prompt in GUI", vmap({{"focused", focus}, {"prompt_length", length}}),
                                true, "gui_handoff")};
}

LocalApiReply LocalOpenApiController::read_stage_plan(const Value&) const {
  if (!plan_store_) return unavailable("plan_store_unavailable", "Plan store is unavailable.");
  // The store is read directly, without a trip to the GUI thread, and needs no host; the plan can
  // therefore be read even when staging is not offered.
  Value items = plan_store_->list_items();
  const std::int64_t count = static_cast<std::int64_t>(items.size());
  return {200, local_api_envelope(true, "Current staged GUI plan", vmap({{"count", count}, {"items", std::move(items)}}),
                                  Value(),
                                  vmap({{"effect", "gui_stage_state"},
                                        {"executed", false},
                                        {"staged", false},
                                        {"inventory_written", false},
                                        {"gui_changed", false}}))};
}

LocalApiReply LocalOpenApiController::clear_stage_plan(const Value&) const {
  if (!plan_store_) return unavailable("plan_store_unavailable", "Plan store is unavailable.");
  // clear hands back the removed items, whose number decides gui_changed: an already empty plan
  // gives 0 and false. The total is asked of the store afterwards rather than assumed to be 0.
  Value cleared = plan_store_->clear();
  const std::int64_t n = static_cast<std::int64_t>(cleared.size());
  const std::int64_t total = static_cast<std::int64_t>(plan_store_->count());
  return {200, handoff_envelope("Cleared staged GUI plan", vmap({{"cleared_count", n}, {"total_count", total}}), n > 0,
                                "gui_stage_only")};
}

LocalApiReply LocalOpenApiController::stage_plan(const Value& body) const {
  if (!plan_store_) return unavailable("plan_store_unavailable", "Plan store is unavailable.");
  const Value& items_in = body.get("items");
  if (!items_in.is_list() || items_in.size() == 0) {
    Error e("items must be a non-empty list.");
    e.field = "items";
    e.expected_type = "non-empty array";
    e.example_request = vmap({{"items", vlist({example_add_item()})}});
    throw e;
  }
  std::vector<std::string> allowed = local_open_api_stage_allowed_actions();
  std::sort(allowed.begin(), allowed.end());
  // All items are checked and rewritten in a list of their own before the store is touched, so an
  // error in the last one leaves the plan as it was.
  Value items = Value::make_list();
  for (std::size_t i = 0; i < items_in.size(); ++i) {
    const Value& element = items_in.at(i);
    const std::string field = "items[" + std::to_string(i) + "]";
    if (!element.is_map()) throw field_error(field + " must be an object.", field, "object");
    Value item = element;
    const std::string action = normalize_plan_action(item.get("action"));
    if (std::find(allowed.begin(), allowed.end(), action) == allowed.end()) {
      Error e("Action is not allowed for local API staging: " + action, 409, "plan_action_not_allowed");
      e.field = field + ".action";
      e.expected_type = "string";
      e.accepted_values = texts_value(allowed);
      e.example_request = vmap({{"items", vlist({example_takeout_item()})}});
      e.extra.set("blocked_items", vlist({vmap({{"action", action},
                                                {"error_code", "plan_action_not_allowed"},
                                                {"message", "Only add/edit/takeout/move can be staged through local API."}})}));
      throw e;
    }
    item.set("action", action);
    // Whatever the body says, these items come from the API.
    item.set("source", "api");
    // Runs after the action is normalized, because the keys it copies depend on it.
    backfill_payload(item, action);
    items.push_back(std::move(item));
  }
  const Value& mode_in = body.get("mode");
  // Null and blank both mean merge; " Replace " is accepted as replace.
  std::string mode = mode_in.is_null() ? "merge" : lower_trimmed(mode_in.is_string() ? std::string(mode_in.as_string()) : mode_in.text());
  if (mode.empty()) mode = "merge";
  if (mode != "merge" && mode != "replace") {
    Error e("mode must be 'merge' or 'replace'.");
    e.field = "mode";
    e.expected_type = "string";
    e.accepted_values = vlist({"merge", "replace"});
    throw e;
  }
  const bool focus = flag_arg(body.get("focus"), true);
  // Done before the lock is taken, so waiting for the GUI thread or a bad path does not hold up
  // other stage requests.
  const fs::path path = verified_current_path();

  Value outcome;
  {
    // One stage request at a time: judging the items and changing the store are separate steps in
    // the host, and a second request between them could be judged against a plan that is about to
    // change. The block ends before the window is focused, which needs no lock.
    std::lock_guard<std::mutex> lock(staging_mutex_);
    LocalApiGuiHost* host = host_;
    const std::string path_text = path.string();
    // Used on either thread, so it captures copies and flattens the outcome into a map, which
    // on_gui can carry as a Value.
    auto stage = [host, items, mode, path_text]() -> Value {
      if (!host->offers(LocalApiHandoff::stage_plan)) return UNAVAILABLE;
      LocalApiStageOutcome o = host->stage_plan_items(items, mode, path_text);
      return vmap({{"refusal", o.refusal},
                   {"gate", o.gate},
                   {"total_count", static_cast<std::int64_t>(o.total_count)}});
    };
    if (!host)
      outcome = Value(UNAVAILABLE);
    else if (host->stages_on_any_thread())
      outcome = stage();  // the gate's preflight stays off the GUI thread
    else
      outcome = on_gui(std::move(stage));
  }
  if (is_unavailable(outcome)) return unavailable("gui_handoff_unavailable", "Plan staging handler is unavailable.");
  const Value& refusal = outcome.get("refusal");
  // A refusal comes before the gate ran, so it is tested first; the gate is null then and would
  // otherwise read as failed validation.
  if (!refusal.is_null()) {
    return {409, local_api_envelope(false, str_or_empty(refusal.get("message")), Value(),
                                    refusal.get("error_code").is_null() ? Value("plan_stage_refused")
                                                                        : refusal.get("error_code"))};
  }
  const Value& gate = outcome.get("gate");
  // Either sign stops the request: nothing was stored, and the reply lists the blocked items and
  // errors with the gate's stats.
  if (!truthy(gate.get("ok")) || truthy(gate.get("blocked"))) {
    return {409, local_api_envelope(false, "Plan items failed validation.", vmap({{"stats", gate.get("stats")}}),
                                    "plan_stage_blocked",
                                    vmap({{"blocked_items", list_or_empty(gate.get("blocked_items"))},
                                          {"errors", list_or_empty(gate.get("errors"))}}))};
  }
  Value accepted = list_or_empty(gate.get("accepted_items"));
  // Items the gate found to be staged already are kept apart and reported as already_staged_count;
  // they still count as a reason to show the window.
  Value noop = list_or_empty(gate.get("noop_items"));
  const bool anything = accepted.size() > 0 || noop.size() > 0;
  bool focused = false;
  if (focus && anything && host_) {
    LocalApiGuiHost* host = host_;
    // The plan has been changed by now, so a failure to focus is logged and reported as focused
    // false; letting it out would make a finished staging look failed.
    try {
      focused = truthy(on_gui([host]() -> Value {
        return host->offers(LocalApiHandoff::focus) ? Value(host->focus_window()) : Value(false);
      }));
    } catch (const std::exception& e) {
      std::cerr << "warning: stage-plan focus failed: " << e.what() << "\n";
      focused = false;
    }
  }
  const std::int64_t staged_count = static_cast<std::int64_t>(accepted.size());
  const std::int64_t noop_count = static_cast<std::int64_t>(noop.size());
  Value result = vmap({{"mode", mode},
                       {"staged_count", staged_count},
                       {"already_staged_count", noop_count},
                       {"total_count", outcome.get("total_count")},
                       {"items", std::move(accepted)},
                       {"noop_items", std::move(noop)},
                       {"focused", focused},
                       {"stats", gate.get("stats")}});
  // gui_changed is also true for replace with nothing accepted, since the old plan may have gone,
  // and when focus was merely asked for.
  return {200, handoff_envelope("Plan items staged in GUI", std::move(result), anything || focus || mode == "replace",
                                "gui_stage_only", /*staged=*/true)};
}

}  // namespace tundrel
