// The agent's side of the Tool API. Every call is cleaned, checked against its
// contract's schema and a few guards, then staged as plan items (write tools),
// put to the user (question) or run through the agent channel (reads). Every
// outcome is one result mapping; failures carry a recovery `_hint`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/react/answer_slot.h"
#include "agent/react/react_tool_runner.h"
#include "agent/runner/stage_preflight.h"
#include "agent/runner/tool_hooks.h"
#include "lib/base/value.h"
#include "lib/plan/plan_gate.h"

namespace tundrel {

class FileStore;
class GuiToolBridge;
class PlanStore;
class ToolDispatcher;

// The free-text choice added to every question.
inline constexpr std::string_view RESERVED_QUESTION_OPTION = "其他：请输入";
inline constexpr std::size_t MAX_STATUS_TEXT_LENGTH = 80;

struct AgentToolRunnerOptions {
  std::string session_id;
  // Write tools stage into it; none: they are refused.
  std::shared_ptr<PlanStore> plan_store;
  // Default: the plan executor's preflight.
  std::optional<PlanPreflightFn> preflight;
  // Translation of a full key; nothing: the default text.
  std::function<std::optional<std::string>(std::string_view key)> translate;
  // Default: real timers on detached threads.
  std::shared_ptr<StageTimer> timer;
};

class AgentToolRunner : public ReactToolRunner {
 public:
  // Throws std::invalid_argument when inventory_path is not an existing
  // managed dataset of the store's data root.
  AgentToolRunner(FileStore& store, std::filesystem::path inventory_path, AgentToolRunnerOptions options = {});
  ~AgentToolRunner() override;

  std::vector<std::string> list_tools() const override;
  Value tool_schemas() const override;
  Value run(const std::string& name, const Value& arguments, const std::string& trace_id) override;
  std::string format_tool_status(const std::string& name, const Value& arguments) const override;
  std::string msg(std::string_view key, std::string_view default_text, const Value& values = Value()) const override;

  AnswerSlot* answer_slot() override { return &answer_slot_; }
  bool has_plan_store() const override { return plan_store_ != nullptr; }
  std::filesystem::path inventory_path() const override { return inventory_path_; }
  FileStore* file_store() override { return store_; }

  // The model-facing schema of a tool (the hidden dry_run left out) or, with
  // hidden, the one arguments are checked against.
  Value input_schema(const std::string& name, bool hidden = false) const;
  ToolHookManager& hooks() { return hooks_; }
  const std::shared_ptr<StagePreflightScheduler>& preflight_scheduler() const { return scheduler_; }

  // A failure result with its hint, as every tool's failure gets it.
  Value with_hint(const std::string& name, Value result) const;

 private:
  Value run_checked(const std::string& name, Value args, const std::string& trace_id);
  Value run_question(const Value& args);
  Value run_staged_plan(const std::string& name, const Value& args);
  Value stage(const std::string& name, const Value& args, const std::string& trace_id);
  std::optional<Value> build_stage_items(const std::string& name, const Value& args, Value& items) const;
  std::optional<Value> rollback_target_check(const Value& backup_path) const;
  std::optional<std::string> check_arguments(const std::string& name, const Value& args) const;
  std::optional<std::string> input_guard(const std::string& name, const Value& args) const;
  Value generate_hint(const std::string& name, const Value& result) const;
  Value layout() const;
  Value invalid_input(const std::string& name, const std::string& message, bool with_schema = false) const;

  FileStore* store_;
  std::filesystem::path inventory_path_;
  std::shared_ptr<PlanStore> plan_store_;
  std::function<std::optional<std::string>(std::string_view)> translate_;
  std::unique_ptr<ToolDispatcher> dispatcher_;
  std::shared_ptr<GuiToolBridge> bridge_;
  PlanPreflightFn preflight_;
  std::shared_ptr<StagePreflightScheduler> scheduler_;
  ToolHookManager hooks_;
  AnswerSlot answer_slot_;
  Value schemas_;  // name -> checked schema (with hidden parameters)
  std::vector<std::string> names_;
  std::vector<std::string> hidden_input_keys_;
};

}  // namespace tundrel
