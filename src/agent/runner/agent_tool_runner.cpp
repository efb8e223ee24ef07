/*
 * Runs an agent's tool calls on one inventory file and keeps write tools from changing it: reads
 * go through the dispatcher, while writes become plan items for a human to execute. The
 * constructor resolves the path and builds per-dataset schemas that the later methods share. A
 * call to run cleans the arguments, refuses unknown tools and unreadable files, lets hooks block
 * or patch, then run_checked validates and routes it. Write tools continue into stage, which
 * builds items, checks them against the present plan and adds them to the plan store. with_hint
 * adds advice to failures by error code.
 */
#include "agent/runner/agent_tool_runner.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>

#include "agent/runner/schema_check.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"
#include "lib/document/legacy_field_policy.h"
#include "lib/document/schema_aliases.h"
#include "lib/dispatch/registry.h"
#include "lib/dispatch/tool_dispatcher.h"
#include "lib/io/json_io.h"
#include "lib/paths/diagnostics.h"
#include "lib/plan/plan_items.h"
#include "lib/plan/plan_staging.h"
#include "lib/plan/plan_store.h"
#include "lib/store/file_store.h"

namespace tundrel {
namespace {

// Exact, case-sensitive match. run_checked sends a name found here to stage, so a tool missing
// from WRITE_TOOLS would go on toward the dispatcher instead.
bool is_write(std::string_view name) {
  const auto& w = WRITE_TOOLS();
  return std::find(w.begin(), w.end(), name) != w.end();
}

// The casts to unsigned char are needed because isspace is undefined for negative char values,
// which the bytes of non-ASCII text can be. Text of nothing but white space moves b up to e and
// gives an empty string, which callers use as their test for blank input.
std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Works byte by byte, which suits the keywords, error texts and codes compared here; it is not a
// Unicode case fold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The separator depends on whether out already has text, not on the part's place in the list:
// {"a", "b"} with ", " gives "a, b", while {"", "b"} gives just "b".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A string comes back without quotes, anything else as its JSON text: 5 gives "5" and null gives
// "null". Code comparing the result must expect the word null for an absent value, not an empty
// string.
std::string text_of(const Value& v) { return v.is_string() ? std::string(v.as_string()) : dump_json(v); }

// Judges the text by both POSIX and Windows forms whatever the platform, since std::filesystem
// knows just the host's own rules. "/etc", "\\share" and "C:notes" all count as absolute, the last
// one because a letter and a colon name a drive even without a slash after them. Empty text does
// not.
bool is_absolute_text(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '/' || p[0] == '\\') return true;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return true;
  return std::filesystem::path(std::string(p)).is_absolute();
}

// Position properties take the layout's form; the base schema's notes stay.
Value position_schema(const Value& base, bool alphanumeric) {
  // The alphanumeric form carries no pattern, since build_stage_items later converts the text to a
  // number and refuses what does not convert. The numeric form has a lower limit of 1 and no upper
  // limit, as the box size is not consulted here.
  Value out = alphanumeric ? vmap({{"type", "string"}}) : vmap({{"type", "integer"}, {"minimum", 1}});
  for (const char* keep : {"description", "title", "examples", "default"})
    if (const Value* v = base.find(keep)) out.set(keep, *v);
  return out;
}

// Walks the schema in place through properties, array items and the oneOf/anyOf branches. A
// property with one of the three position names is replaced whole and not descended into; other
// properties are searched further. Schemas reached through other keywords, such as allOf, stay as
// they are, and a boolean or other non-map schema is skipped.
void apply_position_rules(Value& schema, bool alphanumeric) {
  if (!schema.is_map()) return;
  if (Value* props = schema.as_map().find("properties"); props && props->is_map()) {
    for (auto& e : props->as_map()) {
      if (e.key() == "position" || e.key() == "from_position" || e.key() == "to_position")
        e.value = position_schema(e.value, alphanumeric);
      else
        apply_position_rules(e.value, alphanumeric);
    }
  }
  if (Value* items = schema.as_map().find("items")) apply_position_rules(*items, alphanumeric);
  for (const char* key : {"oneOf", "anyOf"})
    if (Value* alts = schema.as_map().find(key); alts && alts->is_list())
      for (Value& alt : alts->as_list()) apply_position_rules(alt, alphanumeric);
}

// Turns one field definition into a JSON schema. A missing or unknown type falls back to a plain
// string, and the type name is matched without regard to case, so "Date" gives the dated string
// form.
Value field_schema(const Value& def) {
  const std::string type = def.get("type").is_string() ? lower(std::string(def.get("type").as_string())) : "str";
  Value out;
  if (type == "int") out = vmap({{"type", "integer"}});
  else if (type == "float") out = vmap({{"type", "number"}});
  else if (type == "date") out = vmap({{"type", "string"}, {"description", "Date in YYYY-MM-DD format."}});
  else out = vmap({{"type", "string"}});
  if (const Value& options = def.get("options"); options.is_list()) {
    // Options are trimmed and blank ones dropped, so {" K562 ", ""} gives an enum of just "K562".
    // The enum is set only when something remains, because an empty one would refuse every value.
    Value en = Value::make_list();
    for (const Value& o : options.as_list())
      if (auto t = field_option_text(o); t && !trim(*t).empty()) en.push_back(Value(trim(*t)));
    if (en.size() > 0) out.set("enum", std::move(en));
  }
  return out;
}

// The dataset's own fields, for add_entry and edit_entry.
void enrich_fields(Value& schema, const std::string& tool, const Value& meta, const Value& records) {
  // A tool whose parameters have no fields property is left untouched, so the generic schema stays
  // valid for it.
  Value* props = schema.as_map().find("properties");
  if (!props || !props->is_map() || !props->contains("fields")) return;
  Value& base = (*props)["fields"];
  Value fields_props = Value::make_map();
  if (tool == "edit_entry")
    fields_props.set("stored_at", vmap({{"type", "string"}, {"description", "Date in YYYY-MM-DD format."}}));
  // Collected for add_entry alone: an edit may name just the fields it changes, while a new record
  // has to bring the required ones.
  Value required = Value::make_list();
  // The definitions are worked out from both the meta section and the records. Empty inputs, as
  // after a failed load in the constructor, are passed on the same way.
  Value defs = get_effective_fields(meta, Value(), records, "schema");
  if (defs.is_list())
    for (const Value& def : defs.as_list()) {
      if (!def.get("key").is_string()) continue;
      const std::string key(def.get("key").as_string());
      fields_props.set(key, field_schema(def));
      if (tool == "add_entry" && truthy(def.get("required"))) required.push_back(Value(key));
    }
  // Closing the object with additionalProperties false makes a misspelt field name an error. It
  // also shuts out legacy keys that staging still takes, which is why check_arguments removes
  // those from its copy before the schema check.
  Value out = vmap({{"type", "object"}, {"properties", std::move(fields_props)}, {"additionalProperties", false}});
  // An edit with an empty fields object would change nothing, so the schema refuses it;
  // check_arguments has to work around this rule when legacy keys are removed.
  if (tool == "edit_entry") out.set("minProperties", 1);
  if (required.size() > 0) {
    out.set("required", required);
    // When a field inside is required, the fields object itself must be required too, or a call
    // could leave it out and pass. The name is added just once, in case the tool's own schema
    // already lists it.
    Value& top = schema["required"];
    if (!top.is_list()) top = Value::make_list();
    bool has = false;
    for (const Value& r : top.as_list()) has = has || (r.is_string() && r.as_string() == "fields");
    if (!has) top.push_back(Value("fields"));
  }
  for (const char* keep : {"description", "title", "examples", "default"})
    if (const Value* v = base.find(keep)) out.set(keep, *v);
  base = std::move(out);
}

// Gathers record ids mentioned in texts at any depth. "record_id=12" and "ID = 12" both give 12,
// and the set removes repeats and keeps ascending order. Map keys and bare numbers add nothing,
// since strings alone are searched.
void collect_ids(const Value& v, std::set<std::int64_t>& ids) {
  static const std::regex id_re("id\\s*=\\s*(\\d+)", std::regex::icase);
  if (v.is_map()) {
    for (const auto& e : v.as_map()) collect_ids(e.value, ids);
  } else if (v.is_list()) {
    for (const Value& x : v.as_list()) collect_ids(x, ids);
  } else if (v.is_string()) {
    std::string s(v.as_string());
    for (auto it = std::sregex_iterator(s.begin(), s.end(), id_re); it != std::sregex_iterator(); ++it) {
      // The pattern admits digit runs of any length, and stoll throws when the number does not
      // fit; such a match is skipped so that a strange error text cannot break the building of an
      // error reply.
      try {
        ids.insert(std::stoll((*it)[1].str()));
      } catch (...) {
      }
    }
  }
}

// Builds a random UUID of version 4 as 36 characters. One generator per thread, seeded once,
// avoids both locking and seeding anew on each call.
std::string new_uuid() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> d(0, 15);
  const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      out += '-';
    } else if (i == 14) {
      // The first digit of the third group is the version number, so it is fixed rather than
      // random.
      out += '4';
    } else if (i == 19) {
      // The first digit of the fourth group holds the variant bits: 8 plus a remainder of 0 to 3
      // gives 8, 9, a or b.
      out += hex[8 + d(rng) % 4];
    } else {
      out += hex[d(rng)];
    }
  }
  return out;
}

// Ties a group of error codes to one piece of advice. key is the translation key handed to msg and
// text the English default. The views do not own their text, so a row must point at storage that
// lasts as long as the static table, such as string literals.
struct HintRow {
  std::vector<std::string_view> codes;
  std::string_view key;
  std::string_view text;
};

// Built once on first use. generate_hint takes the first row holding the code, so a code entered
// in two rows would get just the earlier advice. Codes that need the tool name or the result's
// details are handled before this table is reached.
const std::vector<HintRow>& hint_table() {
  static const std::vector<HintRow> rows = {
      {{"invalid_mode"}, "hint.invalidMode", "For `search_records`, use mode: fuzzy / exact / keywords."},
      {{"backup_load_failed", "rollback_failed", "load_failed", "write_failed"}, "hint.pathOrPermission",
       "Verify yaml_path exists and file permissions are correct, then retry."},
      {{"write_requires_execute_mode"}, "hint.writeRequiresExecuteMode",
       "Write tools are execute-gated. Stage operations first, then let a human run Execute in GUI Plan tab."},
      {{"record_not_found"}, "hint.recordNotFound",
       "Call `search_records` first and use a valid `record_id` from results. If the user is narrowing by table "
       "columns / box / color / sort, switch to `filter_records` instead."},
      {{"position_not_found"}, "hint.positionNotFound",
       "Use a position that belongs to the target record. If the user is narrowing by box / color / sample_type / "
       "sort, inspect candidates with `filter_records` first."},
      {{"position_conflict"}, "hint.positionConflict",
       "Choose free slots via `list_empty_positions` or `recommend_positions`, then retry."},
      {{"box_not_empty"}, "hint.boxNotEmpty", "Remove all active tubes from that box first, then retry remove operation."},
      {{"renumber_mode_required", "invalid_renumber_mode"}, "hint.renumberModeRequired",
       "When removing a middle box, choose renumber_mode: keep_gaps or renumber_contiguous."},
      {{"min_box_count"}, "hint.minBoxCount", "At least one box must remain; do not remove the last box."},
      {{"user_cancelled"}, "hint.userCancelled", "User cancelled the confirmation dialog."},
      {{"terminal_timeout"}, "hint.shellTimeout", "Shell timed out. Run a shorter non-interactive command."},
      {{"terminal_nonzero_exit", "terminal_exec_failed"}, "hint.shellNonzeroExit", "Read raw_output, fix the command, retry."},
      {{"shell_unavailable"}, "hint.shellUnavailable", "No supported shell is available."},
      {{"workdir_out_of_scope"}, "hint.workdirOutOfScope", "Stay inside the repository."},
      {{"path.escape_detected", "path.scope_read_denied", "path_outside_scope", "path.absolute_not_allowed",
        "path.scope_workdir_denied"},
       "hint.pathOutsideScope", "Path is outside repository scope. Use repository-relative paths only."},
      {{"write_not_allowed", "path.scope_write_denied"}, "hint.writeNotAllowed",
       "Write operations are allowed only under migrate/."},
      {{"path.backup_scope_denied", "backup_not_in_timeline"}, "hint.backupNotInTimeline",
       "Selected backup_path is not in timeline backup events. Re-select from `list_audit_timeline` action=backup rows."},
      {{"path_not_found", "path_not_directory", "path_is_directory"}, "hint.pathTypeMismatch",
       "Verify the target path exists and matches required file/directory type."},
      {{"file_ops_invalid_response", "file_ops_service_failed", "file_ops_service_timeout"}, "hint.fileOpsServiceFailed",
       "File operation service failed. Retry once; if it persists, inspect service/runtime configuration."},
      {{"file_exists_and_overwrite_false"}, "hint.fileExistsNoOverwrite",
       "Destination already exists. Set `overwrite=true` if replacement is intended."},
      {{"invalid_move_target"}, "hint.invalidMoveTarget",
       "For move operations, provide a valid `to_position` different from source position."},
      {{"invalid_date"}, "hint.invalidDate", "Use date format `YYYY-MM-DD` (for example: 2026-02-10)."},
      {{"invalid_position", "invalid_record_id", "invalid_box"}, "hint.invalidBoxOrPositionOrRecordId",
       "Provide valid box IDs and valid positions in the current layout (e.g. 12 or A1). For table-style narrowing, "
       "prefer `filter_records` over guessing slot values."},
      {{"invalid_action"}, "hint.invalidAction", "Use a supported action value: takeout / move."},
      {{"empty_positions", "empty_entries"}, "hint.emptyPositionsOrEntries",
       "Provide at least one target position or entry before retrying."},
      {{"missing_backup_path"}, "hint.backupPathRequired",
       "Provide explicit `backup_path` from `list_audit_timeline` before calling rollback."},
      {{"missing_audit_seq"}, "hint.missingAuditSeq",
       "Selected backup event has no valid audit_seq. Do not infer by timestamp; pick a backup row with audit_seq."},
      {{"no_backups"}, "hint.noBackups",
       "No backups exist yet in audit timeline. Use `list_audit_timeline` as source of truth before choosing a "
       "rollback backup_path."},
      {{"rollback_backup_invalid", "validation_failed", "integrity_validation_failed"}, "hint.validationOrRollbackInvalid",
       "Rollback target is invalid for current file state. Re-select backup_path from `list_audit_timeline` and retry."},
  };
  return rows;
}

// Legacy structural names become the canonical ones, at the top and inside
// `fields`; a sort field text becomes the canonical sort field.
Value clean_arguments(const Value& arguments) {
  // Anything other than a map is treated as a call without arguments, so the later steps can look
  // up keys freely, and required ones are then reported by the schema check.
  if (!arguments.is_map()) return Value::make_map();
  Value args = normalize_structural_alias_input_map(arguments, "payload").value;
  // If normalizing does not give a map, the caller's own arguments are used, so the input is
  // checked as sent and not lost.
  if (!args.is_map()) args = arguments;
  if (const Value& fields = args.get("fields"); fields.is_map()) {
    Value cleaned = normalize_structural_alias_input_map(fields, "fields").value;
    if (cleaned.is_map()) args.set("fields", std::move(cleaned));
  }
  if (const Value& sort = args.get("sort_by"); sort.is_string()) args.set("sort_by", normalize_record_sort_field(sort));
  return args;
}

}  // namespace

// Readies everything a call needs, in an order that matters: the dispatcher resolves the path, the
// scheduler and the layout use the resolved path, and the schemas need the layout and the
// dataset's fields. Throws when the path is refused, so a runner that exists has passed the
// dispatcher's path check.
AgentToolRunner::AgentToolRunner(FileStore& store, std::filesystem::path inventory_path, AgentToolRunnerOptions options)
    : store_(&store),
      inventory_path_(std::move(inventory_path)),
      plan_store_(std::move(options.plan_store)),
      translate_(std::move(options.translate)) {
  // The agent channel is fixed here, so every dispatcher call from this runner is made as the
  // agent. An empty session id becomes no id at all, not an id with empty text.
  dispatcher_ = std::make_unique<ToolDispatcher>(store, ToolChannel::agent,
                                                 options.session_id.empty() ? std::nullopt
                                                                            : std::optional(options.session_id));
  // The dispatcher's path guard decides what a managed, existing dataset is.
  PreparedCall probe = dispatcher_->prepare("get_raw_entries", inventory_path_, vmap({{"ids", Value::make_list()}}));
  // The empty id list keeps the probe from naming a record; it is prepared and not executed. A
  // refusal becomes an exception with the dispatcher's own message if that is a string, else a
  // general one.
  if (probe.refusal)
    throw std::invalid_argument(std::string(probe.refusal->get("message").is_string()
                                                ? probe.refusal->get("message").as_string()
                                                : "inventory path is not a managed dataset"));
  // From here on the dispatcher's form of the path replaces the caller's. This must come before
  // the scheduler is built and before layout() is first called, since both take inventory_path_.
  inventory_path_ = probe.yaml_path;
  bridge_ = std::make_shared<GuiToolBridge>(store);
  // The same preflight goes to the scheduler and, in stage, to the gate, so immediate and deferred
  // checks follow one rule set. A caller's own preflight replaces the default.
  preflight_ = options.preflight ? *options.preflight : executor_preflight();
  scheduler_ = std::make_shared<StagePreflightScheduler>(plan_store_, inventory_path_, bridge_, preflight_,
                                                         std::move(options.timer));

  // Depends on inventory_path_ being resolved. A missing layout or indexing value gives the text
  // "null", which is not alphanumeric, so numeric positions are the default.
  const bool alphanumeric = lower(text_of(layout().get("indexing"))) == "alphanumeric";
  Value meta = Value::make_map(), records = Value::make_list();
  // A file that cannot be loaded does not stop construction: the schemas are then made without the
  // dataset's fields, and run reports the load failure when a tool is called.
  try {
    Value doc = store_->load_yaml(inventory_path_);
    meta = doc.get("meta");
    records = doc.get("inventory");
    // The hidden keys are legacy field names that staging accepts but the published schema does
    // not show. check_arguments reads them later.
    Value policy = resolve_legacy_field_policy(meta, records, Value(), "staging");
    if (const Value& hidden = policy.get("hidden_staging_input_keys"); hidden.is_list())
      for (const Value& k : hidden.as_list())
        if (k.is_string()) hidden_input_keys_.emplace_back(k.as_string());
  } catch (...) {
  }
  // The schemas are made once per runner from the dataset as it is now. Fields added to the file
  // afterwards do not show up in them, whereas layout() reads the file again on each call.
  schemas_ = Value::make_map();
  for (const ToolDescriptor* d : iter_tool_descriptors()) {
    names_.push_back(d->name);
    // Worked on as a separate value, because the position and field changes belong to this dataset
    // and must not reach the shared tool descriptor.
    Value schema = d->parameters;
    apply_position_rules(schema, alphanumeric);
    if (d->name == "add_entry" || d->name == "edit_entry") enrich_fields(schema, d->name, meta, records);
    // apply_position_rules knows the singular names but not positions, so the list gets its form
    // here: at least one entry, each a positive integer or a string as the layout asks.
    if (d->name == "add_entry") {
      if (Value* props = schema.as_map().find("properties"); props && props->contains("positions")) {
        Value& positions = (*props)["positions"];
        Value arr = vmap({{"type", "array"}, {"items", position_schema(Value::make_map(), alphanumeric)}, {"minItems", 1}});
        for (const char* keep : {"description", "title", "examples", "default"})
          if (const Value* v = positions.find(keep)) arr.set(keep, *v);
        positions = std::move(arr);
      }
    }
    schemas_.set(d->name, std::move(schema));
  }
}

AgentToolRunner::~AgentToolRunner() = default;

// Loads the document read-only on each call, so a changed layout is picked up by the next call. No
// document or a failed load gives an empty map, which lets messages and schemas be built even when
// the file is unreadable.
Value AgentToolRunner::layout() const {
  try {
    ValuePtr doc = store_->load_yaml(inventory_path_, READONLY);
    return doc ? doc->get("meta").get("box_layout") : Value::make_map();
  } catch (...) {
    return Value::make_map();
  }
}

std::vector<std::string> AgentToolRunner::list_tools() const { return names_; }

// Gives the schema in one of two forms. By default dry_run is taken out of both properties and
// required, which is the form shown to the agent, in hints and in expected_schema. With hidden set
// it stays in, so check_arguments accepts a call that sends it. An unknown tool gives an empty
// map.
Value AgentToolRunner::input_schema(const std::string& name, bool hidden) const {
  Value schema = schemas_.get(name);
  if (!schema.is_map()) return Value::make_map();
  if (!hidden) {
    if (Value* props = schema.as_map().find("properties"); props && props->is_map()) props->erase("dry_run");
    if (Value* req = schema.as_map().find("required"); req && req->is_list()) {
      auto& l = req->as_list();
      // Dropping the property alone is not enough: a required name without a property would demand
      // an argument the agent was not told about.
      l.erase(std::remove_if(l.begin(), l.end(), [](const Value& v) { return v.is_string() && v.as_string() == "dry_run"; }),
              l.end());
    }
  }
  return schema;
}

// Wraps each tool in the function-calling shape that chat models take. A translated description
// wins when it is present and not empty; next comes the descriptor's own, then a line made from
// the tool name.
Value AgentToolRunner::tool_schemas() const {
  Value out = Value::make_list();
  for (const ToolDescriptor* d : iter_tool_descriptors()) {
    std::string fallback = d->description.empty() ? "VO2 inventory tool: " + d->name : d->description;
    std::string description = fallback;
    if (translate_)
      if (auto t = translate_("agentToolRunner.toolContracts." + d->name + ".description"); t && !t->empty())
        description = *t;
    out.push_back(vmap({{"type", "function"},
                        {"function", vmap({{"name", d->name},
                                           {"description", description},
                                           {"parameters", input_schema(d->name)}})}}));
  }
  return out;
}

// Looks the text up under the agentToolRunner prefix and fills its {name} placeholders from
// values. Without a translator, or when the lookup is empty or either step throws, the English
// default is filled instead, so a bad translation cannot cost the agent its error message.
std::string AgentToolRunner::msg(std::string_view key, std::string_view default_text, const Value& values) const {
  if (translate_) {
    try {
      if (auto t = translate_("agentToolRunner." + std::string(key)); t && !t->empty())
        return fill_placeholders(*t, values);
    } catch (...) {
    }
  }
  return fill_placeholders(default_text, values);
}

std::string AgentToolRunner::format_tool_status(const std::string& name, const Value& a) const {
  // Reads one argument as trimmed display text. Missing, null, list and map values all give an
  // empty string, so the branches below need a single test to choose their shorter wording.
  auto s = [&](const char* k) { return a.is_map() && a.get(k).is_scalar() && !a.get(k).is_null() ? trim(text_of(a.get(k))) : std::string(); };
  std::string text;
  // Arguments come straight from the model and may be incomplete, so each branch has a wording for
  // missing parts: fs_copy with just dst "b.txt" reads "Copy file to b.txt". A shell call without
  // a description, like a tool with no branch, ends up as "Running shell..." with its own name.
  if (name == "shell") text = s("description");
  else if (name == "fs_list") text = (s("path").empty() || s("path") == ".") ? "List files in repository" : "List files in " + s("path");
  else if (name == "fs_read") text = s("path").empty() ? "Read file" : "Read file " + s("path");
  else if (name == "fs_write") text = s("path").empty() ? "Write file" : "Write file " + s("path");
  else if (name == "fs_copy")
    text = s("dst").empty() ? "Copy file" : s("src").empty() ? "Copy file to " + s("dst") : "Copy file " + s("src") + " to " + s("dst");
  else if (name == "fs_edit") text = s("filePath").empty() ? "Edit text in file" : "Edit text in " + s("filePath");
  else if (name == "search_records") text = s("query").empty() ? "Search inventory" : "Search inventory: " + s("query");
  else if (name == "filter_records") text = s("keyword").empty() ? "Filter inventory table" : "Filter table: " + s("keyword");
  else if (name == "generate_stats") text = "Generate inventory stats";
  else if (name == "add_entry") text = s("box").empty() ? "Stage add entries" : "Stage add entries in box " + s("box");
  else if (name == "takeout") text = "Stage takeout entries";
  else if (name == "move") text = "Stage move entries";
  else if (name == "edit_entry") text = s("record_id").empty() ? "Stage edit record" : "Stage edit record " + s("record_id");
  // Runs of white space become one blank.
  std::string collapsed;
  // A blank is noted when seen and written only before the next visible character, so "a \n b"
  // becomes "a b" and a multi-line argument still gives a one-line status.
  bool space = false;
  for (char c : trim(text)) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  if (collapsed.empty()) collapsed = "Running " + name + "...";
  if (collapsed.size() > MAX_STATUS_TEXT_LENGTH) {
    // Three characters are kept back for the dots, so the result does not exceed
    // MAX_STATUS_TEXT_LENGTH. Blanks at the cut are removed first, to avoid "word ...", which can
    // make the text a little shorter than the limit.
    std::string head = collapsed.substr(0, MAX_STATUS_TEXT_LENGTH - 3);
    while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.pop_back();
    collapsed = head + "...";
  }
  return collapsed;
}

// The common refusal for wrong arguments. with_schema adds the agent's view of the schema, which
// lets the model correct itself but makes the reply larger, so callers ask for it case by case.
Value AgentToolRunner::invalid_input(const std::string& name, const std::string& message, bool with_schema) const {
  Value r = vmap({{"ok", false}, {"error_code", "invalid_tool_input"}, {"message", message}});
  if (with_schema) r.set("expected_schema", input_schema(name));
  return with_hint(name, std::move(r));
}

// Holds rules applied after the schema has passed: path arguments must be relative, and some
// values must come from a fixed set or be non-blank. Returns the message for the first broken
// rule, or nothing. It sees the original arguments, not the reduced copy used for the schema.
std::optional<std::string> AgentToolRunner::input_guard(const std::string& name, const Value& a) const {
  // A missing or non-string value is not absolute here; whether the argument is needed at all is
  // for the schema to say.
  auto abs = [&](const char* key) {
    const Value& v = a.get(key);
    return v.is_string() && is_absolute_text(v.as_string());
  };
  if ((name == "fs_list" || name == "fs_read" || name == "fs_write") && abs("path"))
    return msg("input.pathMustBeRepoRelative", "path must be repository-relative (absolute paths are not allowed).");
  if (name == "fs_copy" && abs("src"))
    return msg("input.srcMustBeRepoRelative", "src must be repository-relative (absolute paths are not allowed).");
  if (name == "fs_copy" && abs("dst"))
    return msg("input.dstMustBeRepoRelative", "dst must be repository-relative (absolute paths are not allowed).");
  if (name == "fs_edit" && abs("filePath"))
    return msg("input.filePathMustBeRepoRelative", "filePath must be repository-relative (absolute paths are not allowed).");
  if (name == "shell" && abs("workdir"))
    return msg("input.workdirMustBeRepoRelative", "workdir must be repository-relative (absolute paths are not allowed).");
  if (name == "recent_stored" || name == "recent_frozen") {
    // An absent or non-string basis becomes empty text and is refused like a wrong word, so both
    // tools need it given as days or count.
    std::string basis = lower(trim(a.get("basis").is_string() ? a.get("basis").as_string() : ""));
    if (basis != "count" && basis != "days")
      return msg("validation.mustBeOneOf", "{label} must be one of: {values}",
                 vmap({{"label", "basis"}, {"values", "days, count"}}));
  }
  if (name == "rollback") {
    const Value& b = a.get("backup_path");
    if (!b.is_string() || trim(b.as_string()).empty())
      return msg("input.backupPathRequired", "backup_path must be a non-empty string");
  }
  return std::nullopt;
}

std::optional<std::string> AgentToolRunner::check_arguments(const std::string& name, const Value& args) const {
  // Legacy keys that staging still takes are hidden from the schema: checked
  // on a copy without them.
  Value copy = args;
  // Only these two tools carry dataset fields, and without hidden keys the copy needs no change.
  if ((name == "add_entry" || name == "edit_entry") && copy.get("fields").is_map() && !hidden_input_keys_.empty()) {
    Value& fields = copy["fields"];
    // The size before removal tells an object emptied by the loop from one that arrived empty; the
    // latter must still be refused by the schema.
    const std::size_t given = fields.size();
    for (const auto& k : hidden_input_keys_) fields.erase(k);
    // Only legacy keys: the emptiness rule is not this copy's to fire.
    if (name == "edit_entry" && given > 0 && fields.size() == 0) fields = vmap({{"stored_at", "2000-01-01"}});
  }
  // The form with dry_run is used, so sending that argument is no error even though the published
  // schema omits it.
  if (auto err = check_schema(copy, input_schema(name, true))) return err;
  return input_guard(name, args);
}

// Picks advice for a failed result, from the most specific case to the most general: tool and code
// together, then codes needing details, then the table, then a fallback. The order matters, since
// the table also lists validation_failed with rollback advice that would mislead in an add_entry
// call. A null return means no advice.
Value AgentToolRunner::generate_hint(const std::string& name, const Value& result) const {
  const std::string code = result.get("error_code").is_string() ? std::string(result.get("error_code").as_string()) : "";
  Value schema = input_schema(name);
  // Splits the tool's properties into required and optional names for the message text. "(none)"
  // stands in for an empty list, so the sentence still reads properly.
  auto param_lists = [&](Value& values) {
    std::vector<std::string> required, optional;
    std::set<std::string> req;
    if (const Value& r = schema.get("required"); r.is_list())
      for (const Value& x : r.as_list())
        if (x.is_string()) {
          required.emplace_back(x.as_string());
          req.emplace(x.as_string());
        }
    if (const Value& p = schema.get("properties"); p.is_map())
      for (const auto& e : p.as_map())
        if (!req.count(std::string(e.key()))) optional.emplace_back(e.key());
    values.set("required_text", required.empty() ? "(none)" : join(required, ", "));
    values.set("optional_text", optional.empty() ? "(none)" : join(optional, ", "));
  };
  Value values = vmap({{"tool_name", name}});
  // For validate these codes are the answer to the question asked, and the table's advice on
  // retrying or choosing another rollback target would not fit, so no hint is given.
  if (name == "validate" && (code == "load_failed" || code == "path_is_directory" || code == "invalid_path" ||
                             code == "validation_failed" || code == "file_not_found"))
    return Value();
  // Must stand before the general invalid_tool_input case, which would otherwise take that code
  // and hide the advice about shared fields.
  if (name == "add_entry" && (code == "validation_failed" || code == "forbidden_fields" ||
                              code == "invalid_tool_input" || code == "missing_required_fields")) {
    param_lists(values);
    return Value(msg("hint.addEntrySharedFields",
                     "`add_entry` uses one shared `fields` object for all `positions` in that call. It does not "
                     "support per-position cell_line/note. Split into multiple add_entry calls (or staged items) when "
                     "metadata differs. Required: {required_text}. Optional: {optional_text}.",
                     values));
  }
  if (code == "invalid_tool_input") {
    param_lists(values);
    return Value(msg("hint.invalidToolInput",
                     "Input does not match `{tool_name}` schema. Fix field names/types first, then retry. Required: "
                     "{required_text}. Optional: {optional_text}.",
                     values));
  }
  if (code == "unknown_tool") {
    // The list in the result is preferred, so that the hint names the same tools as the reply; the
    // runner's own list serves when the result brings none.
    std::vector<std::string> names;
    if (const Value& av = result.get("available_tools"); av.is_list())
      for (const Value& x : av.as_list()) names.push_back(text_of(x));
    else
      names = names_;
    values.set("available_text", join(names, ", "));
    return Value(msg("hint.unknownTool", "Use one of available tools: {available_text}.", values));
  }
  if (code == "plan_preflight_failed") {
    // Message, blocked items and errors are searched as one lowercase text, so the markers below
    // must be lowercase as well. Values that are not strings take part as JSON.
    std::string all = lower(text_of(result.get("message")) + " " + text_of(result.get("blocked_items")) + " " +
                            text_of(result.get("errors")));
    for (const char* marker : {"source mismatch", "current box", "requested box", " is occupied", "occupied by record",
                               "occupied by multiple"}) {
      // Tested before the id search, as such a text often names records too: "Position 5 is
      // occupied by record id=12" should lead to executing the earlier staged step, not to
      // repairing record 12.
      if (all.find(marker) != std::string::npos)
        return Value(msg(
            "hint.planPreflightExecutePrerequisite",
            "Preflight may be failing because these write operations are only staged, not executed. Review current "
            "staged items with `staged_plan`. If a later write depends on an earlier `takeout` or `move` freeing the "
            "slot or changing the source position, stop staging more writes and ask the user to execute the "
            "prerequisite staged operations in the GUI Plan tab first. Continue in a new round from the updated "
            "inventory state, and do not reassign a different slot unless the user explicitly confirms the physical "
            "tube moved."));
    }
    std::set<std::int64_t> ids;
    for (const char* key : {"message", "blocked_items", "errors", "repair_candidates"}) collect_ids(result.get(key), ids);
    if (!ids.empty()) {
      std::vector<std::string> first;
      for (std::int64_t id : ids) {
        // The set is in ascending order, so the twelve lowest ids are shown; with 20 ids found,
        // the last eight are left out to keep the hint short.
        if (first.size() == 12) break;
        first.push_back(std::to_string(id));
      }
      values.set("ids_text", join(first, ", "));
      return Value(msg("hint.planPreflightFailedWithIds",
                       "Preflight failed due to baseline integrity issues. Fetch affected records with "
                       "`get_raw_entries` ids=[{ids_text}], then repair invalid fields via `edit_entry` (for example, "
                       "normalize `cell_line` to configured options), and retry staging.",
                       values));
    }
    return Value(msg("hint.planPreflightFailedNoIds",
                     "One or more write operations are invalid against current inventory state. Review blocked "
                     "details, then retry only corrected operations."));
  }
  // The table is searched only now, after the cases that need more than the code.
  for (const HintRow& row : hint_table())
    if (std::find(row.codes.begin(), row.codes.end(), code) != row.codes.end())
      return Value(msg(row.key, row.text, values));
  // Last resort: advice about the schema makes sense just for a tool that has one, so an unlisted
  // name gets the plain retry text.
  if (schemas_.contains(name))
    return Value(msg("hint.adjustInputByToolSchema", "Adjust `{tool_name}` inputs according to the tool schema, then retry.",
                     values));
  return Value(msg("hint.retryWithCorrectedInput", "Retry with corrected tool input."));
}

// Makes a failed result ready for the agent. A result that is not a map becomes an error map, one
// with a truthy ok is returned unchanged, and otherwise _hint is rebuilt from the result's own
// hint followed by the generated one. Running it again on its own output adds no repeated lines,
// because equal lines are kept once.
Value AgentToolRunner::with_hint(const std::string& name, Value result) const {
  if (!result.is_map())
    result = vmap({{"ok", false},
                   {"error_code", "invalid_tool_response"},
                   {"message", msg("response.nonDict", "Tool `{tool_name}` returned a response that is not a mapping.",
                                   vmap({{"tool_name", name}}))}});
  if (truthy(result.get("ok"))) return result;
  std::vector<std::string> hints;
  auto add = [&](const Value& v) {
    if (!v.is_string()) return;
    // A hint may itself hold several lines; each counts once.
    std::string all(v.as_string());
    std::size_t start = 0;
    // The limit includes all.size(), so text ending in a line break gives one last empty piece,
    // which is skipped, and the missing next break then ends the loop. An own hint "a\nb" with a
    // generated "b" gives "a\nb".
    while (start <= all.size()) {
      std::size_t end = all.find('\n', start);
      std::string line = trim(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (!line.empty() && std::find(hints.begin(), hints.end(), line) == hints.end()) hints.push_back(line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  };
  add(result.get("_hint"));
  add(generate_hint(name, result));
  // An empty or non-string _hint from the tool is removed, so the key is present only when it says
  // something.
  if (hints.empty())
    result.erase("_hint");
  else
    result.set("_hint", join(hints, "\n"));
  return result;
}

// Entry point for a call by the model. The order is deliberate: cheap refusals come first, hooks
// run before validation so that patched arguments are checked too, and the after hook sees the
// outcome of calls that were not refused here. The early refusals return without the after hook.
Value AgentToolRunner::run(const std::string& name, const Value& arguments, const std::string& trace_id) {
  Value args = clean_arguments(arguments);
  if (!schemas_.contains(name)) {
    Value available = Value::make_list();
    for (const auto& n : names_) available.push_back(Value(n));
    return with_hint(name, vmap({{"ok", false},
                                 {"error_code", "unknown_tool"},
                                 {"message", msg("errors.unknownTool", "Unknown tool: {tool_name}",
                                                 vmap({{"tool_name", name}}))},
                                 {"available_tools", available}}));
  }
  // A file that exists but cannot be read stops every tool the same way.
  std::error_code ec;
  // A missing file passes this test and is left for the tool to report; the error code overload
  // keeps exists from throwing.
  if (std::filesystem::exists(inventory_path_, ec)) {
    try {
      // The shared read-only load: cached, no copy of the document per call.
      (void)store_->load_yaml(inventory_path_, READONLY);
    } catch (const std::exception& e) {
      // The code differs from load_failed on purpose of effect: it has no row in the hint table,
      // so the agent gets the general schema advice along with the loader's message.
      return with_hint(name, vmap({{"ok", false},
                                   {"error_code", "inventory_load_failed"},
                                   {"message", std::string("Failed to load inventory file: ") + e.what()}}));
    }
  }
  ToolHookContext ctx{name, inventory_path_, store_->data_root(), store_->data_root() / "migrate", trace_id};
  BeforeHookOutcome before = hooks_.run_before(ctx, args);
  if (before.blocked) {
    Value r = vmap({{"ok", false},
                    {"error_code", "tool_hook_blocked"},
                    {"message", before.message.empty() ? std::string("Tool call blocked by hook.") : before.message}});
    // The hook's own keys overwrite the defaults, ok included. A hook may thus answer the call
    // itself with ok true, in which case with_hint passes the result through unchanged.
    if (before.result.is_map())
      for (const auto& e : before.result.as_map()) r.set(e.key(), e.value);
    return with_hint(name, std::move(r));
  }
  // The patch replaces whole top-level arguments and comes after clean_arguments, so a hook must
  // use the canonical names; legacy ones are not translated any more.
  if (before.payload_patch.is_map())
    for (const auto& e : before.payload_patch.as_map()) args.set(e.key(), e.value);

  Value result;
  // Handled apart from run_checked, so the schema check does not apply and run_question tests its
  // arguments itself.
  if (name == "question") {
    result = run_question(args);
  } else {
    result = run_checked(name, args, trace_id);
  }
  return hooks_.run_after(ctx, args, std::move(result));
}

// Validates and routes one call. args is taken by value because the search mode is rewritten
// below. Writes branch off first, then the tools answered by the runner itself, and what is left
// goes to the dispatcher.
Value AgentToolRunner::run_checked(const std::string& name, Value args, const std::string& trace_id) {
  if (auto err = check_arguments(name, args)) return invalid_input(name, *err);
  if (is_write(name)) {
    // The agent never writes: without a plan store there is nowhere to stage.
    if (!plan_store_)
      return with_hint(name, vmap({{"ok", false},
                                   {"error_code", "write_requires_execute_mode"},
                                   {"message", "Write tools are staged as plan items; no plan store is available."}}));
    const Value& entries = args.get("entries");
    const Value& positions = args.get("positions");
    // Size for the diagnostics alone: three takeout entries give 3, an add_entry with four
    // positions gives 4, and a tool with neither list, such as edit_entry, gives 1.
    const std::int64_t batch = entries.is_list()     ? static_cast<std::int64_t>(entries.size())
                               : positions.is_list() ? static_cast<std::int64_t>(positions.size())
                                                     : 1;
    // The span lives until the return, so it covers the whole of stage.
    DiagnosticsSpan span("tool.stage", vmap({{"action", name}, {"trace_id", trace_id}, {"batch_size", batch}}));
    return stage(name, args, trace_id);
  }
  if (name == "staged_plan") return run_staged_plan(name, args);
  // The mere presence of the key is refused, even with a false value.
  if (name == "generate_stats" && args.contains("full_records_for_gui"))
    return invalid_input(name,
                         "full_records_for_gui is reserved for GUI runtime and is not allowed in agent tool calls.");
  if (name == "search_records") {
    // An absent mode is left for the tool to settle. A given one is trimmed, lowercased and
    // written back, so the tool receives the normalized word; a value that is not a string counts
    // as empty and is refused.
    if (const Value& m = args.get("mode"); !m.is_null()) {
      std::string mode = lower(trim(m.is_string() ? m.as_string() : ""));
      if (mode != "keywords" && mode != "fuzzy" && mode != "exact")
        return invalid_input(name, msg("errors.modeMustBeOneOf", "mode must be one of: fuzzy, exact, keywords"));
      args.set("mode", mode);
    }
  }
  // Without dry_run nothing is changed here: the reply describes a request that waits for the user
  // to confirm in the GUI. A truthy dry_run skips this block and goes on to the dispatcher.
  if (name == "manage_boxes" && !truthy(args.get("dry_run"))) {
    std::string op = lower(trim(args.get("action").is_string() ? args.get("action").as_string() : ""));
    if (op != "add" && op != "remove")
      return invalid_input(name,
                           msg("validation.mustBeOneOf", "{label} must be one of: {values}",
                               vmap({{"label", "action"}, {"values", "add, remove"}})),
                           true);
    // Arguments that do not belong to the chosen operation are set to null, so an add carries no
    // box or renumber_mode and a remove carries no count, whatever the model sent along.
    Value request = vmap({{"operation", op},
                          {"count", op == "add" ? args.get("count") : Value()},
                          {"box", op == "remove" ? args.get("box") : Value()},
                          {"renumber_mode", op == "remove" ? args.get("renumber_mode") : Value()}});
    return vmap({{"ok", true},
                 {"waiting_for_user_confirmation", true},
                 {"request", request},
                 {"message", msg("manageBoxes.awaitingUserConfirmation", "Awaiting user confirmation in GUI.")}});
  }
  // A tool can have a schema and still not be offered on this channel or session, so this is a
  // separate test from the unknown-tool check in run.
  if (!dispatcher_->offers(name))
    return with_hint(name, vmap({{"ok", false},
                                 {"error_code", "tool_unavailable"},
                                 {"message", "Tool " + name + " is not available in this run."}}));
  DiagnosticsSpan span("tool.read", vmap({{"tool", name}, {"trace_id", trace_id}}));
  // An exception from a tool is reported as an input error with the expected schema, so a failing
  // read gives the model a result to act on instead of ending the run.
  try {
    return with_hint(name, dispatcher_->call_tool(name, inventory_path_, args));
  } catch (const std::exception& e) {
    return invalid_input(name, e.what(), true);
  }
}

// Checks a question for the user and returns it with waiting_for_user set; it does not wait for
// the answer itself. The checks stop at the first fault, and the message names the option by its
// zero-based index.
Value AgentToolRunner::run_question(const Value& args) {
  const std::string name = "question";
  auto fail = [&](const std::string& message) {
    return vmap({{"ok", false}, {"error_code", "invalid_tool_input"}, {"message", message}});
  };
  const Value& q = args.get("question");
  if (!q.is_string() || trim(q.as_string()).empty())
    return fail(msg("question.nonEmptyQuestionRequired", "question must be a non-empty string."));
  const Value& options = args.get("options");
  if (!options.is_list()) return fail(msg("question.optionsMustBeArray", "options must be an array of non-empty strings."));
  // The limits count the model's own options. The reserved one is added afterwards, so the user
  // sees three to six choices.
  if (options.size() < 2 || options.size() > 5)
    return fail(msg("question.optionsCountRange", "options must contain 2 to 5 items."));
  Value trimmed = Value::make_list();
  for (std::size_t i = 0; i < options.size(); ++i) {
    const Value& o = options.at(i);
    Value idx = vmap({{"index", static_cast<std::int64_t>(i)}});
    if (!o.is_string()) return fail(msg("question.optionMustBeString", "options[{index}] must be a string.", idx));
    std::string t = trim(o.as_string());
    if (t.empty()) return fail(msg("question.optionMustBeNonEmpty", "options[{index}] must be a non-empty string.", idx));
    // Compared after trimming, so padding does not hide the reserved text. A copy from the model
    // would otherwise appear twice, since the runner adds its own at the end.
    if (t == RESERVED_QUESTION_OPTION)
      return fail(msg("question.reservedOptionForbidden", "options must not contain reserved option `{option}`.",
                      vmap({{"option", std::string(RESERVED_QUESTION_OPTION)}})));
    trimmed.push_back(Value(t));
  }
  trimmed.push_back(Value(RESERVED_QUESTION_OPTION));
  // Cleared only once all checks have passed, so a refused question leaves the slot alone, and
  // whatever it held cannot be taken for the answer to the new question.
  answer_slot_.reset();
  return vmap({{"ok", true},
               {"waiting_for_user", true},
               {"question_id", new_uuid()},
               {"question", trim(q.as_string())},
               {"options", trimmed}});
}

// Lets the agent inspect and trim the staged plan. Without a plan store, list answers with an
// empty list as a success, because there is truly nothing staged, while remove and clear report
// no_plan_store.
Value AgentToolRunner::run_staged_plan(const std::string& name, const Value& args) {
  std::string action = args.get("action").is_string() ? std::string(args.get("action").as_string()) : "";
  auto no_store = [&] {
    return with_hint(name, vmap({{"ok", false},
                                 {"error_code", "no_plan_store"},
                                 {"message", msg("manageStaged.planStoreNotAvailable", "Plan store not available.")}}));
  };
  if (action == "list") {
    Value items = Value::make_list();
    if (!plan_store_)
      return vmap({{"ok", true},
                   {"result", vmap({{"items", items}, {"count", 0}})},
                   {"message", msg("manageStaged.noPlanStoreAvailableList", "No plan store available.")}});
    Value all = plan_store_->list_items();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Value& it = all.at(i);
      Value positions = Value::make_list();
      // Copies the usable entries of a list, leaving out nulls and empty strings. A value that is
      // not a list adds nothing, which lets the next source be tried.
      auto keep = [&](const Value& list) {
        if (!list.is_list()) return;
        for (const Value& p : list.as_list())
          if (!p.is_null() && !(p.is_string() && p.as_string().empty())) positions.push_back(p);
      };
      keep(it.get("positions"));
      // Sources are tried in order: the item's positions, those in its payload, then the single
      // position. An add with payload positions 3 and 4 is thus listed with both, and a takeout
      // with just position 7 as a list of one.
      if (positions.size() == 0) keep(it.get("payload").get("positions"));
      if (positions.size() == 0 && !it.get("position").is_null()) positions.push_back(it.get("position"));
      // index is the place in this list and the number that the remove action takes.
      Value row = vmap({{"index", static_cast<std::int64_t>(i)},
                        {"action", it.get("action")},
                        {"record_id", it.get("record_id")},
                        {"box", it.get("box")},
                        {"positions", positions},
                        {"label", it.get("label")},
                        {"source", it.get("source")}});
      // Shown just when the item has the key, so a row without a destination does not carry a null
      // that looks like one.
      if (it.contains("to_position")) row.set("to_position", it.get("to_position"));
      if (it.contains("to_box")) row.set("to_box", it.get("to_box"));
      items.push_back(std::move(row));
    }
    const auto count = static_cast<std::int64_t>(items.size());
    return vmap({{"ok", true}, {"result", vmap({{"items", items}, {"count", count}})}});
  }
  if (action == "remove") {
    const Value& index = args.get("index");
    if (!index.is_int()) {
      // A missing index and one of the wrong type get different messages, as the model has to
      // correct them differently. Empty text counts as missing.
      if (index.is_null() || (index.is_string() && index.as_string().empty()))
        return invalid_input(name, msg("errors.missingRequiredIntegerField", "Missing required integer field: {key}",
                                       vmap({{"key", "index"}})), true);
      return invalid_input(name, msg("errors.fieldMustBeInteger", "{key} must be an integer", vmap({{"key", "index"}})),
                           true);
    }
    if (!plan_store_) return no_store();
    const std::int64_t count = static_cast<std::int64_t>(plan_store_->count());
    Value removed = plan_store_->remove_by_index(index.as_int());
    // A null from the store is taken as an index outside the list. With three items, index 3 gives
    // "Index 3 out of range (0..2)".
    if (removed.is_null())
      return with_hint(name, vmap({{"ok", false},
                                   {"error_code", "invalid_index"},
                                   {"message", msg("manageStaged.indexOutOfRange", "Index {idx} out of range (0..{max_idx}).",
                                                   vmap({{"idx", index.as_int()}, {"max_idx", count - 1}}))}}));
    return vmap({{"ok", true},
                 {"message", msg("manageStaged.removedByIndex", "Removed item at index {idx}: {desc}",
                                 vmap({{"idx", index.as_int()}, {"desc", build_plan_item_desc(removed, layout())}}))},
                 {"result", vmap({{"removed", 1}})}});
  }
  if (action == "clear") {
    if (!plan_store_) return no_store();
    const auto cleared = static_cast<std::int64_t>(plan_store_->clear().size());
    return vmap({{"ok", true},
                 {"message", msg("manageStaged.clearedCount", "Cleared {count} staged item(s).", vmap({{"count", cleared}}))},
                 {"result", vmap({{"cleared_count", cleared}})}});
  }
  return invalid_input(name,
                       msg("validation.mustBeOneOf", "{label} must be one of: {values}",
                           vmap({{"label", "action"}, {"values", "list, remove, clear"}})),
                       true);
}

// Makes sure a rollback points at a backup that the audit timeline knows. Nothing returned means
// the target is accepted; otherwise the error map comes back without a hint, which stage adds. It
// runs before the item is built, so a wrong target does not reach the plan.
std::optional<Value> AgentToolRunner::rollback_target_check(const Value& backup_path) const {
  auto fail = [](const char* code, const std::string& message) {
    return vmap({{"ok", false}, {"error_code", code}, {"message", message}});
  };
  if (!backup_path.is_string() || trim(backup_path.as_string()).empty())
    return fail("missing_backup_path", "backup_path must be a non-empty string");
  std::error_code ec;
  // Resolved to a canonical form, as are the event paths below, so that "..", links or a relative
  // spelling do not make one file look like two.
  std::filesystem::path target = std::filesystem::weakly_canonical(std::string(trim(backup_path.as_string())), ec);
  if (!std::filesystem::is_regular_file(target, ec))
    return fail("path_not_found", "backup_path does not exist or is not a file: " + target.string());
  // Asked through the dispatcher like any other read, so the check works on the same timeline the
  // agent is told to choose from.
  Value timeline = dispatcher_->call_tool(
      "list_audit_timeline", inventory_path_,
      vmap({{"action_filter", "backup"}, {"status_filter", "success"}, {"limit", Value()}}));
  if (!truthy(timeline.get("ok")))
    return fail("audit_timeline_unavailable", timeline.get("message").is_string()
                                                  ? std::string(timeline.get("message").as_string())
                                                  : "Failed to load audit timeline for rollback target validation.");
  const Value& result = timeline.get("result");
  // The rows may come under either name; items is preferred when it is a list.
  const Value& events = result.get("items").is_list() ? result.get("items") : result.get("events");
  // Separates two failures: the file appears in the timeline but without a usable audit_seq, or it
  // does not appear at all. The agent gets different advice for each.
  bool matched_without_seq = false;
  if (events.is_list()) {
    for (const Value& e : events.as_list()) {
      if (lower(text_of(e.get("action"))) != "backup" || !e.get("backup_path").is_string()) continue;
      if (std::filesystem::weakly_canonical(std::string(e.get("backup_path").as_string()), ec) != target) continue;
      // One matching event with a positive audit_seq is enough. A match without one does not end
      // the loop, since a later event may name the same file with a number.
      if (e.get("audit_seq").is_int() && e.get("audit_seq").as_int() > 0) return std::nullopt;
      matched_without_seq = true;
    }
  }
  if (matched_without_seq)
    return fail("missing_audit_seq",
                "Rollback target is missing audit_seq. Re-select a backup from timeline entries with valid audit_seq.");
  return fail("backup_not_in_timeline",
              "backup_path is not found in backup audit events. Re-select backup_path from list_audit_timeline "
              "action=backup rows.");
}

// Turns checked arguments into plan items. add_entry gives one item for all its positions, takeout
// and move one item per entry, edit_entry and rollback one item. On a refusal the error is
// returned and items may be partly filled, so the caller must not use it then.
std::optional<Value> AgentToolRunner::build_stage_items(const std::string& name, const Value& a, Value& items) const {
  auto rule = [](const std::string& message) {
    return vmap({{"ok", false}, {"error_code", "invalid_tool_input"}, {"message", message}});
  };
  items = Value::make_list();
  // Read once, so that every position in the call is converted by the same layout.
  const Value lay = layout();
  // A position given as its display text ("A5") becomes the stored number.
  auto parse_pos = [&](const Value& v, const std::string& field, Value& out) -> std::optional<Value> {
    // Numbers and null pass through unchanged; only text is converted, and text that the layout
    // cannot place becomes a refusal naming the field, such as "positions[1]".
    out = v;
    if (!v.is_string()) return std::nullopt;
    try {
      out = Value(display_to_pos(trim(v.as_string()), lay));
      return std::nullopt;
    } catch (...) {
      return rule(msg("errors.invalidPositionField", "{field_name} is invalid: {value}",
                      vmap({{"field_name", field}, {"value", text_of(v)}})));
    }
  };
  if (name == "add_entry") {
    // An absent box becomes 0 instead of null, so the item always has a box value; judging that
    // value is left to the gate in stage.
    Value box = a.get("box").is_null() ? Value(0) : a.get("box");
    Value positions = Value::make_list();
    if (const Value& given = a.get("positions"); given.is_list()) {
      for (std::size_t i = 0; i < given.size(); ++i) {
        Value p;
        if (auto bad = parse_pos(given.at(i), "positions[" + std::to_string(i) + "]", p)) return bad;
        positions.push_back(std::move(p));
      }
    } else if (!given.is_null()) {
      // Absent positions are let through as an empty list, whereas a value of another kind is
      // refused.
      return rule("positions must be an array");
    }
    items.push_back(build_add_plan_item(box, positions, a.get("frozen_at"), a.get("stored_at"), a.get("fields"), "ai"));
    return std::nullopt;
  }
  if (name == "takeout" || name == "move") {
    const Value& entries = a.get("entries");
    if (!entries.is_list() || entries.size() == 0)
      return rule(msg("errors.entriesRequiredCannotBeEmpty", "entries is required and cannot be empty"));
    // The first bad entry refuses the whole call, so a batch is not staged in part because of
    // wrong input.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Value& e = entries.at(i);
      const std::string label = "entries[" + std::to_string(i) + "]";
      if (!e.is_map()) return rule(msg("validation.mustBeObject", "{label} must be an object", vmap({{"label", label}})));
      if (e.get("record_id").is_null())
        return rule(msg("errors.invalidBatchEntryMissingRecordId", "Invalid batch entry (missing record_id): {entry}",
                        vmap({{"entry", dump_json(e)}})));
      // A takeout has no destination, so to_box is demanded of a move alone. Null and empty text
      // are reported as missing, other non-integers as the wrong type.
      for (const char* key : name == "move" ? std::vector<const char*>{"from_box", "to_box"} : std::vector<const char*>{"from_box"}) {
        const Value& v = e.get(key);
        if (v.is_null() || (v.is_string() && v.as_string().empty()))
          return rule(msg("errors.missingRequiredIntegerField", "Missing required integer field: {key}", vmap({{"key", key}})));
        if (!v.is_int()) return rule(msg("errors.fieldMustBeInteger", "{key} must be an integer", vmap({{"key", key}})));
      }
      Value from, to;
      if (auto bad = parse_pos(e.get("from_position"), label + ".from_position", from)) return bad;
      if (name == "move")
        if (auto bad = parse_pos(e.get("to_position"), label + ".to_position", to)) return bad;
      // The date is given once for the call and goes into each item. A takeout gets null for both
      // destination values.
      items.push_back(build_record_plan_item(name, e.get("record_id"), from, e.get("from_box"),
                                             a.get("date"), name == "move" ? to : Value(),
                                             name == "move" ? e.get("to_box") : Value(), "ai",
                                             Value(name == "move" ? "Move" : "Takeout")));
    }
    return std::nullopt;
  }
  if (name == "edit_entry") {
    const Value& id = a.get("record_id");
    if (id.is_null()) return rule(msg("errors.recordIdRequired", "record_id is required"));
    if (!id.is_int())
      return rule(msg("errors.recordIdMustBeInteger", "record_id must be an integer: {error}",
                      vmap({{"error", text_of(id)}})));
    const Value& fields = a.get("fields");
    if (!fields.is_map() || fields.size() == 0)
      return rule(msg("errors.fieldsMustBeNonEmptyObject", "fields must be a non-empty object"));
    // Used when the record is not found or its location cannot be read. The edit is addressed by
    // record id; box and position only accompany it in the item.
    Value box(0), position(1);
    Value raw = dispatcher_->call_tool("get_raw_entries", inventory_path_, vmap({{"ids", vlist({id})}}));
    const Value& result = raw.get("result");
    const Value& records = result.get("entries");
    if (records.is_list())
      for (const Value& r : records.as_list()) {
        // Rows with another id, or an id that is not a number, are passed over.
        if (to_int(r.get("id")) != id.as_int()) continue;
        // Positions come back as display texts.
        const Value& p = r.get("position");
        std::int64_t pos = 0;
        try {
          pos = p.is_int() ? p.as_int() : p.is_string() ? display_to_pos(p.as_string(), lay) : 0;
        } catch (...) {
          pos = 0;
        }
        auto b = to_int(r.get("box"));
        // Box and position are taken together or not at all, so the item cannot mix a real box
        // with the default position. A position that failed to convert is 0 and fails this test.
        if (pos > 0 && b) {
          box = *b;
          position = pos;
        }
      }
    items.push_back(build_edit_plan_item(id, fields, box, position, "ai"));
    return std::nullopt;
  }
  if (name == "rollback") {
    items.push_back(build_rollback_plan_item(a.get("backup_path"), "ai"));
    return std::nullopt;
  }
  return rule("Tool " + name + " cannot be staged.");
}

// Puts a write call into the plan and changes no inventory data. Input and rollback checks come
// first, then the gate judges the new items beside those already staged. It is all or nothing: one
// blocked item keeps the whole call out of the plan. Items already staged are reported as a
// success with nothing added.
Value AgentToolRunner::stage(const std::string& name, const Value& args, const std::string& trace_id) {
  if (name == "rollback")
    if (auto refused = rollback_target_check(args.get("backup_path"))) return with_hint(name, *refused);
  Value items;
  if (auto refused = build_stage_items(name, args, items)) return with_hint(name, *refused);

  // A trace id selects the deferred way: the gate is called with its flag off, the items are
  // stored as pending and the scheduler is told to follow up. Without one the gate settles
  // everything in this call.
  const bool deferred = !trace_id.empty();
  // A validation state is transient: the same call staged again is a no-op whatever its state.
  Value existing = plan_store_->list_items();
  for (Value& item : existing.as_list()) apply_validation_state(item, Value::make_map());
  Value gate = validate_stage_request(existing, items, inventory_path_, bridge_.get(), !deferred,
                                      preflight_);
  const Value lay = layout();
  auto desc = [&](const Value& item) { return build_plan_item_desc(item, lay); };
  const Value& blocked_items = gate.get("blocked_items");
  if (!truthy(gate.get("ok")) || truthy(gate.get("blocked"))) {
    // One error of kind preflight decides the code. plan_preflight_failed leads generate_hint to
    // its advice on prerequisites and record repair; plan_validation_failed gets the general
    // schema advice.
    bool preflight_kind = false;
    if (const Value& errs = gate.get("errors"); errs.is_list())
      for (const Value& e : errs.as_list()) preflight_kind = preflight_kind || text_of(e.get("kind")) == "preflight";
    std::set<std::int64_t> ids;
    // Errors and blocked items often name the same records; one shared set keeps each id once for
    // repair_candidates.
    collect_ids(gate.get("errors"), ids);
    collect_ids(blocked_items, ids);
    std::vector<std::string> parts;
    const std::size_t total = blocked_items.is_list() ? blocked_items.size() : 0;
    // Details are given for three items at most, to keep the message short; blocked_items below
    // still holds the full list. Five blocked items give three details and "; ... and 2 more".
    for (std::size_t i = 0; i < total && i < 3; ++i) {
      const Value& b = blocked_items.at(i);
      std::string why = b.get("message").is_string() ? std::string(b.get("message").as_string()) : "";
      // Only the first line of a message is used, and without a line break the whole text stays.
      // If that is empty, the error code is used, then "Unknown error".
      why = why.substr(0, why.find('\n'));
      if (why.empty()) why = b.get("error_code").is_string() ? std::string(b.get("error_code").as_string()) : "";
      if (why.empty()) why = msg("errors.unknownError", "Unknown error");
      // A blocked entry may wrap its plan item under item or be the item itself; both are
      // described alike.
      const Value& item = b.contains("item") ? b.get("item") : b;
      parts.push_back(desc(item) + ": " + why);
    }
    std::string detail = join(parts, "; ");
    if (total > 3)
      detail += msg("stage.moreBlockedItems", "; ... and {count} more", vmap({{"count", static_cast<std::int64_t>(total - 3)}}));
    Value id_list = Value::make_list();
    for (std::int64_t id : ids) id_list.push_back(Value(id));
    Value repair = ids.empty() ? Value::make_map() : vmap({{"record_ids", id_list}});
    Value r = vmap({{"ok", false},
                    {"error_code", preflight_kind ? "plan_preflight_failed" : "plan_validation_failed"},
                    {"message", msg("stage.allRejectedByValidation", "All operations rejected by validation: {detail}",
                                    vmap({{"detail", detail}}))},
                    {"staged", false},
                    {"result", vmap({{"staged_count", 0},
                                     {"blocked_count", static_cast<std::int64_t>(total)},
                                     {"repair_candidates", repair}})},
                    {"blocked_items", blocked_items},
                    {"repair_candidates", repair}});
    if (gate.contains("errors")) r.set("errors", gate.get("errors"));
    return with_hint(name, std::move(r));
  }

  Value accepted = gate.get("accepted_items").is_list() ? gate.get("accepted_items") : Value::make_list();
  const Value noop = gate.get("noop_items").is_list() ? gate.get("noop_items") : Value::make_list();
  // The pending mark must be set before the items are added, as the store is given accepted as it
  // stands then. The trace id ties the items to the scheduler's run.
  if (deferred)
    for (Value& item : accepted.as_list())
      apply_validation_state(item, build_validation_state("pending", Value(), Value(), trace_id));
  const auto added = static_cast<std::int64_t>(accepted.size());
  std::vector<std::string> descs;
  // The summary describes what was added, or, when nothing was new, the items that were already
  // there, so the message is not left without a subject.
  for (const Value& item : (added > 0 ? accepted : noop).as_list()) descs.push_back(desc(item));
  if (added > 0) {
    plan_store_->add(accepted);
    // Scheduled after the add, so the items are in the store by the time the scheduler looks for
    // those of this trace.
    if (deferred) scheduler_->schedule(trace_id);
  }
  const std::string summary = join(descs, "; ");
  const auto already = static_cast<std::int64_t>(noop.size());
  std::string message;
  // Three wordings: new items along with repeats, new items alone, and repeats alone. Two accepted
  // and one repeated item read as "Staged 2 operation(s)" with "1 already staged" at the end.
  if (added > 0 && already > 0)
    message = msg("stage.stagedForHumanApprovalWithAlready",
                  "Staged {count} operation(s) for human approval in Plan tab: {summary}; {already} already staged.",
                  vmap({{"count", added}, {"summary", summary}, {"already", already}}));
  else if (added > 0)
    message = msg("stage.stagedForHumanApproval", "Staged {count} operation(s) for human approval in Plan tab: {summary}",
                  vmap({{"count", added}, {"summary", summary}}));
  else
    message = msg("stage.alreadyStagedInPlan", "These operations are already staged in Plan tab: {summary}",
                  vmap({{"summary", summary}}));
  Value result = vmap({{"staged_count", added}, {"already_staged_count", already}});
  // ok is true even when nothing was added, since the plan already holds what was asked for;
  // staged tells the two cases apart.
  Value out = vmap({{"ok", true}, {"staged", added > 0}, {"message", message}});
  if (deferred) {
    // "unchanged" means no check was scheduled by this call, so the agent should not wait for a
    // validation result.
    out.set("validation_status", added > 0 ? "pending" : "unchanged");
    result.set("pending_validation", added > 0);
  }
  out.set("result", std::move(result));
  return out;
}

}  // namespace tundrel
