// What the agent loop needs of its tool runner: the tools, their schemas,
// running one call, a status line, translated texts, the answer slot and the
// run's surroundings (inventory path, shell working directory, file store).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

class AnswerSlot;
class FileStore;

class ReactToolRunner {
 public:
  virtual ~ReactToolRunner() = default;

  // Names of every tool the model may call.
  virtual std::vector<std::string> list_tools() const = 0;
  // The list sent to the model.
  virtual Value tool_schemas() const = 0;
  // One call; always a result mapping (failures as {ok false, error_code, message, _hint}).
  // Called from the loop thread and, for read tools of one reply, from pool threads at once.
  virtual Value run(const std::string& name, const Value& arguments, const std::string& trace_id) = 0;

  // The one-line status shown while a call runs ("Running <name>..." by default).
  virtual std::string format_tool_status(const std::string& name, const Value& arguments) const;
  // The translation of "agentToolRunner." + key, else default_text; {name}
  // placeholders filled from values either way.
  virtual std::string msg(std::string_view key, std::string_view default_text, const Value& values = Value()) const;

  // None: questions cannot be answered and more steps are never allowed.
  virtual AnswerSlot* answer_slot() { return nullptr; }
  // Write tools stage plan items only when there is a plan store.
  virtual bool has_plan_store() const { return false; }
  virtual std::filesystem::path inventory_path() const { return {}; }
  // The shell's working directory, relative to the data root.
  virtual std::string current_workdir() const { return "."; }
  // The store the tools read through; the run keeps a read snapshot in it. None: no snapshot.
  virtual FileStore* file_store() { return nullptr; }
};

// {name} placeholders of text filled from the members of values (scalars as their text).
std::string fill_placeholders(std::string_view text, const Value& values);

}  // namespace tundrel
