// Running a plan from the GUI: the executor's report and one result row per
// item. The executor itself is handed in (it is built on the tool bridge).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "lib/base/value.h"

namespace tundrel {

class FileStore;
class GuiToolBridge;

struct PlanRunResult {
  Value report;   // the executor's report
  Value results;  // rows: {status "OK"|"FAIL", item, info}
};

class PlanRunUseCase {
 public:
  // (dataset path, plan items, mode) -> report
  using RunPlan = std::function<Value(const std::filesystem::path&, const Value&, const std::string&)>;
  // (report, rollback information) -> summary
  using Summarize = std::function<Value(const Value&, const Value&)>;

  // (dataset path, plan items, bridge, mode) -> report
  using RunPlanWithBridge =
      std::function<Value(const std::filesystem::path&, const Value&, const GuiToolBridge*, const std::string&)>;

  // The real plan executor on the session's store: run_plan and summarize_plan_execution.
  explicit PlanRunUseCase(FileStore& store);
  PlanRunUseCase(RunPlan run_plan, Summarize summarize_plan_execution);
  PlanRunUseCase(RunPlanWithBridge run_plan, Summarize summarize_plan_execution)
      : run_plan_(std::move(run_plan)), summarize_(std::move(summarize_plan_execution)) {}

  PlanRunResult execute(const std::filesystem::path& yaml_path, const Value& plan_items,
                        const std::string& mode = "execute") const;
  PlanRunResult execute(const std::filesystem::path& yaml_path, const Value& plan_items, const GuiToolBridge* bridge,
                        const std::string& mode = "execute") const;
  Value summarize(const Value& report, const Value& rollback_info = Value()) const;
  static Value collect_results(const Value& report);

 private:
  RunPlanWithBridge run_plan_;
  Summarize summarize_;
};

}  // namespace tundrel
