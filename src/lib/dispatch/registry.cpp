/*
 * Holds the table of tool descriptors and answers lookups on it. Small helpers build the parameter
 * schemas and the flags, make joins them into a descriptor, and build_descriptors lists them and
 * then adds what direct callers need to know. On first use registry() builds the table, checks it
 * and derives the contracts and name lists; the lookups below read that one object, which does not
 * change afterwards, so the pointers and references they hand out stay valid. Code that runs
 * during the build must work on the list it is given, because asking registry() from there would
 * re-enter its own initialization.
 */
#include "lib/dispatch/registry.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "lib/base/helpers.h"
#include "lib/tools/box_tools.h"
#include "lib/tools/csv_export.h"
#include "lib/tools/entries.h"
#include "lib/tools/read_tools.h"
#include "lib/tools/rollback_tool.h"
#include "lib/tools/takeout_move.h"

namespace tundrel {

namespace {

// --- Schema pieces ------------------------------------------------------------

Value with_description(Value schema, std::string_view description) {
  // An empty description adds no key at all, so a contract carries no blank text and
  // direct_call_parameters has nothing to append.
  if (!description.empty()) schema.set("description", description);
  return schema;
}

// integer_min(1) gives {type: integer, minimum: 1}. The minimum is stored as an int, which is the
// kind schema_type_text looks for when it prints "integer >= 1".
Value integer_min(std::int64_t minimum, std::string_view description = {}) {
  return with_description(vmap({{"type", "integer"}, {"minimum", minimum}}), description);
}
Value string_param(std::string_view description = {}) {
  return with_description(vmap({{"type", "string"}}), description);
}
Value boolean_param(std::string_view description = {}) {
  return with_description(vmap({{"type", "boolean"}}), description);
}
Value number_param(std::string_view description = {}) {
  return with_description(vmap({{"type", "number"}}), description);
}
Value object_param(std::string_view description = {}) {
  return with_description(vmap({{"type", "object"}}), description);
}
// The values keep their written order, and schema_type_text shows them in that order. Each view is
// copied into a Value here, so the views need to live no longer than the call.
Value enum_param(std::initializer_list<std::string_view> values, std::string_view description = {}) {
  Value list = Value::make_list();
  for (auto v : values) list.push_back(Value(v));
  return with_description(vmap({{"type", "string"}, {"enum", std::move(list)}}), description);
}
// minItems is set in each case, while a max_items of 0 or less means no upper bound and leaves
// maxItems out. The options of the question tool use array_of(string_param(), 2, 5), which asks
// for two to five strings.
Value array_of(Value items, std::int64_t min_items, std::int64_t max_items = 0) {
  Value out = vmap({{"type", "array"}, {"items", std::move(items)}, {"minItems", min_items}});
  if (max_items > 0) out.set("maxItems", max_items);
  return out;
}

// An internal integer position or its display text ("A5").
Value position_value() {
  // The lower bound belongs to the integer branch alone; the string branch takes any text, so
  // whether "A5" names a real position is not settled by the schema. schema_type_text renders this
  // as "integer >= 1 or string".
  return vmap({{"anyOf", vlist({vmap({{"type", "integer"}, {"minimum", 1}}), vmap({{"type", "string"}})})}});
}

// Builds an object schema that admits no undeclared parameter. The properties come as a vector
// because the map keeps insertion order, and that order is the one in which direct_call_parameters
// lists them; a name given twice would keep its first place and its last schema. Names in required
// are not compared with the properties here, so a new entry has to spell both alike.
Value closed_object(std::vector<std::pair<std::string, Value>> properties, std::vector<std::string> required) {
  Value props = Value::make_map();
  for (auto& [k, v] : properties) props.set(k, std::move(v));
  Value req = Value::make_list();
  for (auto& r : required) req.push_back(Value(r));
  return vmap({{"type", "object"},
               {"properties", std::move(props)},
               {"required", std::move(req)},
               {"additionalProperties", false}});
}

// The staged form is flat, with from_box and from_position side by side. A direct call of the
// function takes a nested from: {box, position} instead, which is why add_direct_call_facts
// describes the entries of takeout separately.
Value takeout_entry() {
  return closed_object({{"record_id", integer_min(1)}, {"from_box", integer_min(1)}, {"from_position", position_value()}},
                       {"record_id", "from_box", "from_position"});
}
// Like takeout_entry with a target added; all five names are required. The direct form nests both
// ends as from and to.
Value move_entry() {
  return closed_object({{"record_id", integer_min(1)},
                        {"from_box", integer_min(1)},
                        {"from_position", position_value()},
                        {"to_box", integer_min(1)},
                        {"to_position", position_value()}},
                       {"record_id", "from_box", "from_position", "to_box", "to_position"});
}

// Shared by recent_stored and recent_frozen. Their functions take days or count, so {basis:
// "days", value: 7} has to pass through recent_selector_to_function before a direct call.
Value recent_parameters() {
  return closed_object({{"basis", enum_param({"days", "count"})}, {"value", integer_min(1)}}, {"basis", "value"});
}

constexpr std::string_view SEARCH_QUERY_DESCRIPTION =
    "Optional search text (cell line, short name, notes, etc). Text normalizes spaces, hyphens, and underscores as "
    "equivalent separators; record IDs are not part of text matching; use record_id for ID lookup. empty or '*' "
    "skips text filtering.";
constexpr std::string_view SEARCH_MODE_DESCRIPTION =
    "Search strategy over separator-normalized text: fuzzy = whole-text substring match, keywords = AND-match where "
    "each token is a substring of some record token (so 'sg' matches 'sg2'), exact = scalar equality against one "
    "normalized field value.";

// --- Descriptor building ------------------------------------------------------

struct Flags {
  ToolApiFn function;  // the Tool API function, "tool_<name>"; none for the agent's own tools
  bool is_write = false;
  bool is_migration = false;
  // Needed when is_write is set; the batch helpers set it without being write tools.
  std::optional<std::string> plan_action;
  // "handler" makes apply_tool_descriptor_defaults fill in a handler name; "special" leaves the
  // tool without one.
  std::string dispatch_style = "handler";
  std::optional<std::string> write_api_attr;
  // Both this and agent_enabled start as true, so a plain Flags{} describes a public agent tool
  // with neither a function nor a bridge, as staged_plan uses it. Tools for the window or the plan
  // executor have to switch both off.
  bool public_contract = true;
  bool agent_enabled = true;
  std::optional<GuiBridgeSpec> gui_bridge;
};

// Joins the texts, the schema and the flags into one descriptor. Defaults are applied last because
// the handler names they fill in depend on the name, the agent flag, the dispatch style and the
// write flag set before. The flags come by value, so a caller can pass the same Flags twice and
// change a few fields in between.
ToolDescriptor make(std::string name, std::string description, Value parameters, std::string notes, Flags f) {
  ToolDescriptor d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.parameters = std::move(parameters);
  d.notes = std::move(notes);
  if (f.function) {
    // Reads d.name because name has already been moved from. The result, "tool_takeout" for
    // takeout, is the key find_function searches by, and the write_api_attr and tool_api_attr
    // texts must match such a key or the check of the table fails. A tool without a function gets
    // no function name and cannot be resolved.
    d.function_name = "tool_" + d.name;
    d.function = std::move(f.function);
  }
  d.is_write = f.is_write;
  d.is_migration = f.is_migration;
  d.plan_action = std::move(f.plan_action);
  d.dispatch_style = std::move(f.dispatch_style);
  d.gui_bridge = std::move(f.gui_bridge);
  d.write_api_attr = std::move(f.write_api_attr);
  d.public_contract = f.public_contract;
  d.agent_enabled = f.agent_enabled;
  return apply_tool_descriptor_defaults(std::move(d));
}

// Describes how the window may call a tool. The positional names set both which arguments may come
// by position and their order, and those without an entry in defaults are the required ones. A
// default of null still counts as a default, because required_args asks whether the key is there
// and not what it holds. The name is copied rather than moved since it is used twice.
GuiBridgeSpec bridge(std::string name, std::string strategy, std::vector<std::string> positional,
                     Value defaults = Value::make_map(), Value fixed = Value::make_map()) {
  GuiBridgeSpec out;
  out.method_name = name;
  out.strategy = std::move(strategy);
  out.tool_api_attr = "tool_" + name;
  out.positional_payload_args = std::move(positional);
  out.defaults = std::move(defaults);
  out.fixed_kwargs = std::move(fixed);
  return out;
}

// is_public drives two flags together: a read that is not public is neither in the contracts nor
// offered to the agent. export_inventory_csv and collect_timeline are such reads and bring a GUI
// bridge instead.
Flags read_flags(ToolApiFn function, bool is_public = true, std::optional<GuiBridgeSpec> gui = std::nullopt) {
  Flags f;
  f.function = std::move(function);
  f.public_contract = is_public;
  f.agent_enabled = is_public;
  f.gui_bridge = std::move(gui);
  return f;
}
// Sets no function, so these tools cannot be resolved by function name, and leaves the agent flags
// on. use_skill and question take these flags as well, which puts them into MIGRATION_TOOL_NAMES
// beside the file tools.
Flags migration_flags() {
  Flags f;
  f.is_migration = true;
  return f;
}
// Flags of a tool that is staged as a plan item: public, open to the agent, with a plan action and
// a write bridge. tool has to be the same name that is passed to make, because make builds the
// function name from its own argument while the two attribute texts are built from this one. With
// positional left empty the bridge takes keyword arguments only.
Flags write_flags(ToolApiFn function, std::string tool, std::string action, std::vector<std::string> positional = {},
                  Value defaults = Value::make_map()) {
  Flags f;
  f.function = std::move(function);
  f.is_write = true;
  f.plan_action = std::move(action);
  f.write_api_attr = "tool_" + tool;
  f.gui_bridge = bridge(tool, "write", std::move(positional), std::move(defaults));
  return f;
}
// Flags of a write that the window makes directly. is_write stays false, so no plan action or
// stage handler is asked for and the tool stays out of WRITE_TOOLS; the write bridge still makes
// the check demand a write_api_attr that names a known function.
Flags gui_write_flags(ToolApiFn function, std::string tool, std::vector<std::string> positional, Value defaults) {
  Flags f;
  f.function = std::move(function);
  f.write_api_attr = "tool_" + tool;
  f.public_contract = false;
  f.agent_enabled = false;
  f.gui_bridge = bridge(tool, "write", std::move(positional), std::move(defaults));
  return f;
}

// --- Direct calls ---------------------------------------------------------------
//
// The command line (and later the local API) passes a tool function's own
// parameters. The contracts are written for the agent's staging; where a
// function takes something else, the registry says what.

Value invalid_tool_input(const std::string& message) {
  // Refusals come back as an ordinary failed response, not as an exception, so a direct caller
  // sees them in the same shape as other tool failures.
  return vmap({{"ok", false}, {"error_code", "invalid_tool_input"}, {"message", message}});
}

// recent_stored's contract selects by basis/value, the function by days/count:
// a caller that follows the contract must not silently get the default ten records.
std::optional<Value> recent_selector_to_function(Value& args) {
  // Without either key there is nothing to translate, and days or count pass through untouched.
  // One of the two is enough to go on, so {value: 5} alone is refused below for its missing basis.
  if (!args.contains("basis") && !args.contains("value")) return std::nullopt;
  const Value& raw = args.get("basis");
  // A missing or non-string basis becomes the empty text and falls into the refusal below. Blanks
  // and case do not matter: " Days " is read as "days".
  const std::string basis = raw.is_string() ? ascii_lower(trim_text(raw.as_string())) : std::string();
  if (basis != "days" && basis != "count") return invalid_tool_input("basis must be one of: days, count");
  if (args.get("value").is_null()) return invalid_tool_input("value is required");
  // Tests for the keys, not their values, so even days: null beside basis is refused. Without this
  // test the set at the end could overwrite a value the caller gave.
  if (args.contains("days") || args.contains("count"))
    return invalid_tool_input("give either basis/value or days/count, not both");
  // Copied before the erases, because get returns a reference into args that would not survive the
  // removal.
  Value value = args.get("value");
  args.erase("basis");
  args.erase("value");
  // The basis is the name of the function's parameter: {basis: "count", value: 5} becomes {count:
  // 5}. The edits come after the last refusal, so a refused call leaves args as they were, and
  // nullopt tells the caller to go on with the changed map.
  args.set(basis, std::move(value));
  return std::nullopt;
}

// Finds a descriptor in the list being built, since the finished registry cannot be asked yet. The
// reference holds as long as the list does not grow. A misspelt name throws, which surfaces when
// the registry is first used.
ToolDescriptor& descriptor_in(std::vector<ToolDescriptor>& list, std::string_view name) {
  for (auto& d : list)
    if (d.name == name) return d;
  throw std::logic_error("no tool descriptor " + std::string(name));
}

// Records where a function's own parameters differ from the contract. A non-empty
// function_parameters replaces the whole list that direct_call_parameters would derive from the
// schema, so each list here has to be complete and must be kept in step by hand when a function
// changes.
void add_direct_call_facts(std::vector<ToolDescriptor>& out) {
  descriptor_in(out, "add_entry").function_parameters = {
      {"box", "integer >= 1 (required)"},
      {"positions",
       "list of positions (integers or shown text such as \"A5\"), or a text such as \"1,3,5-7\" (required)"},
      {"stored_at", "date YYYY-MM-DD (required)"},
      {"frozen_at", "older name of stored_at"},
      {"fields", "object of field values shared by every new record"}};
  // Two names differ from the contract: the date is date_str rather than date, and the source of
  // each entry is a nested from.
  descriptor_in(out, "takeout").function_parameters = {
      {"entries", "list of {record_id, from: {box, position}} (required)"}, {"date_str", "date YYYY-MM-DD (required)"}};
  descriptor_in(out, "move").function_parameters = {
      {"entries", "list of {record_id, from: {box, position}, to: {box, position}} (required)"},
      {"date_str", "date YYYY-MM-DD (required)"}};
  // source_event is a parameter of the function and of the bridge but not of the public contract,
  // which has backup_path alone.
  descriptor_in(out, "rollback").function_parameters = {
      {"backup_path", "string: a backup under the dataset's backups/ (required)"},
      {"source_event", "object: the audit event being undone"}};
  // Both tools share one contract and therefore one adapter. The notes list the two ways of
  // selecting side by side, and the adapter refuses a call that mixes them.
  for (const char* recent : {"recent_stored", "recent_frozen"}) {
    ToolDescriptor& d = descriptor_in(out, recent);
    d.function_parameters = {{"basis", "one of \"days\", \"count\" (with value; or give days or count directly)"},
                             {"value", "integer >= 1"},
                             {"days", "integer >= 1"},
                             {"count", "integer >= 1"}};
    // The adapter works on the caller's argument map in place and returns a response only when it
    // refuses.
    d.adapt_contract_args = &recent_selector_to_function;
  }
  // The contract's view and range are left out of this list, so a direct caller is not told of
  // them.
  descriptor_in(out, "query_takeout_events").function_parameters = {{"date", "string YYYY-MM-DD"},
                                                                   {"days", "integer >= 1"},
                                                                   {"start_date", "string YYYY-MM-DD"},
                                                                   {"end_date", "string YYYY-MM-DD"},
                                                                   {"action", "string: takeout or move"},
                                                                   {"max_records", "integer >= 0"}};
  // full_records_for_gui is missing from the contract; the bridge sets it through its fixed
  // arguments, and a direct caller may give it.
  descriptor_in(out, "generate_stats").function_parameters = {
      {"box", "integer >= 1"}, {"include_inactive", "boolean"}, {"full_records_for_gui", "boolean"}};
  // The function's own name for the choice is operation, while the contract says action and lists
  // more spellings for it and for renumber_mode.
  descriptor_in(out, "manage_boxes").function_parameters = {
      {"operation", "one of \"add\", \"remove\" (also accepted as action) (required)"},
      {"count", "integer >= 1"},
      {"box", "integer >= 1"},
      {"renumber_mode", "one of \"keep_gaps\", \"renumber_contiguous\""}};
  // The batch tools write whatever dry_run says.
  for (const char* batch : {"batch_add_entries", "batch_edit_entries"})
    descriptor_in(out, batch).supports_dry_run = false;
}

// Lists the tools in the order that carries through to the contracts, the write and migration
// names, the plan actions and the iterators. Moving a block therefore changes what callers see.
// Names and bridge methods must be unique over the whole list, which check_tool_descriptors
// verifies once the list is complete.
std::vector<ToolDescriptor> build_descriptors() {
  std::vector<ToolDescriptor> out;
  // Matches the number of entries below and merely saves regrowth; a further tool works without
  // changing it.
  out.reserve(33);

  // Reads.
  out.push_back(make("list_empty_positions", "List empty positions, optionally within one box.",
                     closed_object({{"box", integer_min(1)}}, {}), "",
                     read_flags(&tool_list_empty_positions, true,
                                bridge("list_empty_positions", "read", {"box"}, vmap({{"box", Value()}})))));
  // output_path has no default, so it is required through the bridge as well as in the schema.
  out.push_back(
      make("export_inventory_csv", "Export the full inventory snapshot as CSV for GUI workflows.",
           closed_object({{"output_path", string_param()}}, {"output_path"}), "",
           read_flags(&tool_export_inventory_csv, false, bridge("export_inventory_csv", "read", {"output_path"}))));
  // Neither parameter is required: a call without arguments has the defaults of 7 days and
  // all_history false to draw on.
  out.push_back(make("collect_timeline", "Collect aggregated takeout/move timeline statistics for GUI dashboards.",
                     closed_object({{"days", integer_min(1)}, {"all_history", boolean_param()}}, {}), "",
                     read_flags(&tool_collect_timeline, false,
                                bridge("collect_timeline", "read", {"days", "all_history"},
                                       vmap({{"days", 7}, {"all_history", false}})))));
  out.push_back(make(
      "search_records",
      "Search inventory records via separator-normalized text and structured filters. Use status=all|active|inactive "
      "and optional sort_by/sort_order.",
      closed_object(
          {{"query", string_param(SEARCH_QUERY_DESCRIPTION)},
           {"mode", enum_param({"fuzzy", "exact", "keywords"}, SEARCH_MODE_DESCRIPTION)},
           {"max_results", integer_min(1)},
           {"case_sensitive", boolean_param()},
           {"box", integer_min(1)},
           {"position", position_value()},
           {"record_id", integer_min(1)},
           {"status", enum_param({"all", "active", "inactive"},
                                 "Record status scope: all records, active only, or inactive only.")},
           {"sort_by", enum_param({"box", "position", "stored_at", "id"}, "Sort field. Defaults to stored_at.")},
           {"sort_order", enum_param({"asc", "desc"}, "Sort direction. Defaults to desc.")}},
          {}),
      "", read_flags(&tool_search_records)));
  // The default map covers all nine positional names, so required_args is empty for this bridge.
  // The position of each name counts, because a window call such as ["hela", 2] fills keyword and
  // box from the front of the list; a new parameter belongs at the end.
  out.push_back(make(
      "filter_records",
      "Filter inventory records using Overview table semantics: keyword, box, color_key value, include_inactive, "
      "column filters, and table sorting.",
      closed_object(
          {{"keyword", string_param("Optional table keyword search applied to the rendered row text.")},
           {"box", integer_min(1)},
           {"color_value", string_param("Optional value of the current dataset color_key field.")},
           {"include_inactive", boolean_param()},
           {"column_filters",
            object_param("Optional per-column filter map. Each value must be one of list/text/number/date filter "
                         "configs.")},
           {"sort_by", string_param("Optional table column name to sort by. Defaults to location.")},
           {"sort_order", enum_param({"asc", "desc"}, "Sort direction. Defaults to asc.")},
           {"limit", integer_min(1)},
           {"offset", integer_min(0)}},
          {}),
      "",
      read_flags(&tool_filter_records, true, bridge("filter_records", "read",
                              {"keyword", "box", "color_value", "include_inactive", "column_filters", "sort_by",
                               "sort_order", "limit", "offset"},
                              vmap({{"keyword", ""},
                                    {"box", Value()},
                                    {"color_value", Value()},
                                    {"include_inactive", false},
                                    {"column_filters", Value()},
                                    {"sort_by", "location"},
                                    {"sort_order", "asc"},
                                    {"limit", Value()},
                                    {"offset", 0}})))));
  // No bridge here, so the window cannot call this tool by method. Direct callers get the
  // basis/value form translated by the adapter.
  out.push_back(make("recent_stored", "List recently stored records by a basis/value selector.", recent_parameters(),
                     "", read_flags(&tool_recent_stored)));
  out.push_back(make("recent_frozen", "Deprecated alias for recent_stored.", recent_parameters(), "",
                     read_flags(&tool_recent_frozen)));
  // No parameter is required and the schema does not rule out combinations such as date together
  // with days; that is left to the function.
  out.push_back(make("query_takeout_events", "Query takeout/move events, or request aggregated summary by range.",
                     closed_object({{"date", string_param()},
                                    {"days", integer_min(1)},
                                    {"start_date", string_param()},
                                    {"end_date", string_param()},
                                    {"action", string_param()},
                                    {"max_records", integer_min(0)},
                                    {"view", enum_param({"events", "summary"})},
                                    {"range", enum_param({"7d", "30d", "90d", "all"})}},
                                   {}),
                     "", read_flags(&tool_query_takeout_events)));
  out.push_back(make(
      "list_audit_timeline",
      "List persisted audit-table timeline rows sorted by audit_seq desc. Use action=backup rows as the source of "
      "truth for rollback backup_path selection.",
      closed_object({{"limit", integer_min(1)},
                     {"offset", integer_min(0)},
                     {"action_filter", string_param()},
                     {"status_filter", string_param()},
                     {"start_date", string_param()},
                     {"end_date", string_param()}},
                    {}),
      "",
      read_flags(&tool_list_audit_timeline, true, bridge("list_audit_timeline", "read",
                              {"limit", "offset", "action_filter", "status_filter", "start_date", "end_date"},
                              vmap({{"limit", 50},
                                    {"offset", 0},
                                    {"action_filter", Value()},
                                    {"status_filter", Value()},
                                    {"start_date", Value()},
                                    {"end_date", Value()}})))));
  out.push_back(make("recommend_positions", "Recommend empty positions for new tubes.",
                     closed_object({{"count", integer_min(1)},
                                    {"box_preference", integer_min(1)},
                                    {"strategy", enum_param({"consecutive", "same_row", "any"})}},
                                   {}),
                     "", read_flags(&tool_recommend_positions)));
  // The last map holds fixed arguments. full_records_for_gui stands neither in the positional
  // names nor in the schema, so the agent's contract does not offer it.
  out.push_back(make("generate_stats", "Generate inventory statistics. With box set, returns box-only statistics.",
                     closed_object({{"box", integer_min(1)}, {"include_inactive", boolean_param()}}, {}), "",
                     read_flags(&tool_generate_stats, true,
                                bridge("generate_stats", "read", {"box", "include_inactive"},
                                       vmap({{"box", Value()}, {"include_inactive", false}}),
                                       vmap({{"full_records_for_gui", true}})))));
  // At least one id is needed, each 1 or more; an empty list does not satisfy the schema.
  out.push_back(make("get_raw_entries", "Fetch raw inventory records by ID list.",
                     closed_object({{"ids", array_of(integer_min(1), 1)}}, {"ids"}), "",
                     read_flags(&tool_get_raw_entries)));

  // The migration workspace.
  out.push_back(make(
      "shell",
      "Run one non-interactive shell command. Defaults to the session current directory; use repo-relative paths.",
      closed_object({{"command", string_param("Terminal command text to execute exactly as provided.")},
                     {"description", string_param("Clear and concise command purpose (recommended 5-10 words).")},
                     {"timeout", number_param("Optional timeout in milliseconds.")},
                     {"workdir", string_param("Optional repo-relative directory. Defaults to session current_workdir.")},
                     {"engine", enum_param({"auto", "bash", "powershell"}, "Shell engine. Defaults to auto.")}},
                    {"command", "description"}),
      "", migration_flags()));
  // Like the other tools of this group it has no function here, so a lookup of "tool_fs_list"
  // finds nothing; the agent reaches it through its handler name "_run_fs_list".
  out.push_back(make("fs_list", "List files/directories under repository-relative path.",
                     closed_object({{"path", string_param("Repository-relative path (defaults to '.').")},
                                    {"max_entries", integer_min(1)}},
                                   {}),
                     "", migration_flags()));
  out.push_back(make("fs_read", "Read one text file under repository-relative path.",
                     closed_object({{"path", string_param("Repository-relative file path.")},
                                    {"encoding", string_param()}},
                                   {"path"}),
                     "", migration_flags()));
  out.push_back(make(
      "fs_write",
      "Write one small text file under repository-relative path (migrate/ only). Use this for checklists, schema "
      "notes, or generated text; do not use it to copy an existing whole file.",
      closed_object({{"path", string_param("Repository-relative file path under migrate/.")},
                     {"content", string_param()},
                     {"overwrite", boolean_param()}},
                    {"path", "content"}),
      "", migration_flags()));
  out.push_back(make(
      "fs_copy",
      "Copy one existing file to a repository-relative destination under migrate/. Prefer this over fs_write when "
      "materializing a whole-file passthrough or moving validated outputs into place.",
      closed_object({{"src", string_param("Repository-relative source file path.")},
                     {"dst", string_param("Repository-relative destination file path under migrate/.")},
                     {"overwrite", boolean_param()}},
                    {"src", "dst"}),
      "", migration_flags()));
  // This contract uses camel-case parameter names, unlike the snake-case names around it; they are
  // part of the interface and must be sent as written.
  out.push_back(make("fs_edit", "Replace text in one file under migrate/ by old/new string matching.",
                     closed_object({{"filePath", string_param("Repository-relative file path under migrate/.")},
                                    {"oldString", string_param("The text to replace.")},
                                    {"newString", string_param("Replacement text; must differ from oldString.")},
                                    {"replaceAll", boolean_param("Replace all occurrences of oldString (default false).")}},
                                   {"filePath", "oldString", "newString"}),
                     "", migration_flags()));
  out.push_back(make(
      "validate",
      "Validate a repository-relative YAML file. Managed inventory paths use current inventory semantics; other YAML "
      "paths use document validation semantics. Returns errors and warnings only and does not write side-effect "
      "files.",
      closed_object({{"path", string_param("Repository-relative path to a .yaml/.yml file.")}}, {"path"}), "",
      migration_flags()));
  out.push_back(make("import_migration_output",
                     "Import migrate/output/vo2_inventory.yaml as a new managed dataset after explicit human "
                     "confirmation.",
                     closed_object({{"confirmation_token", string_param()}, {"target_dataset_name", string_param()}},
                                   {"confirmation_token", "target_dataset_name"}),
                     "confirmation_token must be exactly APPROVE_INGEST. Always ask user for target_dataset_name via "
                     "question before importing.",
                     migration_flags()));

  // Plan writes.
  out.push_back(make(
      "add_entry",
      "Add new stored sample records in one box; `positions` can be batched, while one shared `fields` object "
      "applies to every created tube in that call.",
      closed_object({{"box", integer_min(1)},
                     {"positions", vmap({{"anyOf", vlist({array_of(position_value(), 1), vmap({{"type", "string"}})})}})},
                     {"stored_at", string_param()},
                     {"fields", object_param()},
                     {"dry_run", boolean_param()}},
                    {"box", "positions", "stored_at"}),
      "Provide sample metadata through `fields` using declared keys (e.g. fields.cell_line, fields.note, "
      "fields.<custom_field>). Per-position metadata is not supported; split into multiple add_entry calls (or "
      "staged items) when cell_line/note differs.",
      write_flags(&tool_add_entry, "add_entry", "add")));
  // minProperties 1 rules out an edit that changes nothing. Through the bridge record_id and
  // fields are required, since they are the two positional names without a default, and the three
  // that follow fall back to theirs. None of those three appears in the agent's contract.
  out.push_back(make("edit_entry", "Edit metadata fields of an existing record.",
                     closed_object({{"record_id", integer_min(1)},
                                    {"fields", vmap({{"type", "object"}, {"minProperties", 1}})}},
                                   {"record_id", "fields"}),
                     "",
                     write_flags(&tool_edit_entry, "edit_entry", "edit",
                                 {"record_id", "fields", "execution_mode", "auto_backup", "request_backup_path"},
                                 vmap({{"execution_mode", Value()},
                                       {"auto_backup", true},
                                       {"request_backup_path", Value()}}))));
  // No positional names are passed to write_flags, so the window must give entries and date by
  // keyword.
  out.push_back(make("takeout", "Record takeout for one or more tubes using explicit source box/position.",
                     closed_object({{"entries", array_of(takeout_entry(), 1)},
                                    {"date", string_param()},
                                    {"dry_run", boolean_param()}},
                                   {"entries", "date"}),
                     "", write_flags(&tool_takeout, "takeout", "takeout")));
  // Set up like takeout, with entries that need a target as well as a source.
  out.push_back(make("move", "Record move for one or more tubes using explicit source/target box+position.",
                     closed_object({{"entries", array_of(move_entry(), 1)},
                                    {"date", string_param()},
                                    {"dry_run", boolean_param()}},
                                   {"entries", "date"}),
                     "", write_flags(&tool_move, "move", "move")));

  // The plan executor's batch forms: they execute plan actions but are staged
  // by nobody, so they are not write tools of the agent.
  {
    // One Flags object serves both helpers. make receives a copy, so f still holds its function
    // after the first call and the second one changes just three fields. With is_write left false
    // the check asks for no stage handler, and indeed forbids one.
    Flags f;
    f.function = &tool_batch_add_entries;
    f.plan_action = "add";
    // build_write_capabilities reads this attribute to tell the executor which function carries
    // out the action.
    f.write_api_attr = "tool_batch_add_entries";
    f.public_contract = false;
    f.agent_enabled = false;
    out.push_back(make("batch_add_entries",
                       "Internal helper that batches multiple add_entry payloads into one write cycle.",
                       closed_object({{"entries", array_of(vmap({{"type", "object"}}), 1)}}, {"entries"}), "", f));
    // The public and agent flags set above stay off for the second helper too.
    f.function = &tool_batch_edit_entries;
    f.plan_action = "edit";
    f.write_api_attr = "tool_batch_edit_entries";
    out.push_back(make("batch_edit_entries",
                       "Internal helper that batches multiple edit_entry payloads into one write cycle.",
                       closed_object({{"entries", array_of(vmap({{"type", "object"}}), 1)}}, {"entries"}), "", f));
  }

  // All four bridge parameters have a default, so required_args is empty here even though the
  // contract requires backup_path. A bridge call without it passes the argument binding with null.
  out.push_back(make("rollback",
                     "Rollback inventory YAML to a backup snapshot using explicit backup_path from list_audit_timeline.",
                     closed_object({{"backup_path", string_param()}}, {"backup_path"}),
                     "Always provide explicit backup_path selected from action=backup rows in list_audit_timeline.",
                     write_flags(&tool_rollback, "rollback", "rollback",
                                 {"backup_path", "source_event", "execution_mode", "request_backup_path"},
                                 vmap({{"backup_path", Value()},
                                       {"source_event", Value()},
                                       {"execution_mode", Value()},
                                       {"request_backup_path", Value()}}))));

  // Direct writes of the GUI.
  out.push_back(make("set_box_tag", "Set or clear one box tag through the GUI bridge.",
                     closed_object({{"box", integer_min(1)},
                                    {"tag", string_param()},
                                    {"execution_mode", string_param()},
                                    {"dry_run", boolean_param()},
                                    {"auto_backup", boolean_param()},
                                    {"request_backup_path", string_param()}},
                                   {"box"}),
                     "",
                     gui_write_flags(&tool_set_box_tag, "set_box_tag",
                                     {"box", "tag", "execution_mode", "dry_run", "auto_backup", "request_backup_path"},
                                     vmap({{"tag", ""},
                                           {"execution_mode", Value()},
                                           {"dry_run", false},
                                           {"auto_backup", true},
                                           {"request_backup_path", Value()}}))));
  // indexing is the one positional name without a default and so the one required argument. The
  // bridge parameters that follow are the usual write options, in the same order as for
  // set_box_tag.
  out.push_back(make("set_box_layout_indexing", "Set box position indexing mode through the GUI bridge.",
                     closed_object({{"indexing", enum_param({"numeric", "alphanumeric"})},
                                    {"execution_mode", string_param()},
                                    {"dry_run", boolean_param()},
                                    {"auto_backup", boolean_param()},
                                    {"request_backup_path", string_param()}},
                                   {"indexing"}),
                     "",
                     gui_write_flags(&tool_set_box_layout_indexing, "set_box_layout_indexing",
                                     {"indexing", "execution_mode", "dry_run", "auto_backup", "request_backup_path"},
                                     vmap({{"execution_mode", Value()},
                                           {"dry_run", false},
                                           {"auto_backup", true},
                                           {"request_backup_path", Value()}}))));
  {
    // Confirmed by the user, written at once: no plan action.
    Flags f;
    // Renumbering asks the plan store through the call's context.
    f.function = [](const fs::path& p, const Value& r, const ToolCallContext& ctx) {
      // The store's items travel in the call context; the wrapper passes them as the function's
      // fourth argument, which the common function signature has no place for.
      return tool_manage_boxes(p, r, ctx, ctx.staged_plan_items);
    };
    // The write bridge makes this attribute compulsory, and it also keeps the tool out of the
    // plain reads in build_read_capabilities. Since is_write stays false, the public contract
    // carries no write marker and the tool is missing from WRITE_TOOLS.
    f.write_api_attr = "tool_manage_boxes";
    // The empty list means that the window can pass keyword arguments only.
    f.gui_bridge = bridge("manage_boxes", "write", {});
    out.push_back(make(
        "manage_boxes", "Safely add/remove inventory boxes (human confirmation required).",
        closed_object({{"action", enum_param({"add", "remove", "add_boxes", "increase", "remove_box", "delete"})},
                       {"count", integer_min(1)},
                       {"box", integer_min(1)},
                       {"renumber_mode", enum_param({"keep_gaps", "renumber_contiguous", "keep", "gaps", "renumber",
                                                     "compact", "reindex"})},
                       {"dry_run", boolean_param()}},
                      {"action"}),
        "", f));
  }

  // Agent utilities.
  out.push_back(make(
      "use_skill",
      "Load one built-in skill by exact skill name and return its instructions plus bundled resource lists.",
      closed_object({{"skill_name", string_param()}}, {"skill_name"}),
      "Use this when a request matches an advertised built-in skill. Call it explicitly instead of silently reading "
      "skill files.",
      migration_flags()));
  {
    // "special" is set before make runs, so no handler name is filled in and
    // iter_agent_dispatch_descriptors passes the tool by. The agent flag stays on, which the check
    // accepts for this style without a handler.
    Flags f = migration_flags();
    f.dispatch_style = "special";
    out.push_back(make("question", "Ask one clarifying question with explicit options.",
                       closed_object({{"question", string_param()}, {"options", array_of(string_param(), 2, 5)}},
                                     {"question", "options"}),
                       "question tool is not a write tool and must run alone.", f));
  }
  // Default flags suffice: it has no function, no bridge and no plan action, and the agent runs it
  // through "_run_staged_plan". index starts at 0, unlike the ids and box numbers elsewhere.
  out.push_back(make("staged_plan", "List/remove/clear staged plan items.",
                     closed_object({{"action", enum_param({"list", "remove", "clear"})}, {"index", integer_min(0)}},
                                   {"action"}),
                     "", Flags{}));
  // Has to follow the last push_back, because it searches the list by name and throws for a tool
  // that is not there yet.
  add_direct_call_facts(out);
  return out;
}

// An empty text counts as missing, so the defaults replace it and the check reports it just like
// an absent one.
bool present(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

struct Registry {
  // Owns the descriptors that lookups point into. It must not grow or be reordered once registry()
  // has returned, or those pointers would dangle.
  std::vector<ToolDescriptor> descriptors;
  // Public tools by name, including the internal _write and _migration markers that
  // get_tool_contracts strips from its copy.
  Value contracts = Value::make_map();
  std::vector<std::string> write_tools;
  std::vector<std::string> migration_tools;
  // Maps a tool name to its plan action, for example add_entry to add.
  Value write_to_action = Value::make_map();
  // Each action once, in the order of first use: add, edit, takeout, move, rollback.
  std::vector<std::string> plan_actions;
};

// The function-local static is built once, on the first call, and the language makes concurrent
// first calls wait for it. If the build throws, the object does not exist and the next call tries
// again.
const Registry& registry() {
  static const Registry reg = [] {
    Registry r;
    r.descriptors = build_descriptors();
    // Checks the list directly, before anything is derived from it. A fault in the table thus
    // stops the first lookup with its message instead of showing later as a missing tool.
    if (auto problem = check_tool_descriptors(r.descriptors)) throw std::logic_error(*problem);
    for (const auto& d : r.descriptors) {
      // The batch helpers and the window's own reads and writes end here; they remain in
      // descriptors, where a lookup by name still finds them.
      if (!d.public_contract) continue;
      r.contracts.set(d.name, d.contract_spec());
      if (d.is_write) {
        r.write_tools.push_back(d.name);
        if (d.plan_action) {
          r.write_to_action.set(d.name, *d.plan_action);
          // Keeps the list free of repeats should two public write tools share an action.
          if (std::find(r.plan_actions.begin(), r.plan_actions.end(), *d.plan_action) == r.plan_actions.end())
            r.plan_actions.push_back(*d.plan_action);
        }
      }
      if (d.is_migration) r.migration_tools.push_back(d.name);
    }
    return r;
  }();
  return reg;
}

// Names the tool that carries out each plan action. That is not the tool that staged it for add
// and edit, where the batch form writes many items at once. It reads the finished registry and so
// must not be called while that is being built.
std::vector<BatchCapability> build_write_capabilities() {
  auto cap = [](std::string action, std::string tool, std::string notes = {}) {
    BatchCapability c;
    c.action = std::move(action);
    c.tool_name = tool;
    const ToolDescriptor* d = get_tool_descriptor(tool);
    // An unknown tool or one without a write function leaves the capability's attribute as it was
    // constructed, with no error raised here.
    if (d && d->write_api_attr) c.write_api_attr = d->write_api_attr;
    c.notes = std::move(notes);
    return c;
  };
  return {cap("add", "batch_add_entries"), cap("edit", "batch_edit_entries"), cap("takeout", "takeout"),
          cap("move", "move"), cap("rollback", "rollback", "Rollback must be executed alone.")};
}

// Collects reads from two sides: public tools that neither write nor migrate, and tools with a
// read bridge even when they are not public. export_inventory_csv comes in by the second way,
// search_records by the first, and list_empty_positions meets both but is added once.
std::vector<BatchCapability> build_read_capabilities() {
  std::vector<std::string> names;
  for (const auto& d : all_tool_descriptors()) {
    bool plain_read = d.public_contract && !d.is_write && !d.is_migration && !d.write_api_attr;
    bool gui_read = d.gui_bridge && d.gui_bridge->strategy == "read";
    if (plain_read || gui_read) names.push_back(d.name);
  }
  // Sorted by name, so the order here does not follow the table.
  std::sort(names.begin(), names.end());
  std::vector<BatchCapability> out;
  for (auto& n : names) {
    BatchCapability c;
    c.action = n;
    c.tool_name = n;
    c.read_only = true;
    // Reads are not run as plan items, so the action is simply the tool's own name and execution
    // is switched off.
    c.supports_execute = false;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// --- Descriptors ------------------------------------------------------------------

std::vector<std::string> GuiBridgeSpec::required_args() const {
  // Keeps the positional order. For edit_entry the names record_id and fields come out, because
  // the other three have defaults.
  std::vector<std::string> out;
  for (const auto& name : positional_payload_args)
    if (!defaults.contains(name)) out.push_back(name);
  return out;
}

// The markers and the notes are added only when they apply, so a reader must treat a missing
// _write as false. description, parameters and notes are copied, which leaves the descriptor
// independent of the contract.
Value ToolDescriptor::contract_spec() const {
  Value contract = vmap({{"description", description}, {"parameters", parameters}});
  if (!notes.empty()) contract.set("notes", notes);
  if (is_write) contract.set("_write", true);
  if (is_migration) contract.set("_migration", true);
  return contract;
}

// Fills in handler names by convention, "_run_takeout" and "_stage_items_takeout" for takeout, but
// keeps a name that is already set. Tools closed to the agent and those with the "special" style
// get no agent handler, and tools that are not write tools get no stage handler; the check relies
// on exactly this split.
ToolDescriptor apply_tool_descriptor_defaults(ToolDescriptor d) {
  if (d.agent_enabled && d.dispatch_style == "handler" && !present(d.agent_handler_attr))
    d.agent_handler_attr = "_run_" + d.name;
  if (d.is_write && !present(d.stage_handler_attr)) d.stage_handler_attr = "_stage_items_" + d.name;
  return d;
}

// Returns the first problem found, in table order, or nullopt when the list is consistent. It
// expects descriptors that have had their defaults applied, since a handler tool without a handler
// name is an error here. It works on the list passed in alone, so it can run during the registry's
// build and on any other list.
std::optional<std::string> check_tool_descriptors(const std::vector<ToolDescriptor>& descriptors,
                                                  const std::function<bool(std::string_view)>& function_exists) {
  // By default a function exists when a descriptor of this list holds it.
  auto exists = [&](std::string_view fn) {
    // A test given by the caller replaces the scan of the list entirely; the two are not combined.
    if (function_exists) return function_exists(fn);
    return std::any_of(descriptors.begin(), descriptors.end(),
                       [fn](const ToolDescriptor& d) { return d.function && d.function_name == fn; });
  };
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> methods;
  for (const auto& d : descriptors) {
    if (!names.insert(d.name).second) return "Duplicate tool descriptor: " + d.name;

    // Checked in both directions: a handler tool of the agent must have a handler name, and a tool
    // closed to the agent must not have one, so a flag switched off without clearing the name is
    // caught.
    if (d.agent_enabled) {
      if (d.dispatch_style != "handler" && d.dispatch_style != "special")
        return "Unsupported dispatch_style for " + d.name + ": " + d.dispatch_style;
      if (d.dispatch_style == "handler" && !present(d.agent_handler_attr))
        return "Missing agent_handler_attr for " + d.name;
    } else if (present(d.agent_handler_attr)) {
      return "Non-agent tool " + d.name + " must not define agent_handler_attr";
    }

    // The plan action is demanded of write tools but not forbidden to others, because the batch
    // helpers carry one. The stage handler is forbidden to others.
    if (d.is_write) {
      if (!present(d.plan_action)) return "Missing plan_action for write tool " + d.name;
      if (!present(d.stage_handler_attr)) return "Missing stage_handler_attr for write tool " + d.name;
    } else if (present(d.stage_handler_attr)) {
      return "Non-write tool " + d.name + " must not define stage_handler_attr";
    }

    // Three signs make a tool write-capable: the write flag, a write function or a write bridge.
    // Each of them alone requires an attribute that names an existing function, so a window tool
    // cannot have a write bridge without one.
    const bool write_bridge = d.gui_bridge && d.gui_bridge->strategy == "write";
    if (d.is_write || present(d.write_api_attr) || write_bridge) {
      if (!present(d.write_api_attr)) return "Missing write_api_attr for write-capable tool " + d.name;
      // The dereference relies on the line above having returned for a missing attribute.
      if (!exists(*d.write_api_attr)) return "Invalid write_api_attr for " + d.name + ": " + *d.write_api_attr;
    }

    if (d.gui_bridge) {
      const GuiBridgeSpec& b = *d.gui_bridge;
      if (b.strategy != "read" && b.strategy != "write")
        return "Unsupported GUI bridge strategy for " + d.name + ": " + b.strategy;
      if (b.method_name.empty()) return "Missing GUI bridge method_name for " + d.name;
      if (b.tool_api_attr.empty()) return "Missing GUI bridge tool_api_attr for " + d.name;
      if (!exists(b.tool_api_attr)) return "Invalid GUI bridge tool_api_attr for " + d.name + ": " + b.tool_api_attr;
      // Method names have a set of their own, because they may differ from tool names and must be
      // unique among bridges.
      if (!methods.insert(b.method_name).second) return "Duplicate GUI bridge method_name: " + b.method_name;
    }
  }
  return std::nullopt;
}

const std::vector<ToolDescriptor>& all_tool_descriptors() { return registry().descriptors; }

// An exact, case-sensitive search; an unknown name gives a null pointer that the caller has to
// test. The pointer leads into the registry and is not to be freed.
const ToolDescriptor* get_tool_descriptor(std::string_view name) {
  for (const auto& d : all_tool_descriptors())
    if (d.name == name) return &d;
  return nullptr;
}

namespace {
// Gathers pointers into the registry in table order. The vector belongs to the caller, the
// descriptors do not.
template <typename Pred>
std::vector<const ToolDescriptor*> select(Pred pred) {
  std::vector<const ToolDescriptor*> out;
  for (const auto& d : all_tool_descriptors())
    if (pred(d)) out.push_back(&d);
  return out;
}
}  // namespace

std::vector<const ToolDescriptor*> iter_tool_descriptors() {
  return select([](const ToolDescriptor& d) { return d.public_contract; });
}
// Selects the same tools as WRITE_TOOLS, as descriptors rather than names. The batch helpers fail
// both conditions.
std::vector<const ToolDescriptor*> iter_write_tool_descriptors() {
  return select([](const ToolDescriptor& d) { return d.public_contract && d.is_write; });
}
// Leaves out question, whose style is "special", so a caller that builds its handlers from this
// list must deal with that tool by itself.
std::vector<const ToolDescriptor*> iter_agent_dispatch_descriptors() {
  return select([](const ToolDescriptor& d) { return d.agent_enabled && d.dispatch_style == "handler"; });
}
// Does not ask for a public contract, since the window also offers tools that the agent does not
// see.
std::vector<const ToolDescriptor*> iter_gui_bridge_descriptors() {
  return select([](const ToolDescriptor& d) { return d.gui_bridge.has_value(); });
}

// The shared map itself, with the internal markers still in it; get_tool_contracts gives a copy
// without them.
const Value& TOOL_CONTRACTS() { return registry().contracts; }
const std::vector<std::string>& WRITE_TOOLS() { return registry().write_tools; }
const std::vector<std::string>& MIGRATION_TOOL_NAMES() { return registry().migration_tools; }
const Value& WRITE_TOOL_TO_PLAN_ACTION() { return registry().write_to_action; }
const std::vector<std::string>& VALID_PLAN_ACTIONS() { return registry().plan_actions; }

// Compares exactly, so "Add" or " add" is refused here although get_write_capability would accept
// both.
bool is_valid_plan_action(std::string_view action) {
  const auto& actions = VALID_PLAN_ACTIONS();
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

Value get_tool_contracts() {
  Value out = Value::make_map();
  for (const auto& e : TOOL_CONTRACTS().as_map()) {
    // A deep copy, so that erasing the markers leaves the shared contracts untouched.
    Value contract = e.value;
    contract.erase("_write");
    contract.erase("_migration");
    out.set(e.key(), std::move(contract));
  }
  return out;
}

// --- Tool API functions by name ---------------------------------------------------

namespace {
// Tool names are unique and function names derive from them, so at most one descriptor can match.
// The result points into the registry, and tools without a function are passed over.
const ToolApiFn* find_function(std::string_view name) {
  for (const auto& d : all_tool_descriptors())
    if (d.function && d.function_name == name) return &d.function;
  return nullptr;
}
}  // namespace

bool tool_api_function_exists(std::string_view name) { return find_function(name) != nullptr; }

// Use tool_api_function_exists first where an unknown name is an expected case, because this one
// throws. The reference stays valid after the call, as the function object lives in the registry.
const ToolApiFn& resolve_tool_api_callable(std::string_view name) {
  const ToolApiFn* fn = find_function(name);
  if (!fn) throw std::invalid_argument(std::string(name) + " is not callable");
  return *fn;
}

// --- Direct calls -------------------------------------------------------------------

bool is_call_context_key(std::string_view key) {
  return std::find(CALL_CONTEXT_KEYS.begin(), CALL_CONTEXT_KEYS.end(), key) != CALL_CONTEXT_KEYS.end();
}

// Describes a schema in a few words. A list of allowed values wins over the type, then come a
// single type, a list of types and the alternatives; a schema with none of these reads as "value".
// An enum of add and remove gives: one of "add", "remove".
std::string schema_type_text(const Value& schema) {
  std::string out;
  const Value& en = schema.get("enum");
  if (en.is_list()) {
    out = "one of ";
    for (std::size_t i = 0; i < en.size(); ++i) out += (i ? ", \"" : "\"") + en.at(i).text() + "\"";
  } else if (schema.get("type").is_string()) {
    out = schema.get("type").text();
    // The element schema is described by the same function, so the ids of get_raw_entries read as
    // "list of integer >= 1", where the bound is that of the element.
    if (out == "array" && schema.get("items").is_map()) out = "list of " + schema_type_text(schema.get("items"));
  } else if (schema.get("type").is_list()) {
    const Value& types = schema.get("type");
    for (std::size_t i = 0; i < types.size(); ++i) out += (i ? " or " : "") + types.at(i).text();
  } else if (schema.get("oneOf").is_list() || schema.get("anyOf").is_list()) {
    // oneOf takes precedence when a schema has both lists. Each alternative brings its own bound,
    // which is why a position reads as "integer >= 1 or string".
    const Value& alts = schema.get("oneOf").is_list() ? schema.get("oneOf") : schema.get("anyOf");
    for (std::size_t i = 0; i < alts.size(); ++i) out += (i ? " or " : "") + schema_type_text(alts.at(i));
  } else {
    out = "value";
  }
  // Only an integer bound is shown; a missing one reads as the shared null and adds nothing.
  if (schema.get("minimum").is_int()) out += " >= " + schema.get("minimum").text();
  return out;
}

std::vector<ParameterNote> direct_call_parameters(const ToolDescriptor& d) {
  // Hand-written notes replace the schema's list as a whole, without merging. A new schema
  // parameter of such a tool stays invisible here until its note is added too.
  if (!d.function_parameters.empty()) return d.function_parameters;
  std::vector<ParameterNote> out;
  const Value& props = d.parameters.get("properties");
  const Value& required = d.parameters.get("required");
  if (!props.is_map()) return out;
  for (const auto& e : props.as_map()) {
    // Keys of the call context are left out because they are not listed as a tool's own
    // parameters.
    if (is_call_context_key(e.key())) continue;
    std::string text = schema_type_text(e.value);
    if (required.is_list())
      for (const Value& r : required.as_list())
        if (r.is_string() && r.as_string() == e.key()) text += " (required)";
    // Comes after the required mark, so the command of shell reads "string (required): Terminal
    // command text to execute exactly as provided."
    if (e.value.get("description").is_string()) text += ": " + e.value.get("description").text();
    out.push_back({std::string(e.key()), std::move(text)});
  }
  return out;
}

// --- Capabilities -------------------------------------------------------------------

const std::vector<BatchCapability>& iter_write_capabilities() {
  // Built on the first call, when the registry can already be read, and kept from then on, so
  // get_write_capability may return pointers into it.
  static const std::vector<BatchCapability> caps = build_write_capabilities();
  return caps;
}
const std::vector<BatchCapability>& iter_read_capabilities() {
  // Kept in the same way; get_read_capability points into this vector.
  static const std::vector<BatchCapability> caps = build_read_capabilities();
  return caps;
}

// Takes loosely written text: " Add " finds the capability of add. An unknown action gives a null
// pointer.
const BatchCapability* get_write_capability(std::string_view action) {
  const std::string key = lower_trimmed(action);
  for (const auto& c : iter_write_capabilities())
    if (c.action == key) return &c;
  return nullptr;
}

// Trims blanks but keeps the case, unlike the lookup by action, so "Search_Records" finds nothing.
const BatchCapability* get_read_capability(std::string_view tool_name) {
  const std::string_view key = trim_text(tool_name);
  for (const auto& c : iter_read_capabilities())
    if (c.tool_name == key) return &c;
  return nullptr;
}

// Sorts plan items into one group per action, in the order in which the actions first appear.
// Actions add, move, " Add" at positions 0, 1, 2 give a group add with item_indexes [0, 2] and a
// group move with [1]. The input is left unchanged, and anything but a list gives no groups.
Value group_plan_items_by_action(const Value& items) {
  Value groups = Value::make_list();
  if (!items.is_list()) return groups;
  // Maps an action to its place in groups. The map's own sorting does not show in the result,
  // which follows groups.
  std::map<std::string, std::size_t> index_of;
  const List& list = items.as_list();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // An item that is no map reads as null here and is skipped like one without an action. Skipped
    // items still count in the numbering, so the indexes always refer to the input list.
    const Value& action = list[i].get("action");
    if (!action.is_string()) continue;
    std::string key = lower_trimmed(action.as_string());
    if (key.empty()) continue;
    // groups.size() is read before the new group is appended and is therefore the index it will
    // get. For a known action emplace changes nothing and it points at the earlier entry.
    auto [it, fresh] = index_of.emplace(key, groups.size());
    if (fresh)
      groups.push_back(vmap({{"action", key}, {"items", Value::make_list()}, {"item_indexes", Value::make_list()}}));
    // Fetched anew for each item, after the append, because a growing list may move its elements
    // and leave an older reference dangling.
    Value& group = groups.as_list()[it->second];
    // The group receives its own deep copy of the item, so later changes to the group do not reach
    // the plan.
    group["items"].push_back(list[i]);
    group["item_indexes"].push_back(Value(static_cast<std::int64_t>(i)));
  }
  return groups;
}

}  // namespace tundrel
