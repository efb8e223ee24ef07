// What the local API tests share: a real dataset under a real data root, the
// real plan store, and a window stand-in that stages exactly as the window
// does (the gate over the store, refused in migration mode) and notes every
// other hand-off it is given.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app_gui/application/gui_write_guard.h"
#include "app_gui/application/open_api/local_api_gui_host.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/plan/plan_store.h"
#include "lib/store/file_store_fixture.h"

namespace tundrel::test {

// Holds references to the store, bridge and guard, so these must outlive it. Hand-offs may arrive
// on several threads at once, as when a test posts through std::async, so the records are written
// under the mutex. Tests read the vectors directly, which needs the requests to have finished.
class RecordingGuiHost : public LocalApiGuiHost {
 public:
  RecordingGuiHost(PlanStore& store, const GuiToolBridge& bridge, const GuiWriteGuard& guard)
      : store_(store), bridge_(bridge), guard_(guard) {}

  // A test puts a hand-off into missing to make the window lack it. The set is read without the
  // lock, so it has to be changed between requests.
  bool offers(LocalApiHandoff handoff) const override { return missing.count(handoff) == 0; }
  std::string current_dataset_path() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return current;
  }
  std::string switch_dataset(const std::string& yaml_path, std::string_view reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Noted as path and reason in one string, so one comparison checks both.
    switches.push_back(yaml_path + "|" + std::string(reason));
    current = yaml_path;
    return current;
  }
  bool focus_window() override {
    ++focus_count;
    return true;
  }
  void prefill_takeout(const Value& prefill) override {
    std::lock_guard<std::mutex> lock(mutex_);
    takeout_prefills.push_back(prefill);
  }
  void prefill_add(const Value& prefill) override {
    std::lock_guard<std::mutex> lock(mutex_);
    add_prefills.push_back(prefill);
  }
  void prefill_ai_prompt(const std::string& prompt, bool focus) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The focus flag is kept as a suffix: "hi" with focus set is noted as "hi|focus".
    prompts.push_back(prompt + (focus ? "|focus" : "|nofocus"));
  }
  LocalApiStageOutcome stage_plan_items(const Value& items, std::string_view mode,
                                        const std::filesystem::path& yaml_path) override {
    {
      // The lock covers the note alone and is released before staging, so the staging call below
      // runs without this mutex held. The batch is noted even when the staging is then refused.
      std::lock_guard<std::mutex> lock(mutex_);
      staged_batches.push_back(items);
    }
    return stage_local_api_items(store_, bridge_, &guard_, items, mode, yaml_path);
  }

  void set_current(const std::filesystem::path& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    current = p.string();
  }

  std::set<LocalApiHandoff> missing;  // hand-offs the window lacks
  // Mutable because the const current_dataset_path locks it too.
  mutable std::mutex mutex_;
  std::string current;
  std::vector<std::string> switches;
  std::vector<Value> takeout_prefills, add_prefills, staged_batches;
  std::vector<std::string> prompts;
  // Atomic because focus_window counts without taking the mutex.
  std::atomic<int> focus_count{0};

 private:
  PlanStore& store_;
  const GuiToolBridge& bridge_;
  const GuiWriteGuard& guard_;
};

// Records 1 (box 1, position 1), 2 (box 1, position 2) and 3 (box 2, position 5).
inline Value three_record_document() {
  return document(vlist({record(1, 1, 1, "one"), record(2, 1, 2, "two"), record(3, 2, 5, "three")}));
}

// The slot and record id stand at the top level and the payload holds just the date; filling the
// payload's own copies is left to the code under test.
inline Value takeout_item(std::int64_t record_id, std::int64_t box, std::int64_t position) {
  return vmap({{"action", "takeout"},
               {"record_id", record_id},
               {"box", box},
               {"position", position},
               {"payload", vmap({{"date_str", "2025-03-14"}})}});
}

// Carries no record_id, and gives a single position at the top level.
inline Value add_item(std::int64_t box, std::int64_t position) {
  return vmap({{"action", "add"},
               {"box", box},
               {"position", position},
               {"payload", vmap({{"stored_at", "2025-03-14"}, {"fields", vmap({{"note", "new"}})}})}});
}

}  // namespace tundrel::test
