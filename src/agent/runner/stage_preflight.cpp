/*
 * Checks the staged plan items in the background and writes a validation state for each back to
 * the store. Every schedule call raises a generation number; a timer carries the number it was
 * started with, and fire gives up when that is no longer the latest. Otherwise fire marks the
 * items as validating, runs the preflight without holding the mutex, and stores the verdicts if
 * the generation still matches. A call made during a run only leaves a flag, and the end of the
 * run starts the next timer, so runs do not overlap.
 */
#include "agent/runner/stage_preflight.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "lib/dispatch/gui_bridge.h"
#include "lib/paths/diagnostics.h"
#include "lib/plan/plan_items.h"
#include "lib/plan/plan_store.h"

namespace tundrel {
namespace {

class ThreadStageTimer : public StageTimer {
 public:
  std::uint64_t start(std::chrono::milliseconds delay, std::function<void()> fire) override {
    // The detached thread can outlive this object, so it holds the shared state and does not
    // capture this.
    auto state = shared_state_;
    std::uint64_t id;
    {
      std::lock_guard lock(state->mutex);
      id = ++state->next_id;
      state->live[id] = true;
    }
    std::thread([state, id, delay, fire = std::move(fire)] {
      std::unique_lock lock(state->mutex);
      state->changed.wait_for(lock, delay, [&] { return !state->live[id]; });
      const bool live = state->live[id];
      state->live.erase(id);
      // Must unlock before the callback: fire may start the next timer, which locks this same
      // mutex.
      lock.unlock();
      if (live) fire();
    }).detach();
    return id;
  }
  // Marks the entry and leaves its removal to the waiting thread; an id already gone is ignored. A
  // timer past its check can still fire after this, which the generation test in fire catches.
  void cancel(std::uint64_t id) override {
    std::lock_guard lock(shared_state_->mutex);
    auto it = shared_state_->live.find(id);
    if (it != shared_state_->live.end()) it->second = false;
    shared_state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, bool> live;
  };
  std::shared_ptr<State> shared_state_ = std::make_shared<State>();
};

}  // namespace

std::shared_ptr<StageTimer> make_thread_stage_timer() { return std::make_shared<ThreadStageTimer>(); }

StagePreflightScheduler::StagePreflightScheduler(std::shared_ptr<PlanStore> store, std::filesystem::path yaml_path,
                                                 std::shared_ptr<GuiToolBridge> bridge, PlanPreflightFn preflight,
                                                 std::shared_ptr<StageTimer> timer)
    : store_(std::move(store)),
      yaml_path_(std::move(yaml_path)),
      bridge_(std::move(bridge)),
      preflight_(std::move(preflight)),
      timer_(timer ? std::move(timer) : make_thread_stage_timer()) {}

std::uint64_t StagePreflightScheduler::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

void StagePreflightScheduler::schedule(const std::string& trace_id) {
  std::lock_guard lock(mutex_);
  ++generation_;
  trace_id_ = trace_id;
  if (running_) {
    // The raised generation is enough to make the running preflight drop its verdicts; the new
    // timer waits until that run ends.
    reschedule_ = true;
    return;
  }
  start_timer_locked();
}

// The caller holds mutex_, so a StageTimer must not call back from inside start. When idle, three
// calls half a second apart make generations 1, 2 and 3, and only the last timer leads to a
// preflight, two seconds after the third call.
void StagePreflightScheduler::start_timer_locked() {
  if (has_timer_) timer_->cancel(timer_id_);
  const std::uint64_t generation = generation_;
  std::weak_ptr<StagePreflightScheduler> weak = weak_from_this();
  // The timer keeps the scheduler alive until it fires.
  std::shared_ptr<StagePreflightScheduler> self = weak.lock();
  timer_id_ = timer_->start(STAGE_PREFLIGHT_DEBOUNCE, [self, generation] { self->fire(generation); });
  has_timer_ = true;
}

void StagePreflightScheduler::fire(std::uint64_t generation) {
  std::string trace;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    if (running_) {
      reschedule_ = true;
      return;
    }
    running_ = true;
    has_timer_ = false;
    trace = trace_id_;
  }

  Value items = store_ ? store_->list_items() : Value::make_list();
  if (store_ && preflight_ && items.size() > 0) {
    std::vector<std::pair<PlanItemKey, Value>> marks;
    for (const Value& item : items.as_list())
      marks.emplace_back(item_key(item), build_validation_state("validating", Value(), Value(), trace));
    store_->update_validation_statuses(marks);

    std::vector<std::pair<PlanItemKey, Value>> invalid;
    // Keeps one state per key, so a later blocked row replaces an earlier one.
    auto set_invalid = [&](const PlanItemKey& key, Value state) {
      for (auto& [k, v] : invalid)
        if (k == key) {
          v = std::move(state);
          return;
        }
      invalid.emplace_back(key, std::move(state));
    };
    auto mark_all = [&](const std::string& message) {
      for (const Value& item : items.as_list())
        set_invalid(item_key(item), build_validation_state("invalid", "plan_preflight_failed", message, trace));
    };
    try {
      DiagnosticsSpan span("plan.preflight", vmap({{"source", "agent_stage_debounce"},
                                                   {"trace_id", trace},
                                                   {"batch_size", static_cast<std::int64_t>(items.size())}}));
      Value report = preflight_(yaml_path_, items, bridge_.get());
      const Value& rows = report.get("items");
      if (rows.is_list()) {
        for (const Value& row : rows.as_list()) {
          if (!truthy(row.get("blocked"))) continue;
          const Value* item = &row.get("item");
          // An index in range picks the staged item itself, so its key matches in the verdict loop
          // below. With 3 items, 2 picks the last, while 3 or -1 falls back to the item in the
          // row.
          if (const Value& idx = row.get("item_index"); idx.is_int() && idx.as_int() >= 0 &&
                                                        static_cast<std::size_t>(idx.as_int()) < items.size())
            item = &items.at(static_cast<std::size_t>(idx.as_int()));
          Value code = row.get("error_code");
          Value message = row.get("message");
          if (!code.is_string() || code.as_string().empty()) code = "plan_preflight_failed";
          if (!message.is_string() || message.as_string().empty()) message = "Preflight validation failed";
          set_invalid(item_key(*item), build_validation_state("invalid", code, message, trace));
        }
      }
    } catch (const std::exception& e) {
      // Without a full report there is no telling which item is at fault, so all of them fail,
      // over any state recorded so far.
      mark_all(std::string("Preflight exception: ") + e.what());
    }

    bool current;
    {
      std::lock_guard lock(mutex_);
      // Staging may have happened while the preflight ran. This run then leaves its items as
      // validating, and the next timer is started below.
      current = generation == generation_;
    }
    if (current) {
      // Only the items the preflight saw get a verdict.
      std::vector<std::pair<PlanItemKey, Value>> verdicts;
      for (const Value& item : items.as_list()) {
        PlanItemKey key = item_key(item);
        Value state = build_validation_state("valid", Value(), Value(), trace);
        for (const auto& [k, v] : invalid)
          if (k == key) state = v;
        verdicts.emplace_back(key, std::move(state));
      }
      store_->update_validation_statuses(verdicts);
    }
  }

  std::lock_guard lock(mutex_);
  running_ = false;
  ++runs_;
  if ((reschedule_ || generation != generation_) && generation_ != 0) start_timer_locked();
  reschedule_ = false;
}

}  // namespace tundrel
