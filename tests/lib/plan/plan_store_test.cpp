/*
 * Checks how PlanStore replaces, merges, appends and removes plan items, how it applies validation
 * marks, and when its change callback fires. Several tests wrap the store in a counter, so they
 * assert both the resulting list and whether the change was announced; because setup adds notify
 * too, some reset the counter before the step they measure. The later tests run threads against
 * one store while the callback reads it, and in the last one also writes it. A store that held its
 * lock during the callback would hang there, so that test runs under a watchdog.
 */
#include "lib/plan/plan_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tundrel {
namespace {

Value takeout(std::int64_t record_id, std::int64_t position, std::int64_t box = 1, const char* date = "2024-01-01") {
  return build_record_plan_item("takeout", record_id, position, box, date);
}

// A store that counts its notifications.
struct CountingStore {
  // The callback holds a pointer to this object, and the counter is declared before the store so
  // that it is ready before the store can call back and outlives it.
  CountingStore() : store([this] { ++notified; }) {}
  std::atomic<int> notified{0};
  PlanStore store;
};

std::vector<Value> record_ids(const PlanStore& store) {
  std::vector<Value> out;
  // Held in a named value so that the list the loop walks stays alive until the loop ends.
  Value items = store.list_items();
  for (const Value& item : items.as_list()) out.push_back(item["record_id"]);
  return out;
}

TEST(PlanStore, SameKeyReplacesInPlace) {
  CountingStore s;
  s.store.add(vlist({takeout(1, 1), takeout(2, 2), takeout(3, 3)}));
  // The date is not part of the key, so this item takes the place of record 2: one item is
  // reported, the count stays 3 and the order stays 1, 2, 3.
  EXPECT_EQ(s.store.add(vlist({takeout(2, 2, 1, "2024-05-05")})), 1u);
  EXPECT_EQ(s.store.count(), 3u);
  EXPECT_EQ(record_ids(s.store), (std::vector<Value>{1, 2, 3}));
  EXPECT_EQ(s.store.list_items().at(1)["payload"]["date_str"], Value("2024-05-05"));
  // One notification for each add, however many items it carried: the first brought three.
  EXPECT_EQ(s.notified, 2);
}

TEST(PlanStore, EditsOfOneRecordMergeTheirFields) {
  PlanStore store;
  store.add(vlist({build_edit_plan_item(5, vmap({{"a", 1}}), 1, 2)}));
  store.add(vlist({build_edit_plan_item(5, vmap({{"b", 2}}), 1, 2)}));
  ASSERT_EQ(store.count(), 1u);
  // The second edit adds b without dropping a, where a takeout with a repeated key would replace
  // the whole item.
  EXPECT_EQ(store.list_items().at(0)["payload"]["fields"], vmap({{"a", 1}, {"b", 2}}));
}

TEST(PlanStore, WithoutDeduplicationItemsAreAppended) {
  PlanStore store;
  store.add(vlist({takeout(1, 1)}));
  // With false, keys are not compared, neither with the stored item nor within the request, so 1 +
  // 2 = 3 equal items remain.
  EXPECT_EQ(store.add(vlist({takeout(1, 1), takeout(1, 1)}), false), 2u);
  EXPECT_EQ(store.count(), 3u);
}

TEST(PlanStore, EmptyAddStillNotifiesOnce) {
  CountingStore s;
  EXPECT_EQ(s.store.add(Value::make_list()), 0u);
  EXPECT_EQ(s.notified, 1);
}

TEST(PlanStore, ListItemsIsADeepCopy) {
  PlanStore store;
  store.add(vlist({takeout(1, 1)}));
  Value copy = store.list_items();
  // Both levels are changed, the nested payload and then the outer list, since a shallow copy
  // would protect only the outer one.
  copy.as_list()[0]["payload"].set("date_str", "1999-01-01");
  copy.as_list().clear();
  EXPECT_EQ(store.list_items().at(0)["payload"]["date_str"], Value("2024-01-01"));
}

TEST(PlanStore, HasRollbackInAnyCase) {
  PlanStore store;
  store.add(vlist({takeout(1, 1)}));
  EXPECT_FALSE(store.has_rollback());
  Value rollback = build_rollback_plan_item("/b.bak");
  rollback.set("action", "RollBack");
  store.add(vlist({rollback}));
  EXPECT_TRUE(store.has_rollback());
}

TEST(PlanStore, RemoveByIndex) {
  CountingStore s;
  s.store.add(vlist({takeout(1, 1), takeout(2, 2)}));
  s.notified = 0;
  // With two items the valid indices are 0 and 1; anything else gives null and no notification.
  for (std::int64_t bad : {-1, 2, 99}) EXPECT_TRUE(s.store.remove_by_index(bad).is_null()) << bad;
  EXPECT_EQ(s.notified, 0);
  EXPECT_EQ(s.store.remove_by_index(0)["record_id"], Value(1));
  EXPECT_EQ(record_ids(s.store), (std::vector<Value>{2}));
  EXPECT_EQ(s.notified, 1);
}

TEST(PlanStore, RemoveByIndicesTakesDistinctInRangeOnes) {
  CountingStore s;
  s.store.add(vlist({takeout(0, 1), takeout(1, 2), takeout(2, 3), takeout(3, 4), takeout(4, 5)}));
  s.notified = 0;
  // The repeated 3 counts once and 99 is skipped, so two go. Indices refer to the list as it was
  // before the call: if 1 went first and shifted the rest, 3 would hit record 4 and leave 0, 2, 3.
  EXPECT_EQ(s.store.remove_by_indices({3, 1, 3, 99}), 2u);
  EXPECT_EQ(record_ids(s.store), (std::vector<Value>{0, 2, 4}));
  EXPECT_EQ(s.notified, 1);
  EXPECT_EQ(s.store.remove_by_indices({-1, 42}), 0u);
  EXPECT_EQ(s.notified, 1);
}

TEST(PlanStore, RemoveByKey) {
  struct Case {
    const char* name;
    Value box;
    std::size_t removed;
  };
  // A null box matches any box, so both items of record 7 at position 5 go. The items at position
  // 6 and of record 8 differ in another part of the key and stay in all cases.
  const std::vector<Case> cases = {{"every box", Value(), 2}, {"box 2 only", 2, 1}, {"no such box", 9, 0}};
  for (const auto& c : cases) {
    CountingStore s;
    s.store.add(vlist({takeout(7, 5, 1), takeout(7, 5, 2), takeout(7, 6, 1), takeout(8, 5, 1)}));
    s.notified = 0;
    EXPECT_EQ(s.store.remove_by_key("takeout", 7, 5, c.box), c.removed) << c.name;
    EXPECT_EQ(s.store.count(), 4 - c.removed) << c.name;
    EXPECT_EQ(s.notified, c.removed ? 1 : 0) << c.name;
  }
}

TEST(PlanStore, ClearAndReplaceAll) {
  CountingStore s;
  // Clearing an empty store gives an empty list and stays silent, unlike an empty add.
  EXPECT_EQ(s.store.clear(), Value::make_list());
  EXPECT_EQ(s.notified, 0);
  s.store.add(vlist({takeout(1, 1), takeout(2, 2)}));
  Value removed = s.store.clear();
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(s.store.count(), 0u);
  EXPECT_EQ(s.notified, 2);

  s.store.replace_all(vlist({takeout(3, 3)}));
  s.store.replace_all(Value::make_list());
  // Both replace_all calls notify, even the one that leaves the store empty: 2 + 2 = 4.
  EXPECT_EQ(s.notified, 4);
  EXPECT_EQ(s.store.count(), 0u);
}

TEST(PlanStore, UpdateValidationStatuses) {
  CountingStore s;
  Value legacy = takeout(2, 2);
  // This item carries its status under a different key and with a capital letter. It must still
  // count as pending, so the update below is no change for it, and the key must be gone from the
  // final list.
  legacy.set("_validation_status", "Pending");
  s.store.add(vlist({takeout(1, 1), legacy, takeout(3, 3)}));
  s.notified = 0;
  Value first = s.store.list_items().at(0);
  Value second = s.store.list_items().at(1);
  std::vector<std::pair<PlanItemKey, Value>> updates = {
      {item_key(first), build_validation_state("invalid", "record_not_found", "Record 1 not found")},
      {item_key(second), build_validation_state("pending")},  // the state it already has
  };
  // The result counts items whose state really changed, not updates passed in: two are given, one
  // takes effect.
  EXPECT_EQ(s.store.update_validation_statuses(updates), 1u);
  EXPECT_EQ(s.notified, 1);
  Value items = s.store.list_items();
  EXPECT_EQ(validation_state(items.at(0)),
            vmap({{"status", "invalid"}, {"error_code", "record_not_found"}, {"message", "Record 1 not found"}}));
  EXPECT_FALSE(items.at(1).contains("_validation_status"));
  EXPECT_EQ(validation_status(items.at(1)), "pending");
  EXPECT_FALSE(items.at(2).contains(PLAN_VALIDATION_KEY));

  // Applying the same updates again changes nothing, so it reports 0 and does not notify.
  EXPECT_EQ(s.store.update_validation_statuses(updates), 0u);
  EXPECT_EQ(s.notified, 1);
}

TEST(PlanStore, CallbackMayReadTheStore) {
  PlanStore store;
  std::vector<std::size_t> seen;
  // The callback sees the store after the change: 1 + 1 = 2 following the add, 0 + 0 following the
  // removal.
  store.set_change_callback([&] { seen.push_back(store.count() + store.list_items().size()); });
  store.add(vlist({takeout(1, 1)}));
  store.remove_by_index(0);
  EXPECT_EQ(seen, (std::vector<std::size_t>{2, 0}));
}

TEST(PlanStore, ConcurrentProducersLoseNothing) {
  PlanStore store;
  std::atomic<int> notified{0};
  store.set_change_callback([&] {
    ++notified;
    (void)store.list_items();
  });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Record ids never overlap between threads (thread 0 uses 1 to 200, thread 1 starts at
        // 201), so no add replaces another and all 800 must remain.
        store.add(vlist({takeout(t * kPerThread + i + 1, 1, t + 1)}));
        if (i % 10 == 0) (void)store.has_rollback();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.count(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(notified, kThreads * kPerThread);
}

// Ends the process when the guarded scope does not finish: a deadlocked store
// would otherwise hang the test run instead of failing it.
class DeadlockWatchdog {
 public:
  explicit DeadlockWatchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          // The predicate covers spurious wake-ups and a scope that ended before the wait began;
          // the result is false only when the limit passed with done_ still unset.
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "PlanStore deadlocked\n");
            std::abort();
          }
        }) {}
  ~DeadlockWatchdog() {
    {
      // Setting the flag under the mutex keeps the wake-up from slipping between the watcher's
      // check and its sleep. The lock must be released before join, because the watcher needs the
      // mutex to return from its wait.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because members are initialised in this order: the thread uses the mutex, the
  // condition variable and the flag as soon as it starts.
  std::thread thread_;
};

TEST(PlanStore, MixedOperationsFromManyThreadsWithACallbackThatUsesTheStore) {
  // Declared first so that it is destroyed last and still guards the joins below.
  DeadlockWatchdog watchdog(std::chrono::seconds(120));
  PlanStore store;
  std::atomic<int> notified{0};
  std::atomic<bool> saw_bad_list{false};
  // The callback reads the store and, once per thread, stages into it: both
  // only work when the store calls back without holding its lock.
  store.set_change_callback([&] {
    ++notified;
    Value items = store.list_items();
    if (!items.is_list()) saw_bad_list = true;
    (void)store.count();
    (void)store.has_rollback();
    thread_local bool staged_from_callback = false;
    if (!staged_from_callback) {
      // Set before the add, which calls this callback again on the same thread and would otherwise
      // recurse without end.
      staged_from_callback = true;
      store.add(vlist({takeout(1000000, 1, 9)}));
    }
  });

  constexpr int kEditors = 3;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  // Editors: each stages edits of record 5 with fields of its own; they must all merge into one item.
  for (int t = 0; t < kEditors; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i)
        store.add(vlist({build_edit_plan_item(5, vmap({{"f" + std::to_string(t) + "_" + std::to_string(i), i}}), 1, 5)}));
    });
  // A producer of takeouts that a remover takes out again by key.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) store.add(vlist({takeout(100 + i, 1 + i % 81, 2, "2024-02-02")}));
  });
  threads.emplace_back([&] {
    // A result of 0 means the producer has not staged this takeout yet, so the remover retries
    // until it has taken out exactly that one.
    for (int i = 0; i < kRounds; ++i)
      while (store.remove_by_key("takeout", 100 + i, 1 + i % 81, 2) == 0) std::this_thread::yield();
  });
  // The validator marks whatever is staged.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      Value items = store.list_items();
      std::vector<std::pair<PlanItemKey, Value>> updates;
      // The snapshot may be stale by the time it is applied, so some keys can name takeouts
      // already removed. Alternating the status makes the marks change between rounds.
      for (const Value& item : items.as_list())
        updates.emplace_back(item_key(item), build_validation_state(i % 2 ? "valid" : "pending", Value(), Value(), "t"));
      store.update_validation_statuses(updates);
    }
  });
  // Out-of-range removals never remove anything.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The index lies far beyond the few hundred items the store can hold here.
      EXPECT_TRUE(store.remove_by_index(1 << 20).is_null());
      EXPECT_EQ(store.remove_by_indices({-1, 1 << 20}), 0u);
    }
  });
  for (auto& th : threads) th.join();

  EXPECT_FALSE(saw_bad_list);
  Value items = store.list_items();
  std::vector<Value> edits;
  for (const Value& item : items.as_list()) {
    // Only the producer uses box 2; the edits use box 1 and the callback's item box 9.
    EXPECT_NE(item["box"], Value(2)) << "a takeout outlived its removal: " << item.debug_string();
    if (item["action"] == Value("edit")) edits.push_back(item);
  }
  ASSERT_EQ(edits.size(), 1u);
  const Value& fields = edits[0]["payload"]["fields"];
  // Field names carry thread and round, as in f1_42, so no edit overwrites another and 3 * 300 =
  // 900 must survive.
  EXPECT_EQ(fields.size(), static_cast<std::size_t>(kEditors * kRounds));
  for (int t = 0; t < kEditors; ++t)
    for (int i = 0; i < kRounds; ++i)
      ASSERT_EQ(fields["f" + std::to_string(t) + "_" + std::to_string(i)], Value(i)) << t << "/" << i;
  EXPECT_GT(notified, 0);
}

}  // namespace
}  // namespace tundrel
