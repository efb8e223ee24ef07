#include "lib/dispatch/registry.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "lib/base/text_utils.h"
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
  if (!description.empty()) schema.set("description", description);
  return schema;
}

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
Value enum_param(std::initializer_list<std::string_view> values, std::string_view description = {}) {
  Value list = Value::make_list();
  for (auto v : values) list.push_back(Value(v));
  return with_description(vmap({{"type", "string"}, {"enum", std::move(list)}}), description);
}
Value array_of(Value items, std::int64_t min_items, std::int64_t max_items = 0) {
  Value out = vmap({{"type", "array"}, {"items", std::move(items)}, {"minItems", min_items}});
  if (max_items > 0) out.set("maxItems", max_items);
  return out;
}

// An internal integer position or its display text ("A5").
Value position_value() {
  return vmap({{"anyOf", vlist({vmap({{"type", "integer"}, {"minimum", 1}}), vmap({{"type", "string"}})})}});
}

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

Value takeout_entry() {
  return closed_object({{"record_id", integer_min(1)}, {"from_box", integer_min(1)}, {"from_position", position_value()}},
                       {"record_id", "from_box", "from_position"});
}
Value move_entry() {
  return closed_object({{"record_id", integer_min(1)},
                        {"from_box", integer_min(1)},
                        {"from_position", position_value()},
                        {"to_box", integer_min(1)},
                        {"to_position", position_value()}},
                       {"record_id", "from_box", "from_position", "to_box", "to_position"});
}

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
  bool is_write = false;
  bool is_migration = false;
  std::optional<std::string> plan_action;
  std::string dispatch_style = "handler";
  std::optional<std::string> write_api_attr;
  bool public_contract = true;
  bool agent_enabled = true;
  std::optional<GuiBridgeSpec> gui_bridge;
};

ToolDescriptor make(std::string name, std::string description, Value parameters, std::string notes, Flags f) {
  ToolDescriptor d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.parameters = std::move(parameters);
  d.notes = std::move(notes);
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

Flags read_flags(bool is_public = true, std::optional<GuiBridgeSpec> gui = std::nullopt) {
  Flags f;
  f.public_contract = is_public;
  f.agent_enabled = is_public;
  f.gui_bridge = std::move(gui);
  return f;
}
Flags migration_flags() {
  Flags f;
  f.is_migration = true;
  return f;
}
Flags write_flags(std::string tool, std::string action, std::vector<std::string> positional = {},
                  Value defaults = Value::make_map()) {
  Flags f;
  f.is_write = true;
  f.plan_action = std::move(action);
  f.write_api_attr = "tool_" + tool;
  f.gui_bridge = bridge(tool, "write", std::move(positional), std::move(defaults));
  return f;
}
Flags gui_write_flags(std::string tool, std::vector<std::string> positional, Value defaults) {
  Flags f;
  f.write_api_attr = "tool_" + tool;
  f.public_contract = false;
  f.agent_enabled = false;
  f.gui_bridge = bridge(tool, "write", std::move(positional), std::move(defaults));
  return f;
}

std::vector<ToolDescriptor> build_descriptors() {
  std::vector<ToolDescriptor> out;
  out.reserve(33);

  // Reads.
  out.push_back(make("list_empty_positions", "List empty positions, optionally within one box.",
                     closed_object({{"box", integer_min(1)}}, {}), "",
                     read_flags(true, bridge("list_empty_positions", "read", {"box"}, vmap({{"box", Value()}})))));
  out.push_back(make("export_inventory_csv", "Export the full inventory snapshot as CSV for GUI workflows.",
                     closed_object({{"output_path", string_param()}}, {"output_path"}), "",
                     read_flags(false, bridge("export_inventory_csv", "read", {"output_path"}))));
  out.push_back(make("collect_timeline", "Collect aggregated takeout/move timeline statistics for GUI dashboards.",
                     closed_object({{"days", integer_min(1)}, {"all_history", boolean_param()}}, {}), "",
                     read_flags(false, bridge("collect_timeline", "read", {"days", "all_history"},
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
      "", read_flags()));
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
      read_flags(true, bridge("filter_records", "read",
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
  out.push_back(make("recent_stored", "List recently stored records by a basis/value selector.", recent_parameters(),
                     "", read_flags()));
  out.push_back(
      make("recent_frozen", "Deprecated alias for recent_stored.", recent_parameters(), "", read_flags()));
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
                     "", read_flags()));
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
      read_flags(true, bridge("list_audit_timeline", "read",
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
                     "", read_flags()));
  out.push_back(make("generate_stats", "Generate inventory statistics. With box set, returns box-only statistics.",
                     closed_object({{"box", integer_min(1)}, {"include_inactive", boolean_param()}}, {}), "",
                     read_flags(true, bridge("generate_stats", "read", {"box", "include_inactive"},
                                             vmap({{"box", Value()}, {"include_inactive", false}}),
                                             vmap({{"full_records_for_gui", true}})))));
  out.push_back(make("get_raw_entries", "Fetch raw inventory records by ID list.",
                     closed_object({{"ids", array_of(integer_min(1), 1)}}, {"ids"}), "", read_flags()));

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
      write_flags("add_entry", "add")));
  out.push_back(make("edit_entry", "Edit metadata fields of an existing record.",
                     closed_object({{"record_id", integer_min(1)},
                                    {"fields", vmap({{"type", "object"}, {"minProperties", 1}})}},
                                   {"record_id", "fields"}),
                     "",
                     write_flags("edit_entry", "edit",
                                 {"record_id", "fields", "execution_mode", "auto_backup", "request_backup_path"},
                                 vmap({{"execution_mode", Value()},
                                       {"auto_backup", true},
                                       {"request_backup_path", Value()}}))));
  out.push_back(make("takeout", "Record takeout for one or more tubes using explicit source box/position.",
                     closed_object({{"entries", array_of(takeout_entry(), 1)},
                                    {"date", string_param()},
                                    {"dry_run", boolean_param()}},
                                   {"entries", "date"}),
                     "", write_flags("takeout", "takeout")));
  out.push_back(make("move", "Record move for one or more tubes using explicit source/target box+position.",
                     closed_object({{"entries", array_of(move_entry(), 1)},
                                    {"date", string_param()},
                                    {"dry_run", boolean_param()}},
                                   {"entries", "date"}),
                     "", write_flags("move", "move")));

  // The plan executor's batch forms: they execute plan actions but are staged
  // by nobody, so they are not write tools of the agent.
  {
    Flags f;
    f.plan_action = "add";
    f.write_api_attr = "tool_batch_add_entries";
    f.public_contract = false;
    f.agent_enabled = false;
    out.push_back(make("batch_add_entries",
                       "Internal helper that batches multiple add_entry payloads into one write cycle.",
                       closed_object({{"entries", array_of(vmap({{"type", "object"}}), 1)}}, {"entries"}), "", f));
    f.plan_action = "edit";
    f.write_api_attr = "tool_batch_edit_entries";
    out.push_back(make("batch_edit_entries",
                       "Internal helper that batches multiple edit_entry payloads into one write cycle.",
                       closed_object({{"entries", array_of(vmap({{"type", "object"}}), 1)}}, {"entries"}), "", f));
  }

  out.push_back(make("rollback",
                     "Rollback inventory YAML to a backup snapshot using explicit backup_path from list_audit_timeline.",
                     closed_object({{"backup_path", string_param()}}, {"backup_path"}),
                     "Always provide explicit backup_path selected from action=backup rows in list_audit_timeline.",
                     write_flags("rollback", "rollback",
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
                     gui_write_flags("set_box_tag",
                                     {"box", "tag", "execution_mode", "dry_run", "auto_backup", "request_backup_path"},
                                     vmap({{"tag", ""},
                                           {"execution_mode", Value()},
                                           {"dry_run", false},
                                           {"auto_backup", true},
                                           {"request_backup_path", Value()}}))));
  out.push_back(make("set_box_layout_indexing", "Set box position indexing mode through the GUI bridge.",
                     closed_object({{"indexing", enum_param({"numeric", "alphanumeric"})},
                                    {"execution_mode", string_param()},
                                    {"dry_run", boolean_param()},
                                    {"auto_backup", boolean_param()},
                                    {"request_backup_path", string_param()}},
                                   {"indexing"}),
                     "",
                     gui_write_flags("set_box_layout_indexing",
                                     {"indexing", "execution_mode", "dry_run", "auto_backup", "request_backup_path"},
                                     vmap({{"execution_mode", Value()},
                                           {"dry_run", false},
                                           {"auto_backup", true},
                                           {"request_backup_path", Value()}}))));
  {
    // Confirmed by the user, written at once: no plan action.
    Flags f;
    f.write_api_attr = "tool_manage_boxes";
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
    Flags f = migration_flags();
    f.dispatch_style = "special";
    out.push_back(make("question", "Ask one clarifying question with explicit options.",
                       closed_object({{"question", string_param()}, {"options", array_of(string_param(), 2, 5)}},
                                     {"question", "options"}),
                       "question tool is not a write tool and must run alone.", f));
  }
  out.push_back(make("staged_plan", "List/remove/clear staged plan items.",
                     closed_object({{"action", enum_param({"list", "remove", "clear"})}, {"index", integer_min(0)}},
                                   {"action"}),
                     "", Flags{}));
  return out;
}

// --- Tool API functions ---------------------------------------------------------

const std::map<std::string, ToolApiFn, std::less<>>& tool_api_functions() {
  static const std::map<std::string, ToolApiFn, std::less<>> table = [] {
    std::map<std::string, ToolApiFn, std::less<>> t;
    auto plain = [&t](const char* name, Value (*fn)(const fs::path&, const Value&, const ToolCallContext&)) {
      t.emplace(name, ToolApiFn(fn));
    };
    plain("tool_search_records", &tool_search_records);
    plain("tool_filter_records", &tool_filter_records);
    plain("tool_get_raw_entries", &tool_get_raw_entries);
    plain("tool_list_empty_positions", &tool_list_empty_positions);
    plain("tool_recommend_positions", &tool_recommend_positions);
    plain("tool_generate_stats", &tool_generate_stats);
    plain("tool_recent_stored", &tool_recent_stored);
    plain("tool_recent_frozen", &tool_recent_frozen);
    plain("tool_query_takeout_events", &tool_query_takeout_events);
    plain("tool_collect_timeline", &tool_collect_timeline);
    plain("tool_list_audit_timeline", &tool_list_audit_timeline);
    plain("tool_export_inventory_csv", &tool_export_inventory_csv);
    plain("tool_add_entry", &tool_add_entry);
    plain("tool_edit_entry", &tool_edit_entry);
    plain("tool_batch_add_entries", &tool_batch_add_entries);
    plain("tool_batch_edit_entries", &tool_batch_edit_entries);
    plain("tool_takeout", &tool_takeout);
    plain("tool_move", &tool_move);
    plain("tool_set_box_tag", &tool_set_box_tag);
    plain("tool_set_box_layout_indexing", &tool_set_box_layout_indexing);
    plain("tool_rollback", &tool_rollback);
    // Renumbering asks the plan store through the call's context.
    t.emplace("tool_manage_boxes", ToolApiFn([](const fs::path& p, const Value& r, const ToolCallContext& ctx) {
                return tool_manage_boxes(p, r, ctx, ctx.staged_plan_items);
              }));
    return t;
  }();
  return table;
}

bool present(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

std::string lower_trimmed(std::string_view text) { return ascii_lower(trim_text(text)); }

struct Registry {
  std::vector<ToolDescriptor> descriptors;
  Value contracts = Value::make_map();
  std::vector<std::string> write_tools;
  std::vector<std::string> migration_tools;
  Value write_to_action = Value::make_map();
  std::vector<std::string> plan_actions;
};

const Registry& registry() {
  static const Registry reg = [] {
    Registry r;
    r.descriptors = build_descriptors();
    if (auto problem = check_tool_descriptors(r.descriptors)) throw std::logic_error(*problem);
    for (const auto& d : r.descriptors) {
      if (!d.public_contract) continue;
      r.contracts.set(d.name, d.contract_spec());
      if (d.is_write) {
        r.write_tools.push_back(d.name);
        if (d.plan_action) {
          r.write_to_action.set(d.name, *d.plan_action);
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

std::vector<BatchCapability> build_write_capabilities() {
  auto cap = [](std::string action, std::string tool, std::string notes = {}) {
    BatchCapability c;
    c.action = std::move(action);
    c.tool_name = tool;
    const ToolDescriptor* d = get_tool_descriptor(tool);
    if (d && d->write_api_attr) c.write_api_attr = d->write_api_attr;
    c.notes = std::move(notes);
    return c;
  };
  return {cap("add", "batch_add_entries"), cap("edit", "batch_edit_entries"), cap("takeout", "takeout"),
          cap("move", "move"), cap("rollback", "rollback", "Rollback must be executed alone.")};
}

std::vector<BatchCapability> build_read_capabilities() {
  std::vector<std::string> names;
  for (const auto& d : all_tool_descriptors()) {
    bool plain_read = d.public_contract && !d.is_write && !d.is_migration && !d.write_api_attr;
    bool gui_read = d.gui_bridge && d.gui_bridge->strategy == "read";
    if (plain_read || gui_read) names.push_back(d.name);
  }
  std::sort(names.begin(), names.end());
  std::vector<BatchCapability> out;
  for (auto& n : names) {
    BatchCapability c;
    c.action = n;
    c.tool_name = n;
    c.read_only = true;
    c.supports_execute = false;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// --- Descriptors ------------------------------------------------------------------

std::vector<std::string> GuiBridgeSpec::required_args() const {
  std::vector<std::string> out;
  for (const auto& name : positional_payload_args)
    if (!defaults.contains(name)) out.push_back(name);
  return out;
}

Value ToolDescriptor::contract_spec() const {
  Value contract = vmap({{"description", description}, {"parameters", parameters}});
  if (!notes.empty()) contract.set("notes", notes);
  if (is_write) contract.set("_write", true);
  if (is_migration) contract.set("_migration", true);
  return contract;
}

ToolDescriptor apply_tool_descriptor_defaults(ToolDescriptor d) {
  if (d.agent_enabled && d.dispatch_style == "handler" && !present(d.agent_handler_attr))
    d.agent_handler_attr = "_run_" + d.name;
  if (d.is_write && !present(d.stage_handler_attr)) d.stage_handler_attr = "_stage_items_" + d.name;
  return d;
}

std::optional<std::string> check_tool_descriptors(const std::vector<ToolDescriptor>& descriptors,
                                                  const std::function<bool(std::string_view)>& function_exists) {
  auto exists = [&](std::string_view fn) {
    return function_exists ? function_exists(fn) : tool_api_function_exists(fn);
  };
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> methods;
  for (const auto& d : descriptors) {
    if (!names.insert(d.name).second) return "Duplicate tool descriptor: " + d.name;

    if (d.agent_enabled) {
      if (d.dispatch_style != "handler" && d.dispatch_style != "special")
        return "Unsupported dispatch_style for " + d.name + ": " + d.dispatch_style;
      if (d.dispatch_style == "handler" && !present(d.agent_handler_attr))
        return "Missing agent_handler_attr for " + d.name;
    } else if (present(d.agent_handler_attr)) {
      return "Non-agent tool " + d.name + " must not define agent_handler_attr";
    }

    if (d.is_write) {
      if (!present(d.plan_action)) return "Missing plan_action for write tool " + d.name;
      if (!present(d.stage_handler_attr)) return "Missing stage_handler_attr for write tool " + d.name;
    } else if (present(d.stage_handler_attr)) {
      return "Non-write tool " + d.name + " must not define stage_handler_attr";
    }

    const bool write_bridge = d.gui_bridge && d.gui_bridge->strategy == "write";
    if (d.is_write || present(d.write_api_attr) || write_bridge) {
      if (!present(d.write_api_attr)) return "Missing write_api_attr for write-capable tool " + d.name;
      if (!exists(*d.write_api_attr)) return "Invalid write_api_attr for " + d.name + ": " + *d.write_api_attr;
    }

    if (d.gui_bridge) {
      const GuiBridgeSpec& b = *d.gui_bridge;
      if (b.strategy != "read" && b.strategy != "write")
        return "Unsupported GUI bridge strategy for " + d.name + ": " + b.strategy;
      if (b.method_name.empty()) return "Missing GUI bridge method_name for " + d.name;
      if (b.tool_api_attr.empty()) return "Missing GUI bridge tool_api_attr for " + d.name;
      if (!exists(b.tool_api_attr)) return "Invalid GUI bridge tool_api_attr for " + d.name + ": " + b.tool_api_attr;
      if (!methods.insert(b.method_name).second) return "Duplicate GUI bridge method_name: " + b.method_name;
    }
  }
  return std::nullopt;
}

const std::vector<ToolDescriptor>& all_tool_descriptors() { return registry().descriptors; }

const ToolDescriptor* get_tool_descriptor(std::string_view name) {
  for (const auto& d : all_tool_descriptors())
    if (d.name == name) return &d;
  return nullptr;
}

namespace {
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
std::vector<const ToolDescriptor*> iter_write_tool_descriptors() {
  return select([](const ToolDescriptor& d) { return d.public_contract && d.is_write; });
}
std::vector<const ToolDescriptor*> iter_agent_dispatch_descriptors() {
  return select([](const ToolDescriptor& d) { return d.agent_enabled && d.dispatch_style == "handler"; });
}
std::vector<const ToolDescriptor*> iter_gui_bridge_descriptors() {
  return select([](const ToolDescriptor& d) { return d.gui_bridge.has_value(); });
}

const Value& TOOL_CONTRACTS() { return registry().contracts; }
const std::vector<std::string>& WRITE_TOOLS() { return registry().write_tools; }
const std::vector<std::string>& MIGRATION_TOOL_NAMES() { return registry().migration_tools; }
const Value& WRITE_TOOL_TO_PLAN_ACTION() { return registry().write_to_action; }
const std::vector<std::string>& VALID_PLAN_ACTIONS() { return registry().plan_actions; }

bool is_valid_plan_action(std::string_view action) {
  const auto& actions = VALID_PLAN_ACTIONS();
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

Value get_tool_contracts() {
  Value out = Value::make_map();
  for (const auto& e : TOOL_CONTRACTS().as_map()) {
    Value contract = e.value;
    contract.erase("_write");
    contract.erase("_migration");
    out.set(e.key(), std::move(contract));
  }
  return out;
}

// --- Tool API functions by name ---------------------------------------------------

bool tool_api_function_exists(std::string_view name) {
  const auto& t = tool_api_functions();
  return t.find(name) != t.end();
}

const ToolApiFn& resolve_tool_api_callable(std::string_view name) {
  const auto& t = tool_api_functions();
  auto it = t.find(name);
  if (it == t.end()) throw std::invalid_argument(std::string(name) + " is not callable");
  return it->second;
}

// --- Capabilities -------------------------------------------------------------------

const std::vector<BatchCapability>& iter_write_capabilities() {
  static const std::vector<BatchCapability> caps = build_write_capabilities();
  return caps;
}
const std::vector<BatchCapability>& iter_read_capabilities() {
  static const std::vector<BatchCapability> caps = build_read_capabilities();
  return caps;
}

const BatchCapability* get_write_capability(std::string_view action) {
  const std::string key = lower_trimmed(action);
  for (const auto& c : iter_write_capabilities())
    if (c.action == key) return &c;
  return nullptr;
}

const BatchCapability* get_read_capability(std::string_view tool_name) {
  const std::string_view key = trim_text(tool_name);
  for (const auto& c : iter_read_capabilities())
    if (c.tool_name == key) return &c;
  return nullptr;
}

Value group_plan_items_by_action(const Value& items) {
  Value groups = Value::make_list();
  if (!items.is_list()) return groups;
  std::map<std::string, std::size_t> index_of;
  const List& list = items.as_list();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Value& action = list[i].get("action");
    if (!action.is_string()) continue;
    std::string key = lower_trimmed(action.as_string());
    if (key.empty()) continue;
    auto [it, fresh] = index_of.emplace(key, groups.size());
    if (fresh)
      groups.push_back(vmap({{"action", key}, {"items", Value::make_list()}, {"item_indexes", Value::make_list()}}));
    Value& group = groups.as_list()[it->second];
    group["items"].push_back(list[i]);
    group["item_indexes"].push_back(Value(static_cast<std::int64_t>(i)));
  }
  return groups;
}

}  // namespace tundrel
