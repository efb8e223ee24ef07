/*
 * Runs a plan through a supplied function and turns its report into one display row per item. Both
 * constructors here store a function of the same four-argument shape, so execute() has a single
 * path: run the plan, build the rows from the report, and return both together.
 */
#include "app_gui/application/plan_run_use_case.h"

#include "lib/plan/plan_executor.h"

namespace tundrel {

// The lambda keeps the store's address, so the store must outlive this object and its copies.
PlanRunUseCase::PlanRunUseCase(FileStore& store)
    : run_plan_([s = &store](const std::filesystem::path& path, const Value& items, const GuiToolBridge* bridge,
                             const std::string& mode) { return run_plan(*s, path, items, bridge, std::nullopt, mode); }),
      summarize_([](const Value& report, const Value& rollback) { return summarize_plan_execution(report, rollback); }) {}

PlanRunUseCase::PlanRunUseCase(RunPlan run_plan, Summarize summarize_plan_execution)
    : run_plan_([run = std::move(run_plan)](const std::filesystem::path& path, const Value& items,
                                            const GuiToolBridge*, const std::string& mode) {
        // This runner takes no bridge, so one passed to execute() has no effect here.
        return run(path, items, mode);
      }),
      summarize_(std::move(summarize_plan_execution)) {}

PlanRunResult PlanRunUseCase::execute(const std::filesystem::path& yaml_path, const Value& plan_items,
                                      const std::string& mode) const {
  return execute(yaml_path, plan_items, nullptr, mode);
}

PlanRunResult PlanRunUseCase::execute(const std::filesystem::path& yaml_path, const Value& plan_items,
                                      const GuiToolBridge* bridge, const std::string& mode) const {
  // An empty mode runs as "execute", the same as the default argument.
  Value report = run_plan_(yaml_path, plan_items, bridge, mode.empty() ? std::string("execute") : mode);
  // The rows must be built before the report is moved into the result.
  Value results = collect_results(report);
  return {std::move(report), std::move(results)};
}

Value PlanRunUseCase::summarize(const Value& report, const Value& rollback_info) const {
  return summarize_(report, rollback_info);
}

// A report without an item list gives no rows. An entry counts as OK only when its "ok" is the
// boolean true; a missing value or a number gives FAIL. OK rows carry the response, or an empty
// map when it is not a map, and FAIL rows carry the message and error code.
Value PlanRunUseCase::collect_results(const Value& report) {
  Value rows = Value::make_list();
  const Value& items = report.get("items");
  if (!items.is_list()) return rows;
  for (const Value& entry : items.as_list()) {
    const bool ok = entry.get("ok").is_bool() && entry.get("ok").as_bool();
    Value info;
    if (ok) {
      const Value& response = entry.get("response");
      info = response.is_map() ? response : Value::make_map();
    } else {
      info = vmap({{"message", entry.get("message")}, {"error_code", entry.get("error_code")}});
    }
    rows.push_back(vmap({{"status", ok ? "OK" : "FAIL"}, {"item", entry.get("item")}, {"info", std::move(info)}}));
  }
  return rows;
}

}  // namespace tundrel
