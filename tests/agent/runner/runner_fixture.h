// A real dataset, a real plan store and a runner over them; the staging
// timer runs on a clock the test advances.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/runner/agent_tool_runner.h"
#include "agent/runner/stage_preflight.h"
#include "lib/plan/plan_executor.h"
#include "lib/plan/plan_store.h"
#include "lib/store/file_store_fixture.h"

namespace tundrel::test {

// Gives runner tests a stage timer that moves only when told, a dataset of three records, a plan
// store and ready-made arguments. The runner starts and cancels timers through StageTimer, and the
// test calls advance to make them fire. RunnerTest shares plan and timer with each runner it
// makes, so a test can look at both from outside.
class ManualStageTimer : public StageTimer {
 public:
  std::uint64_t start(std::chrono::milliseconds delay, std::function<void()> fire) override {
    std::lock_guard lock(mutex_);
    pending_.push_back({++next_, now_ + delay, std::move(fire)});
    return next_;
  }
  void cancel(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const Pending& p) { return p.id == id; });
  }
  // Moves the clock on and fires, on this thread, every timer that is due.
  void advance(std::chrono::milliseconds by) {
    std::chrono::milliseconds until;
    {
      std::lock_guard lock(mutex_);
      until = now_ + by;
    }
    // Looks again after each callback, so a timer started by a callback also fires in this call if
    // it is due by until.
    for (;;) {
      std::function<void()> fire;
      {
        std::lock_guard lock(mutex_);
        auto due = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.due <= until; });
        if (due == pending_.end()) break;
        // Timers fire in the order they were started, not by due time. With due times 300 and 100,
        // the clock goes to 300 and max keeps it there for the second.
        now_ = std::max(now_, due->due);
        fire = std::move(due->fire);
        pending_.erase(due);
      }
      // Called without the lock, because the callback may call start or cancel, which take the
      // same mutex.
      fire();
    }
    std::lock_guard lock(mutex_);
    now_ = until;
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  std::chrono::milliseconds now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

 private:
  struct Pending {
    std::uint64_t id;
    std::chrono::milliseconds due;
    std::function<void()> fire;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::chrono::milliseconds now_{0};
  std::vector<Pending> pending_;
};

class RunnerTest : public FileStoreTest {
 protected:
  RunnerTest() {
    // Records 1 and 2 fill positions 1 and 2 of box 1, and record 3 sits in box 2, position 5.
    // Tests rely on these slots.
    put(dataset(), document(vlist({record(1, 1, 1, "one"), record(2, 1, 2, "two"), record(3, 2, 5, "three")})));
    clear_plan_source_document_cache(store);
    // Read after the put, so it is the baseline for tests that check the file is unchanged.
    before = read_file(dataset());
  }
  ~RunnerTest() override { clear_plan_source_document_cache(store); }

  std::unique_ptr<AgentToolRunner> make_runner(bool with_store = true, std::optional<PlanPreflightFn> preflight = {}) {
    AgentToolRunnerOptions options;
    options.session_id = "session-test";
    // Without a store, write calls are refused.
    if (with_store) options.plan_store = plan;
    options.timer = timer;
    options.preflight = std::move(preflight);
    return std::make_unique<AgentToolRunner>(store, dataset(), std::move(options));
  }

  std::shared_ptr<PlanStore> plan = std::make_shared<PlanStore>();
  std::shared_ptr<ManualStageTimer> timer = std::make_shared<ManualStageTimer>();
  std::string before;
};

inline Value takeout_args(std::int64_t id, std::int64_t box, std::int64_t pos) {
  return vmap({{"entries", vlist({vmap({{"record_id", id}, {"from_box", box}, {"from_position", pos}})})},
               {"date", "2025-03-10"}});
}
// The target box is the source box, so only the position changes.
inline Value move_args(std::int64_t id, std::int64_t box, std::int64_t pos, std::int64_t to_pos) {
  return vmap({{"entries", vlist({vmap({{"record_id", id},
                                        {"from_box", box},
                                        {"from_position", pos},
                                        {"to_box", box},
                                        {"to_position", to_pos}})})},
               {"date", "2025-03-10"}});
}

}  // namespace tundrel::test
