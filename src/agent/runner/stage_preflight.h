// The background preflight of the agent's staged items: a burst of staging
// calls leads to one preflight of the whole plan, a fixed delay after the last
// call, and a verdict computed for an outdated plan is thrown away.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/value.h"
#include "lib/plan/plan_gate.h"

namespace tundrel {

class GuiToolBridge;
class PlanStore;

// Starts and cancels one-shot timers. The callback runs on some other thread
// (or, in tests, whenever the test advances its clock).
class StageTimer {
 public:
  virtual ~StageTimer() = default;
  virtual std::uint64_t start(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
  virtual void cancel(std::uint64_t id) = 0;
};

// Each timer waits on a detached thread, so a pending one never keeps the
// process alive.
std::shared_ptr<StageTimer> make_thread_stage_timer();

inline constexpr std::chrono::milliseconds STAGE_PREFLIGHT_DEBOUNCE{2000};

// Owned through shared_ptr: a pending timer holds it (and through it the
// store and the bridge), so a finished run cannot leave the timer pointing
// at freed memory.
class StagePreflightScheduler : public std::enable_shared_from_this<StagePreflightScheduler> {
 public:
  StagePreflightScheduler(std::shared_ptr<PlanStore> store, std::filesystem::path yaml_path,
                          std::shared_ptr<GuiToolBridge> bridge, PlanPreflightFn preflight,
                          std::shared_ptr<StageTimer> timer);

  // Called after items were staged.
  void schedule(const std::string& trace_id);

  // For tests and figures: how many preflights ran to the end.
  std::uint64_t runs() const;

 private:
  void start_timer_locked();
  void fire(std::uint64_t generation);

  std::shared_ptr<PlanStore> store_;
  std::filesystem::path yaml_path_;
  std::shared_ptr<GuiToolBridge> bridge_;
  PlanPreflightFn preflight_;
  std::shared_ptr<StageTimer> timer_;

  mutable std::mutex mutex_;
  bool has_timer_ = false;
  std::uint64_t timer_id_ = 0;
  std::uint64_t generation_ = 0;
  bool running_ = false;
  bool reschedule_ = false;
  std::string trace_id_;
  std::uint64_t runs_ = 0;
};

}  // namespace tundrel
