// The one table of tools: which tools exist, their contracts, which write,
// which belong to the migration workspace, which plan action a write tool
// stages, the Tool API function that runs it, how the GUI may call it and what
// a direct caller (the command line) passes. Every other list (contracts for
// the model, write tools, plan actions, GUI bridge methods, write capabilities
// of the plan executor, the functions by name) is derived from it.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tool_api/tool_context.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

// Every Tool API function has this shape (see tool_context.h).
using ToolApiFn = std::function<Value(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx)>;

struct GuiBridgeSpec {
  std::string method_name;                           // always the tool name
  std::string strategy;                              // "read" or "write"
  std::string tool_api_attr;                         // e.g. "tool_filter_records"
  std::vector<std::string> positional_payload_args;  // filled by positional arguments, in order
  Value defaults = Value::make_map();                     // parameter -> default value
  Value fixed_kwargs = Value::make_map();                 // always passed
  // The positional parameters without a default.
  std::vector<std::string> required_args() const;
};

// One parameter of a tool function as a direct caller passes it.
struct ParameterNote {
  std::string name;
  std::string text;  // its type and meaning, for help texts
};

struct ToolDescriptor {
  std::string name;
  std::string description;
  Value parameters;  // JSON Schema object: type, properties, required, additionalProperties false
  std::string notes;
  bool is_write = false;
  bool is_migration = false;
  std::optional<std::string> plan_action;
  std::string dispatch_style = "handler";  // "handler" or "special"
  std::optional<std::string> agent_handler_attr;
  std::optional<std::string> stage_handler_attr;
  std::optional<GuiBridgeSpec> gui_bridge;
  std::optional<std::string> write_api_attr;
  bool public_contract = true;
  bool agent_enabled = true;

  // The Tool API function that runs the tool and its name ("tool_<name>", the
  // name write_api_attr and the GUI bridge give). None for the migration
  // workspace and the agent's own tools, which the agent runner handles.
  std::string function_name;
  ToolApiFn function;

  // What a direct caller (the command line, the local API) passes: the
  // function's own parameters. Where they differ from the contract, which is
  // written for the agent's staging, they are listed here.
  std::vector<ParameterNote> function_parameters;
  // False for the batch tools, which write whatever dry_run says: a caller
  // dry-runs them on a preflight copy instead.
  bool supports_dry_run = true;
  // Turns contract-shaped arguments into the function's own in place
  // (recent_stored's basis/value into days/count); a failure response when
  // they cannot be. Empty when the function takes the contract's shape.
  std::function<std::optional<Value>(Value& args)> adapt_contract_args;

  // {description, parameters (a copy), notes when not empty, _write true, _migration true}.
  Value contract_spec() const;
};

// What a descriptor gets when it is made: an agent-enabled "handler" tool
// without a handler name gets "_run_<name>", a write tool without a staging
// handler name "_stage_items_<name>".
ToolDescriptor apply_tool_descriptor_defaults(ToolDescriptor descriptor);

// --- The registry -------------------------------------------------------------

// All descriptors in registry order (built and checked once, on first use;
// a failed check throws std::logic_error with the check's message).
const std::vector<ToolDescriptor>& all_tool_descriptors();
const ToolDescriptor* get_tool_descriptor(std::string_view name);
std::vector<const ToolDescriptor*> iter_tool_descriptors();            // public, registry order
std::vector<const ToolDescriptor*> iter_write_tool_descriptors();      // public write tools
std::vector<const ToolDescriptor*> iter_agent_dispatch_descriptors();  // agent-enabled, "handler" dispatch
std::vector<const ToolDescriptor*> iter_gui_bridge_descriptors();      // tools with a GUI bridge

// The start-up checks over a list of descriptors: the first violation's
// message, or nothing. `function_exists` says whether a Tool API function
// of that name exists (default: a descriptor of the list holds it).
std::optional<std::string> check_tool_descriptors(const std::vector<ToolDescriptor>& descriptors,
                                                  const std::function<bool(std::string_view)>& function_exists = {});

// Derived tables.
const Value& TOOL_CONTRACTS();                  // name -> contract_spec, public tools, registry order
const std::vector<std::string>& WRITE_TOOLS();  // add_entry, edit_entry, takeout, move, rollback
const std::vector<std::string>& MIGRATION_TOOL_NAMES();
const Value& WRITE_TOOL_TO_PLAN_ACTION();  // map
const std::vector<std::string>& VALID_PLAN_ACTIONS();
bool is_valid_plan_action(std::string_view action);  // exact match of one of the five
// A copy of TOOL_CONTRACTS without the _write and _migration keys.
Value get_tool_contracts();

// --- Tool API functions by name -------------------------------------------------

// Every Tool API function by its name ("tool_add_entry", ...): the function a
// descriptor holds.
bool tool_api_function_exists(std::string_view name);
// Throws std::invalid_argument ("<name> is not callable") for an unknown name.
const ToolApiFn& resolve_tool_api_callable(std::string_view name);

// --- Direct calls ------------------------------------------------------------------

// Keys the calling layer fixes (the dataset, the channel, the write mode and
// backups); never part of the arguments a user or script gives a tool.
inline constexpr std::array<std::string_view, 7> CALL_CONTEXT_KEYS = {
    "yaml_path", "dry_run", "execution_mode", "auto_backup", "request_backup_path", "source", "actor_context"};
bool is_call_context_key(std::string_view key);

// The parameters a direct call passes: function_parameters when the registry
// lists them, else the contract's properties without the call-context keys.
std::vector<ParameterNote> direct_call_parameters(const ToolDescriptor& descriptor);
// A schema node as a short text, such as: integer >= 1; one of "a", "b"; list of string.
std::string schema_type_text(const Value& schema);

// --- Capabilities of the plan executor ------------------------------------------

struct BatchCapability {
  std::string action;
  std::string tool_name;
  std::optional<std::string> write_api_attr;
  bool supports_preflight = true;
  bool supports_execute = true;
  bool read_only = false;
  std::string notes;
};

// action trimmed and lower-cased; nullptr when the action has no capability.
const BatchCapability* get_write_capability(std::string_view action);
const BatchCapability* get_read_capability(std::string_view tool_name);  // name trimmed
const std::vector<BatchCapability>& iter_write_capabilities();
const std::vector<BatchCapability>& iter_read_capabilities();

// Items grouped by their trimmed, lower-cased action (items without one
// skipped), in first-seen action order: a list of {action, items,
// item_indexes}, item_indexes being each item's index in `items`.
Value group_plan_items_by_action(const Value& items);

}  // namespace tundrel
