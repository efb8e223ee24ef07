// The tool registry: the descriptors as data, the tables derived from them,
// the start-up checks, the Tool API functions by name and the capabilities.
#include "lib/dispatch/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {
// GoogleTest finds this through argument-dependent lookup, so it has to sit in Value's own
// namespace, outside the unnamed one below. With it, a failed comparison shows readable values.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }
}  // namespace tundrel

namespace tundrel {
namespace {

// Keeps the order of its input, because the tests compare whole lists and so check the order of
// the tools along with their names.
std::vector<std::string> names_of(const std::vector<const ToolDescriptor*>& ds) {
  std::vector<std::string> out;
  for (const auto* d : ds) out.push_back(d->name);
  return out;
}

// --- A checker for the JSON Schema subset the contracts use ------------------

const std::set<std::string> kSchemaKeys = {"type",  "properties", "required", "additionalProperties", "description",
                                           "enum",  "minimum",    "items",    "minItems",             "maxItems",
                                           "anyOf", "minProperties"};
// There is no "null" here, so a contract expresses an optional argument by leaving it out of
// required, not by a nullable type.
const std::set<std::string> kTypes = {"object", "string", "integer", "number", "boolean", "array"};

// Problems of one schema node, with the path where they are.
void check_schema(const Value& s, const std::string& at, std::vector<std::string>& problems) {
  // Returns at once, since the checks that follow look up keys and a node that is not a mapping
  // has none.
  if (!s.is_map()) {
    problems.push_back(at + ": not a mapping");
    return;
  }
  // Reporting unknown keywords matters because conforms() silently ignores what it does not know;
  // a misspelt "minimun" would otherwise look like a working limit.
  for (const auto& e : s.as_map())
    if (!kSchemaKeys.count(std::string(e.key()))) problems.push_back(at + ": unknown keyword " + std::string(e.key()));
  // get() gives null for an absent key, so the two checks below can tell "no type" from "a type
  // that is wrong".
  const Value& type = s.get("type");
  if (type.is_null() && !s.contains("anyOf")) problems.push_back(at + ": neither type nor anyOf");
  if (!type.is_null() && (!type.is_string() || !kTypes.count(std::string(type.as_string()))))
    problems.push_back(at + ": bad type " + type.debug_string());
  // A description may be left out at this level, but one that is present must hold text.
  if (const Value* d = s.find("description"); d && (!d->is_string() || d->as_string().empty()))
    problems.push_back(at + ": description must be a non-empty string");
  // conforms() reads these limits with as_int(), which throws on a value of the wrong kind, so
  // integers are required here.
  for (const char* k : {"minimum", "minItems", "maxItems", "minProperties"})
    if (const Value* v = s.find(k); v && !v->is_int()) problems.push_back(at + ": " + k + " must be an integer");
  // An enum must offer at least one value, as nothing could satisfy an empty one. The kind of its
  // values is compared for string nodes.
  if (const Value* en = s.find("enum")) {
    if (!en->is_list() || en->size() == 0) problems.push_back(at + ": enum must be a non-empty list");
    else
      for (const Value& v : en->as_list())
        if (type == Value("string") && !v.is_string()) problems.push_back(at + ": enum value of the wrong type");
  }
  // Fewer than two alternatives would be no choice at all. The index goes into the path, so a
  // fault in the second alternative of a position is reported under "position.anyOf[1]".
  if (const Value* any = s.find("anyOf")) {
    if (!any->is_list() || any->size() < 2) problems.push_back(at + ": anyOf needs alternatives");
    else
      for (std::size_t i = 0; i < any->size(); ++i)
        check_schema(any->at(i), at + ".anyOf[" + std::to_string(i) + "]", problems);
  }
  // Recurses into the element schema under the path suffix ".items"; a list that does not describe
  // its elements is a fault in itself.
  if (type == Value("array")) {
    if (!s.contains("items")) problems.push_back(at + ": array without items");
    else check_schema(s.get("items"), at + ".items", problems);
  } else if (s.contains("items") || s.contains("minItems")) {
    problems.push_back(at + ": array keywords on a non-array");
  }
  // Any one of the three keywords calls for the other two: a node with properties but no required
  // list is reported, because the absent list reads as null. An object with none of them stays
  // open.
  if (s.contains("properties") || s.contains("required") || s.contains("additionalProperties")) {
    if (type != Value("object")) problems.push_back(at + ": object keywords on a non-object");
    const Value& props = s.get("properties");
    if (!props.is_map()) problems.push_back(at + ": properties must be a mapping");
    else
      for (const auto& e : props.as_map()) check_schema(e.value, at + "." + std::string(e.key()), problems);
    // Every required name must also be declared under properties. Otherwise no input could satisfy
    // the schema, as the key would be demanded and refused as unknown at once.
    const Value& req = s.get("required");
    if (!req.is_list()) problems.push_back(at + ": required must be a list");
    else
      for (const Value& r : req.as_list())
        if (!r.is_string() || !props.contains(r.as_string()))
          problems.push_back(at + ": required names an unknown property " + r.debug_string());
    // Contracts are closed, so a key the model makes up is refused instead of being ignored.
    if (s.get("additionalProperties") != Value(false)) problems.push_back(at + ": additionalProperties must be false");
  }
}

// Whether an instance satisfies a schema of that subset.
bool conforms(const Value& v, const Value& s) {
  // Returns before type is read, because a node with anyOf need not have one. The first matching
  // alternative settles the answer: a position of "A5" fails as an integer and passes as text.
  if (const Value* any = s.find("anyOf")) {
    for (const Value& alt : any->as_list())
      if (conforms(v, alt)) return true;
    return false;
  }
  // Relies on the rule in check_schema that a node without anyOf names its type.
  const std::string_view type = s.get("type").as_string();
  if (type == "integer") {
    // Value keeps booleans apart from integers, so true is refused here and does not slip through
    // as 1.
    if (!v.is_int()) return false;
    // The limit is inclusive: with a minimum of 1, the value 1 passes and 0 fails.
    if (const Value* m = s.find("minimum"); m && v.as_int() < m->as_int()) return false;
  } else if (type == "number") {
    if (!v.is_number()) return false;
  } else if (type == "string") {
    if (!v.is_string()) return false;
  } else if (type == "boolean") {
    if (!v.is_bool()) return false;
  } else if (type == "array") {
    if (!v.is_list()) return false;
    // The size is cast to a signed type first, since comparing it unsigned with as_int() would
    // turn a negative limit into a huge number.
    if (const Value* m = s.find("minItems"); m && static_cast<std::int64_t>(v.size()) < m->as_int()) return false;
    if (const Value* m = s.find("maxItems"); m && static_cast<std::int64_t>(v.size()) > m->as_int()) return false;
    for (const Value& item : v.as_list())
      if (!conforms(item, s.get("items"))) return false;
  } else if (type == "object") {
    if (!v.is_map()) return false;
    // Lets a contract demand a non-empty object without naming its keys, as edit_entry does for
    // fields.
    if (const Value* m = s.find("minProperties"); m && static_cast<std::int64_t>(v.size()) < m->as_int()) return false;
    const Value& props = s.get("properties");
    // Declared properties are checked recursively. An undeclared key fails only where
    // additionalProperties is false, so an object that leaves the keyword out takes extra keys.
    for (const auto& e : v.as_map()) {
      const Value* p = props.find(e.key());
      if (!p) {
        if (s.get("additionalProperties") == Value(false)) return false;
      } else if (!conforms(e.value, *p)) {
        return false;
      }
    }
    // Checks presence alone; the value of a required key was already tested in the loop above.
    if (const Value* req = s.find("required"))
      for (const Value& r : req->as_list())
        if (!v.contains(r.as_string())) return false;
  }
  // Runs after the type checks and uses Value equality, so case counts: "Fuzzy" does not match
  // "fuzzy".
  if (const Value* en = s.find("enum")) {
    const List& allowed = en->as_list();
    if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) return false;
  }
  return true;
}

// --- The descriptors -----------------------------------------------------------

TEST(ToolRegistry, HoldsEveryToolInRegistryOrder) {
  // The full list is compared in order, so adding, removing or moving a tool in the registry means
  // updating it here. Derived tables such as WRITE_TOOLS inherit this order.
  std::vector<std::string> names;
  for (const auto& d : all_tool_descriptors()) names.push_back(d.name);
  const std::vector<std::string> expected = {
      "list_empty_positions", "export_inventory_csv", "collect_timeline", "search_records", "filter_records",
      "recent_stored", "recent_frozen", "query_takeout_events", "list_audit_timeline", "recommend_positions",
      "generate_stats", "get_raw_entries", "shell", "fs_list", "fs_read", "fs_write", "fs_copy", "fs_edit",
      "validate", "import_migration_output", "add_entry", "edit_entry", "takeout", "move", "batch_add_entries",
      "batch_edit_entries", "rollback", "set_box_tag", "set_box_layout_indexing", "manage_boxes", "use_skill",
      "question", "staged_plan"};
  EXPECT_EQ(names, expected);
  // The checker returns the first problem as text and nullopt when it finds none.
  EXPECT_EQ(check_tool_descriptors(all_tool_descriptors()), std::nullopt);
}

TEST(ToolRegistry, EveryNamedFunctionAndBridgeMethodExists) {
  for (const auto& d : all_tool_descriptors()) {
    // Adds the tool's name to each failure inside the loop, where the assertions themselves do not
    // say which descriptor they were looking at.
    SCOPED_TRACE(d.name);
    if (d.write_api_attr) {
      EXPECT_TRUE(tool_api_function_exists(*d.write_api_attr));
      // Both lookups are tried on the same name, because one answers with a bool and the other
      // throws; they must agree.
      EXPECT_NO_THROW(resolve_tool_api_callable(*d.write_api_attr));
    }
    if (d.gui_bridge) {
      EXPECT_EQ(d.gui_bridge->method_name, d.name);
      EXPECT_NO_THROW(resolve_tool_api_callable(d.gui_bridge->tool_api_attr));
      // Every default fills a positional parameter.
      for (const auto& e : d.gui_bridge->defaults.as_map()) {
        // Bound to a local reference so that begin() and end() in the search belong to the same
        // container.
        const auto& pos = d.gui_bridge->positional_payload_args;
        EXPECT_NE(std::find(pos.begin(), pos.end(), e.key()), pos.end()) << e.key();
      }
    }
  }
}

TEST(ToolRegistry, ContractSchemasAreValidJsonSchemaObjects) {
  for (const auto& d : all_tool_descriptors()) {
    SCOPED_TRACE(d.name);
    EXPECT_FALSE(d.description.empty());
    // Problems are collected first and reported one by one, so a single run shows all the faults
    // of a contract.
    std::vector<std::string> problems;
    check_schema(d.parameters, d.name, problems);
    // check_schema accepts other types at the top as well, but tool arguments arrive as a mapping
    // of names, so the outermost node has to be an object.
    EXPECT_EQ(d.parameters.get("type"), Value("object"));
    EXPECT_TRUE(d.parameters.contains("properties"));
    EXPECT_TRUE(d.parameters.contains("required"));
    for (const auto& p : problems) ADD_FAILURE() << p;
  }
}

TEST(ToolRegistry, SchemasAcceptAndRefuseTheRightInputs) {
  // Returns a copy of the parameters. An unknown tool name would give a null pointer here, so the
  // table may name only registered tools.
  auto params = [](const char* tool) { return get_tool_descriptor(tool)->parameters; };
  const Value entry = vmap({{"record_id", 3}, {"from_box", 1}, {"from_position", "A5"}});
  // The shared base of the takeout and move cases. Copies of a Value are deep, so the keys set on
  // with_extra and move below do not reach it.
  Value with_extra = entry;
  with_extra.set("note", "x");
  Value move = entry;
  move.set("to_box", 2);
  move.set("to_position", 7);
  // Cases come mostly in pairs on either side of a rule. The same entry is accepted by takeout and
  // refused by move for lack of to_box and to_position, while one or six options fail for question
  // and two pass.
  struct Case {
    const char* name;
    const char* tool;
    Value input;
    bool accepted;
  } cases[] = {
      {"position as number", "search_records", vmap({{"position", 5}}), true},
      {"position as text", "search_records", vmap({{"position", "A5"}}), true},
      {"position 0", "search_records", vmap({{"position", 0}}), false},
      {"position true", "search_records", vmap({{"position", true}}), false},
      {"mode outside the enum", "search_records", vmap({{"mode", "Fuzzy"}}), false},
      {"unknown key", "search_records", vmap({{"limit", 5}}), false},
      {"takeout entry", "takeout", vmap({{"entries", vlist({entry})}, {"date", "2025-01-01"}}), true},
      {"takeout entry with an extra key", "takeout", vmap({{"entries", vlist({with_extra})}, {"date", "2025-01-01"}}),
       false},
      {"takeout without entries", "takeout", vmap({{"entries", Value::make_list()}, {"date", "2025-01-01"}}), false},
      {"takeout entry as a move", "move", vmap({{"entries", vlist({entry})}, {"date", "2025-01-01"}}), false},
      {"move entry", "move", vmap({{"entries", vlist({move})}, {"date", "2025-01-01"}}), true},
      {"add with a list", "add_entry", vmap({{"box", 1}, {"positions", vlist({1, "A2"})}, {"stored_at", "x"}}), true},
      {"add with a text", "add_entry", vmap({{"box", 1}, {"positions", "1-3"}, {"stored_at", "x"}}), true},
      {"add with an empty list", "add_entry",
       vmap({{"box", 1}, {"positions", Value::make_list()}, {"stored_at", "x"}}), false},
      {"add without a date", "add_entry", vmap({{"box", 1}, {"positions", "1"}}), false},
      {"edit with empty fields", "edit_entry", vmap({{"record_id", 1}, {"fields", Value::make_map()}}), false},
      {"edit with a field", "edit_entry", vmap({{"record_id", 1}, {"fields", vmap({{"note", "x"}})}}), true},
      {"raw entries without ids", "get_raw_entries", vmap({{"ids", Value::make_list()}}), false},
      {"question with one option", "question", vmap({{"question", "q"}, {"options", vlist({"a"})}}), false},
      {"question with six options", "question",
       vmap({{"question", "q"}, {"options", vlist({"a", "b", "c", "d", "e", "f"})}}), false},
      {"question with two options", "question", vmap({{"question", "q"}, {"options", vlist({"a", "b"})}}), true},
      {"manage boxes alias", "manage_boxes", vmap({{"action", "increase"}, {"count", 2}}), true},
      {"staged plan index 0", "staged_plan", vmap({{"action", "remove"}, {"index", 0}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(conforms(c.input, params(c.tool)), c.accepted) << c.name;
}

TEST(ToolRegistry, ContractTextsAreTheOnesSentToTheModel) {
  // The texts are compared word for word, as they are what the model reads when it chooses a tool
  // and fills in its arguments. Rewording a contract therefore means changing the copy here too.
  struct Case {
    const char* tool;
    const char* path;  // inside the contract
    const char* text;
  } cases[] = {
      {"list_empty_positions", "description", "List empty positions, optionally within one box."},
      {"recent_frozen", "description", "Deprecated alias for recent_stored."},
      {"search_records", "parameters.properties.query.description",
       "Optional search text (cell line, short name, notes, etc). Text normalizes spaces, hyphens, and underscores "
       "as equivalent separators; record IDs are not part of text matching; use record_id for ID lookup. empty or "
       "'*' skips text filtering."},
      {"search_records", "parameters.properties.mode.description",
       "Search strategy over separator-normalized text: fuzzy = whole-text substring match, keywords = AND-match "
       "where each token is a substring of some record token (so 'sg' matches 'sg2'), exact = scalar equality "
       "against one normalized field value."},
      {"search_records", "parameters.properties.sort_by.description", "Sort field. Defaults to stored_at."},
      {"filter_records", "parameters.properties.sort_order.description", "Sort direction. Defaults to asc."},
      {"shell", "parameters.properties.engine.description", "Shell engine. Defaults to auto."},
      {"fs_edit", "parameters.properties.replaceAll.description",
       "Replace all occurrences of oldString (default false)."},
      {"import_migration_output", "notes",
       "confirmation_token must be exactly APPROVE_INGEST. Always ask user for target_dataset_name via question "
       "before importing."},
      {"rollback", "notes",
       "Always provide explicit backup_path selected from action=backup rows in list_audit_timeline."},
      {"question", "notes", "question tool is not a write tool and must run alone."},
      {"manage_boxes", "description", "Safely add/remove inventory boxes (human confirmation required)."},
  };
  for (const auto& c : cases) {
    // The contract is picked by name first and the dotted path is walked inside it, as in
    // "parameters.properties.mode.description".
    const Value* text = TOOL_CONTRACTS().get(c.tool).at_path(c.path);
    // An ASSERT, because the next line dereferences the pointer and a wrong path gives null.
    ASSERT_NE(text, nullptr) << c.tool << " " << c.path;
    EXPECT_EQ(*text, Value(c.text)) << c.tool << " " << c.path;
  }
  // No notes key for a tool without notes.
  EXPECT_FALSE(TOOL_CONTRACTS().get("search_records").contains("notes"));
}

TEST(ToolRegistry, DescriptorDefaultsNameTheHandlers) {
  // The handler names are built from the tool name: add_entry gives _run_add_entry and
  // _stage_items_add_entry. manage_boxes gets no staging name because it is not one of the write
  // tools, and question gets neither because its dispatch is special.
  struct Case {
    const char* tool;
    std::optional<std::string> agent_handler;
    std::optional<std::string> stage_handler;
  } cases[] = {
      {"list_empty_positions", "_run_list_empty_positions", std::nullopt},
      {"add_entry", "_run_add_entry", "_stage_items_add_entry"},
      {"rollback", "_run_rollback", "_stage_items_rollback"},
      {"manage_boxes", "_run_manage_boxes", std::nullopt},
      {"question", std::nullopt, std::nullopt},
      {"export_inventory_csv", std::nullopt, std::nullopt},
      {"batch_add_entries", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const ToolDescriptor* d = get_tool_descriptor(c.tool);
    ASSERT_NE(d, nullptr) << c.tool;
    EXPECT_EQ(d->agent_handler_attr, c.agent_handler) << c.tool;
    EXPECT_EQ(d->stage_handler_attr, c.stage_handler) << c.tool;
  }
  // An unknown name is answered with null and not with an exception, so callers have to check
  // before use.
  EXPECT_EQ(get_tool_descriptor("nope"), nullptr);
}

// --- What direct callers read --------------------------------------------------------

TEST(ToolRegistry, DescriptorsHoldTheFunctionsFoundByName) {
  for (const auto& d : all_tool_descriptors()) {
    SCOPED_TRACE(d.name);
    // A tool without a function is allowed for the migration tools and staged_plan. It must then
    // have no function name either, so that the two fields cannot disagree.
    if (!d.function) {
      EXPECT_TRUE(d.function_name.empty());
      EXPECT_TRUE(d.is_migration || d.name == "staged_plan") << "only the agent's own tools have none";
      continue;
    }
    EXPECT_EQ(d.function_name, "tool_" + d.name);
    // The functions by name are the descriptors' own, not a second table.
    EXPECT_EQ(&resolve_tool_api_callable(d.function_name), &d.function);
    // Optional fields are tested before they are dereferenced; where present, they must name the
    // same function as the descriptor itself.
    if (d.write_api_attr) {
      EXPECT_EQ(*d.write_api_attr, d.function_name);
    }
    if (d.gui_bridge) {
      EXPECT_EQ(d.gui_bridge->tool_api_attr, d.function_name);
    }
  }
}

TEST(ToolRegistry, DirectCallFactsOfTheTable) {
  // Gathers the exceptions and compares them as a list, so that a tool which loses dry-run support
  // fails here just as one which gains it does.
  std::vector<std::string> without_dry_run;
  for (const auto& d : all_tool_descriptors())
    if (!d.supports_dry_run) without_dry_run.push_back(d.name);
  EXPECT_EQ(without_dry_run, (std::vector<std::string>{"batch_add_entries", "batch_edit_entries"}));

  auto names = [](const char* tool) {
    std::vector<std::string> out;
    for (const auto& p : direct_call_parameters(*get_tool_descriptor(tool))) out.push_back(p.name);
    return out;
  };
  // Lists what someone calling the function directly has to pass, in order. The names can differ
  // from the contract: takeout takes date in its contract and date_str in its function.
  struct Case {
    const char* tool;
    std::vector<std::string> parameters;
  } cases[] = {
      // the function's own names where they differ from the contract
      {"add_entry", {"box", "positions", "stored_at", "frozen_at", "fields"}},
      {"takeout", {"entries", "date_str"}},
      {"move", {"entries", "date_str"}},
      {"rollback", {"backup_path", "source_event"}},
      {"recent_stored", {"basis", "value", "days", "count"}},
      {"recent_frozen", {"basis", "value", "days", "count"}},
      {"query_takeout_events", {"date", "days", "start_date", "end_date", "action", "max_records"}},
      {"generate_stats", {"box", "include_inactive", "full_records_for_gui"}},
      {"manage_boxes", {"operation", "count", "box", "renumber_mode"}},
      // else the contract, without what the calling layer fixes
      {"set_box_tag", {"box", "tag"}},
      {"set_box_layout_indexing", {"indexing"}},
      {"list_empty_positions", {"box"}},
      {"get_raw_entries", {"ids"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.tool), c.parameters) << c.tool;
  // Picks one parameter by position, so these two checks depend on the order tested just above.
  const auto box = direct_call_parameters(*get_tool_descriptor("set_box_tag")).at(0);
  EXPECT_EQ(box.text, "integer >= 1 (required)");
  const auto mode = direct_call_parameters(*get_tool_descriptor("search_records")).at(1);
  // Compares the beginning alone: the allowed values come first, followed by the description from
  // the contract, whose full text is checked elsewhere.
  EXPECT_EQ(mode.text.rfind("one of \"fuzzy\", \"exact\", \"keywords\": Search strategy", 0), 0u) << mode.text;
  // The text for a list is built from its element schema, so the minimum of 1 on the elements
  // shows up in it.
  EXPECT_EQ(schema_type_text(get_tool_descriptor("get_raw_entries")->parameters.get("properties").get("ids")),
            "list of integer >= 1");
  // The same keys are held as a list and asked for through a predicate; the loop keeps the two in
  // step.
  for (std::string_view key : CALL_CONTEXT_KEYS) EXPECT_TRUE(is_call_context_key(key)) << key;
  EXPECT_FALSE(is_call_context_key("box"));
}

// The contract of recent_stored offers basis and value, while its function takes days or count, so
// a call needs translating. The deprecated alias recent_frozen shares the adapter; the other tools
// must have none.
TEST(ToolRegistry, OnlyRecentStoredAdaptsItsContractSelector) {
  for (const auto& d : all_tool_descriptors())
    EXPECT_EQ(static_cast<bool>(d.adapt_contract_args), d.name == "recent_stored" || d.name == "recent_frozen")
        << d.name;
  const auto& adapt = get_tool_descriptor("recent_stored")->adapt_contract_args;
  // In the second case " DAYS " is trimmed and lowered, then basis and value are replaced by
  // days=3 while the unrelated max=1 is kept. Mixing both forms is refused, since the two could
  // contradict each other.
  struct Case {
    Value args;
    Value adapted;      // when it adapts
    const char* error;  // else the message of its refusal
  } cases[] = {
      {vmap({{"basis", "count"}, {"value", 2}}), vmap({{"count", 2}}), nullptr},
      {vmap({{"basis", " DAYS "}, {"value", 3}, {"max", 1}}), vmap({{"max", 1}, {"days", 3}}), nullptr},
      {vmap({{"count", 1}}), vmap({{"count", 1}}), nullptr},  // already the function's own
      {vmap({{"basis", "weeks"}, {"value", 1}}), Value(), "basis must be one of: days, count"},
      {vmap({{"value", 1}}), Value(), "basis must be one of: days, count"},
      {vmap({{"basis", "count"}}), Value(), "value is required"},
      {vmap({{"basis", "count"}, {"value", 1}, {"days", 3}}), Value(),
       "give either basis/value or days/count, not both"},
  };
  for (const auto& c : cases) {
    // The adapter rewrites its argument in place, so it works on a copy and c.args stays available
    // for comparison.
    Value args = c.args;
    std::optional<Value> refusal = adapt(args);
    // A refusal comes back as a ready error response; an empty optional means that args now holds
    // the adapted form.
    if (c.error) {
      ASSERT_TRUE(refusal.has_value()) << c.args.debug_string();
      EXPECT_EQ(*refusal, vmap({{"ok", false}, {"error_code", "invalid_tool_input"}, {"message", c.error}}));
      EXPECT_EQ(args, c.args) << "a refused selector is left as it was";
    } else {
      EXPECT_FALSE(refusal.has_value()) << c.args.debug_string();
      EXPECT_EQ(args, c.adapted);
    }
  }
}

// --- Derived tables ---------------------------------------------------------------

TEST(ToolRegistry, DerivedTablesFollowTheDescriptors) {
  // manage_boxes, set_box_tag and the batch tools also change a dataset but are not listed: this
  // table holds the tools whose calls become plan items.
  EXPECT_EQ(WRITE_TOOLS(), (std::vector<std::string>{"add_entry", "edit_entry", "takeout", "move", "rollback"}));
  EXPECT_EQ(MIGRATION_TOOL_NAMES(),
            (std::vector<std::string>{"shell", "fs_list", "fs_read", "fs_write", "fs_copy", "fs_edit", "validate",
                                      "import_migration_output", "use_skill", "question"}));
  // The plan action drops the "_entry" suffix for add and edit and equals the tool name for the
  // other three.
  EXPECT_EQ(WRITE_TOOL_TO_PLAN_ACTION(), vmap({{"add_entry", "add"},
                                               {"edit_entry", "edit"},
                                               {"takeout", "takeout"},
                                               {"move", "move"},
                                               {"rollback", "rollback"}}));
  EXPECT_EQ(VALID_PLAN_ACTIONS(), (std::vector<std::string>{"add", "edit", "takeout", "move", "rollback"}));
  EXPECT_TRUE(is_valid_plan_action("move"));
  // Matching is exact, with no folding of case. get_write_capability is more lenient and accepts "
  // ADD ", so the two are not interchangeable on raw input.
  EXPECT_FALSE(is_valid_plan_action("MOVE"));
  EXPECT_FALSE(is_valid_plan_action("manage_boxes"));

  EXPECT_EQ(names_of(iter_write_tool_descriptors()), WRITE_TOOLS());
  // The public tools are the descriptors with a public contract, in registry order.
  std::vector<std::string> public_names = names_of(iter_tool_descriptors());
  // Worked out again from the public_contract flag, so the iterator is checked against the
  // descriptors and not against itself.
  std::vector<std::string> expected_public;
  for (const auto& d : all_tool_descriptors())
    if (d.public_contract) expected_public.push_back(d.name);
  EXPECT_EQ(public_names, expected_public);
  // Map keys keep their insertion order, so this also proves that the contracts are laid out in
  // registry order.
  EXPECT_EQ(TOOL_CONTRACTS().as_map().keys(), public_names);
  for (const char* hidden : {"export_inventory_csv", "collect_timeline", "batch_add_entries", "batch_edit_entries",
                             "set_box_tag", "set_box_layout_indexing"})
    EXPECT_EQ(std::count(public_names.begin(), public_names.end(), hidden), 0) << hidden;

  std::vector<std::string> dispatch = names_of(iter_agent_dispatch_descriptors());
  // question is public but does not go through the normal agent dispatch, so it is taken out of
  // the expected list. The erase needs it to be present, as find() must not give end().
  std::vector<std::string> public_but_question = public_names;
  public_but_question.erase(std::find(public_but_question.begin(), public_but_question.end(), "question"));
  EXPECT_EQ(dispatch, public_but_question);

  // These are the methods a GuiToolBridge offers. Tools hidden from the model, such as
  // set_box_tag, can still be on the bridge.
  EXPECT_EQ(names_of(iter_gui_bridge_descriptors()),
            (std::vector<std::string>{"list_empty_positions", "export_inventory_csv", "collect_timeline",
                                      "filter_records", "list_audit_timeline", "generate_stats", "add_entry",
                                      "edit_entry", "takeout", "move", "rollback", "set_box_tag",
                                      "set_box_layout_indexing", "manage_boxes"}));
}

TEST(ToolRegistry, ContractsForTheModelCarryNoInternalFlags) {
  // get_tool_contracts() gives the version meant for the model, whereas TOOL_CONTRACTS() is the
  // internal table that still carries the _write and _migration flags.
  Value contracts = get_tool_contracts();
  EXPECT_EQ(contracts.as_map().keys(), names_of(iter_tool_descriptors()));
  for (const auto& e : contracts.as_map()) {
    EXPECT_FALSE(e.value.contains("_write")) << e.key();
    EXPECT_FALSE(e.value.contains("_migration")) << e.key();
    // The model chooses a tool by its description.
    EXPECT_TRUE(e.value.get("description").is_string() && !e.value.get("description").as_string().empty())
        << e.key();
  }
  // The internal table must keep its flags; without these checks, stripping them from both tables
  // would pass the loop above.
  EXPECT_EQ(TOOL_CONTRACTS().get("add_entry").get("_write"), Value(true));
  EXPECT_FALSE(TOOL_CONTRACTS().get("add_entry").contains("_migration"));
  EXPECT_EQ(TOOL_CONTRACTS().get("shell").get("_migration"), Value(true));
  // manage_boxes changes the dataset but is not flagged, in line with its absence from
  // WRITE_TOOLS.
  EXPECT_FALSE(TOOL_CONTRACTS().get("manage_boxes").contains("_write"));
  // The copy is the registry's own parameters.
  EXPECT_EQ(contracts.get("takeout").get("parameters"), get_tool_descriptor("takeout")->parameters);
}

// --- Start-up checks ------------------------------------------------------------

TEST(ToolRegistryChecks, BrokenDescriptorListsStopWithTheirMessage) {
  using Mutate = std::function<void(std::vector<ToolDescriptor>&)>;
  // Returns a reference into the list, so a mutation edits the descriptor in place. A misspelt
  // tool name throws, since otherwise the case would run against an undamaged list.
  auto find = [](std::vector<ToolDescriptor>& ds, const char* name) -> ToolDescriptor& {
    for (auto& d : ds)
      if (d.name == name) return d;
    throw std::logic_error(name);
  };
  // Each mutation damages one descriptor in one way, so the message shows which rule caught it.
  // manage_boxes appears next to rollback because a bridge that writes needs a write function even
  // when the tool is not among WRITE_TOOLS.
  struct Case {
    const char* name;
    Mutate mutate;
    const char* message;
  } cases[] = {
      {"duplicate name", [&](auto& ds) { ds.push_back(find(ds, "move")); }, "Duplicate tool descriptor: move"},
      {"unknown dispatch", [&](auto& ds) { find(ds, "shell").dispatch_style = "magic"; },
       "Unsupported dispatch_style for shell: magic"},
      {"handler tool without handler", [&](auto& ds) { find(ds, "shell").agent_handler_attr.reset(); },
       "Missing agent_handler_attr for shell"},
      {"non-agent tool with handler", [&](auto& ds) { find(ds, "set_box_tag").agent_handler_attr = "_run_x"; },
       "Non-agent tool set_box_tag must not define agent_handler_attr"},
      {"write tool without plan action", [&](auto& ds) { find(ds, "takeout").plan_action.reset(); },
       "Missing plan_action for write tool takeout"},
      {"write tool without staging handler", [&](auto& ds) { find(ds, "takeout").stage_handler_attr.reset(); },
       "Missing stage_handler_attr for write tool takeout"},
      {"read tool with staging handler", [&](auto& ds) { find(ds, "fs_read").stage_handler_attr = "_stage"; },
       "Non-write tool fs_read must not define stage_handler_attr"},
      {"write tool without function", [&](auto& ds) { find(ds, "rollback").write_api_attr.reset(); },
       "Missing write_api_attr for write-capable tool rollback"},
      {"write bridge without function", [&](auto& ds) { find(ds, "manage_boxes").write_api_attr.reset(); },
       "Missing write_api_attr for write-capable tool manage_boxes"},
      {"unknown write function", [&](auto& ds) { find(ds, "move").write_api_attr = "tool_teleport"; },
       "Invalid write_api_attr for move: tool_teleport"},
      {"unknown bridge strategy", [&](auto& ds) { find(ds, "generate_stats").gui_bridge->strategy = "stream"; },
       "Unsupported GUI bridge strategy for generate_stats: stream"},
      {"bridge without method", [&](auto& ds) { find(ds, "generate_stats").gui_bridge->method_name.clear(); },
       "Missing GUI bridge method_name for generate_stats"},
      {"bridge without function", [&](auto& ds) { find(ds, "generate_stats").gui_bridge->tool_api_attr.clear(); },
       "Missing GUI bridge tool_api_attr for generate_stats"},
      {"bridge with unknown function",
       [&](auto& ds) { find(ds, "generate_stats").gui_bridge->tool_api_attr = "tool_nope"; },
       "Invalid GUI bridge tool_api_attr for generate_stats: tool_nope"},
      {"duplicate bridge method",
       [&](auto& ds) { find(ds, "collect_timeline").gui_bridge->method_name = "list_empty_positions"; },
       "Duplicate GUI bridge method_name: list_empty_positions"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the damage of one from reaching the next, and leaves the
    // real registry untouched.
    std::vector<ToolDescriptor> ds = all_tool_descriptors();
    c.mutate(ds);
    EXPECT_EQ(check_tool_descriptors(ds), std::optional<std::string>(c.message)) << c.name;
  }
}

TEST(ToolRegistryChecks, FunctionExistenceCanBeAskedOfAnotherTable) {
  // The check takes the existence test as a parameter, so a function can be declared missing
  // without touching the registry. Here tool_add_entry alone is unknown, and the report names the
  // tool that uses it.
  auto only_reads = [](std::string_view fn) { return fn != "tool_add_entry"; };
  EXPECT_EQ(check_tool_descriptors(all_tool_descriptors(), only_reads),
            std::optional<std::string>("Invalid write_api_attr for add_entry: tool_add_entry"));
}

TEST(ToolRegistryChecks, DefaultsAreAppliedWhenADescriptorIsMade) {
  ToolDescriptor d;
  d.name = "probe";
  d.is_write = true;
  // The function hands back the completed descriptor instead of changing its argument, so the
  // result has to be assigned.
  d = apply_tool_descriptor_defaults(d);
  EXPECT_EQ(d.agent_handler_attr, std::optional<std::string>("_run_probe"));
  // The staging name is filled in because is_write is set; the handler name above needs only an
  // agent-enabled tool with ordinary dispatch.
  EXPECT_EQ(d.stage_handler_attr, std::optional<std::string>("_stage_items_probe"));

  ToolDescriptor special;
  special.name = "ask";
  // Special dispatch goes past the handler table, so inventing a handler name here would promise a
  // function that is not used.
  special.dispatch_style = "special";
  special = apply_tool_descriptor_defaults(special);
  EXPECT_EQ(special.agent_handler_attr, std::nullopt);

  ToolDescriptor hidden;
  hidden.name = "hidden";
  // A tool the agent cannot call gets no handler name. The start-up check relies on this, because
  // it refuses a non-agent tool that has one.
  hidden.agent_enabled = false;
  EXPECT_EQ(apply_tool_descriptor_defaults(hidden).agent_handler_attr, std::nullopt);
}

// --- Tool API functions by name ---------------------------------------------------

TEST(ToolApiFunctions, UnknownNamesAreNotCallable) {
  // Asking whether a function exists does not throw, whereas resolving an unknown name does, so
  // code that is unsure can ask first.
  EXPECT_FALSE(tool_api_function_exists("tool_teleport"));
  try {
    resolve_tool_api_callable("tool_teleport");
    // Reached only when no exception came, which would otherwise let the test pass without
    // checking the message.
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "tool_teleport is not callable");
  }
  for (const char* fn : {"tool_search_records", "tool_filter_records", "tool_get_raw_entries",
                         "tool_list_empty_positions", "tool_recommend_positions", "tool_generate_stats",
                         "tool_recent_stored", "tool_recent_frozen", "tool_query_takeout_events",
                         "tool_collect_timeline", "tool_list_audit_timeline", "tool_export_inventory_csv",
                         "tool_add_entry", "tool_edit_entry", "tool_batch_add_entries", "tool_batch_edit_entries",
                         "tool_takeout", "tool_move", "tool_manage_boxes", "tool_set_box_tag",
                         "tool_set_box_layout_indexing", "tool_rollback"})
    EXPECT_TRUE(tool_api_function_exists(fn)) << fn;
}

// --- Capabilities -----------------------------------------------------------------

TEST(Capabilities, WriteCapabilityPerPlanAction) {
  // The action is trimmed and lowered before the lookup. add and edit lead to the batch tools and
  // not to add_entry and edit_entry, because a plan may hold many items of one action and they are
  // written together.
  struct Case {
    const char* action;
    const char* tool;  // nullptr: none
    const char* function;
    const char* notes;
  } cases[] = {
      {" ADD ", "batch_add_entries", "tool_batch_add_entries", ""},
      {"edit", "batch_edit_entries", "tool_batch_edit_entries", ""},
      {"Takeout", "takeout", "tool_takeout", ""},
      {"move", "move", "tool_move", ""},
      {"rollback", "rollback", "tool_rollback", "Rollback must be executed alone."},
      {"manage_boxes", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const BatchCapability* cap = get_write_capability(c.action);
    // Cases without a tool expect null and must leave the loop here, as the lines below
    // dereference the capability.
    if (!c.tool) {
      EXPECT_EQ(cap, nullptr) << c.action;
      continue;
    }
    ASSERT_NE(cap, nullptr) << c.action;
    EXPECT_EQ(cap->tool_name, c.tool);
    EXPECT_EQ(cap->write_api_attr, std::optional<std::string>(c.function));
    EXPECT_EQ(cap->notes, c.notes);
    // A plan is tried before it is carried out, so each write action has to support both modes.
    EXPECT_TRUE(cap->supports_preflight);
    EXPECT_TRUE(cap->supports_execute);
    EXPECT_FALSE(cap->read_only);
  }
  std::vector<std::string> actions;
  for (const auto& c : iter_write_capabilities()) actions.push_back(c.action);
  // One capability per valid plan action, in the same order, so no action can be accepted into a
  // plan and then find nothing to execute it.
  EXPECT_EQ(actions, VALID_PLAN_ACTIONS());
}

// Hidden read tools such as collect_timeline count as well, so this list is wider than the public
// contracts.
TEST(Capabilities, ReadCapabilitiesCoverReadToolsOnly) {
  std::vector<std::string> names;
  for (const auto& c : iter_read_capabilities()) {
    names.push_back(c.tool_name);
    EXPECT_TRUE(c.read_only) << c.tool_name;
    EXPECT_FALSE(c.supports_execute) << c.tool_name;
    // No write function may be attached to a read capability, which keeps a caller from reaching a
    // write through this table.
    EXPECT_EQ(c.write_api_attr, std::nullopt) << c.tool_name;
  }
  // Sorted by name, unlike the registry-ordered tables above, so callers must not take it for
  // registry order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* in : {"export_inventory_csv", "collect_timeline", "search_records", "get_raw_entries",
                         "list_audit_timeline"})
    EXPECT_EQ(std::count(names.begin(), names.end(), in), 1) << in;
  // Nothing that writes a dataset, nothing of the migration workspace.
  for (const char* out : {"add_entry", "batch_add_entries", "rollback", "manage_boxes", "set_box_tag", "shell",
                          "question"})
    EXPECT_EQ(std::count(names.begin(), names.end(), out), 0) << out;

  // Surrounding spaces are trimmed but case is kept, so the upper-case form below finds nothing.
  // Write actions are looked up more loosely, with case ignored.
  ASSERT_NE(get_read_capability("  search_records "), nullptr);
  EXPECT_EQ(get_read_capability("  search_records ")->tool_name, "search_records");
  EXPECT_EQ(get_read_capability("SEARCH_RECORDS"), nullptr);
  EXPECT_EQ(get_read_capability("add_entry"), nullptr);
}

TEST(Capabilities, PlanItemsGroupByActionInFirstSeenOrder) {
  // Six items for two groups: 0 and 4 are takeouts, 1 and 5 are adds once trimmed and lowered,
  // while 2 has no action and 3 has a blank one, so both are left out.
  Value items = vlist({vmap({{"action", "Takeout"}, {"record_id", 1}}),
                       vmap({{"action", " add "}, {"record_id", 2}}),
                       vmap({{"record_id", 3}}),
                       vmap({{"action", "  "}, {"record_id", 4}}),
                       vmap({{"action", "takeout"}, {"record_id", 5}}),
                       vmap({{"action", "ADD"}, {"record_id", 6}})});
  Value groups = group_plan_items_by_action(items);
  ASSERT_EQ(groups.size(), 2u);
  // takeout comes first because item 0 was seen first; the groups follow neither the alphabet nor
  // VALID_PLAN_ACTIONS.
  EXPECT_EQ(groups.at(0).get("action"), Value("takeout"));
  // Only the group's action is normalized. The items go in unchanged, so item 0 still says
  // "Takeout".
  EXPECT_EQ(groups.at(0).get("items"), vlist({items.at(0), items.at(4)}));
  // Positions in the original list, counting the items left out, so that a result for a group can
  // be matched to the right plan item.
  EXPECT_EQ(groups.at(0).get("item_indexes"), vlist({0, 4}));
  EXPECT_EQ(groups.at(1).get("action"), Value("add"));
  EXPECT_EQ(groups.at(1).get("item_indexes"), vlist({1, 5}));
  // A null plan gives no groups and no exception, so callers can loop over the answer directly.
  EXPECT_EQ(group_plan_items_by_action(Value()).size(), 0u);
}

}  // namespace
}  // namespace tundrel
