/*
 * Keeps the staged items in one list behind a mutex, so several threads can read and change it. A
 * change is made under the lock, and the change callback runs after the lock is released, on the
 * thread that made the change. Readers get a copy of the list or a plain answer, while staging
 * finds an item's earlier form by its key.
 */
#include "lib/plan/plan_store.h"

#include <algorithm>

#include "lib/base/text_utils.h"

namespace tundrel {

PlanStore::PlanStore(ChangeCallback on_change) : on_change_(std::move(on_change)) {}

void PlanStore::set_change_callback(ChangeCallback on_change) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(on_change);
}

// Copies the callback under the lock and calls the copy outside it. The mutex is not recursive, so
// a callback that reads the store would deadlock if it ran with the lock held.
void PlanStore::notify() const {
  ChangeCallback cb;
  {
    std::lock_guard lock(mutex_);
    cb = on_change_;
  }
  if (cb) cb();
}

Value PlanStore::list_items() const {
  std::lock_guard lock(mutex_);
  return Value(items_);
}

std::size_t PlanStore::count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool PlanStore::has_rollback() const {
  std::lock_guard lock(mutex_);
  return std::any_of(items_.begin(), items_.end(), [](const Value& item) {
    const Value& a = item.get("action");
    return a.is_string() && ascii_lower(a.as_string()) == "rollback";
  });
}

std::size_t PlanStore::add(Value items, bool deduplicate) {
  std::size_t n = 0;
  if (items.is_list()) {
    std::lock_guard lock(mutex_);
    for (Value& item : items.as_list()) {
      ++n;
      if (deduplicate) {
        // The search also sees items appended earlier in this same call, so two edits of one key
        // in one batch end as one merged item, while the returned count is still 2.
        std::size_t at = find_plan_item(items_, tundrel::item_key(item));
        if (at != NO_PLAN_ITEM) {
          items_[at] = stage_over(&items_[at], std::move(item));
          continue;
        }
      }
      items_.push_back(std::move(item));
    }
  }
  notify();
  return n;
}

std::size_t PlanStore::update_validation_statuses(const std::vector<std::pair<PlanItemKey, Value>>& updates) {
  std::size_t changed = 0;
  {
    std::lock_guard lock(mutex_);
    for (Value& item : items_) {
      PlanItemKey key = tundrel::item_key(item);
      // When the updates name a key twice, the first one applies.
      auto it = std::find_if(updates.begin(), updates.end(), [&](const auto& u) { return u.first == key; });
      if (it == updates.end()) continue;
      // Both sides are compared in normalised form, so writing the same state again counts as no
      // change and sends no notification.
      Value before = tundrel::validation_state(item);
      tundrel::apply_validation_state(item, it->second);
      if (!(tundrel::validation_state(item) == before)) ++changed;
    }
  }
  if (changed) notify();
  return changed;
}

Value PlanStore::remove_by_index(std::int64_t index) {
  Value removed;
  {
    std::lock_guard lock(mutex_);
    if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return Value();
    removed = std::move(items_[static_cast<std::size_t>(index)]);
    items_.erase(items_.begin() + index);
  }
  notify();
  return removed;
}

std::size_t PlanStore::remove_by_indices(const std::vector<std::int64_t>& indices) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> order;
    for (std::int64_t i : indices)
      if (i >= 0 && static_cast<std::size_t>(i) < items_.size()) order.push_back(i);
    // Highest first, because each erase shifts the later items down. With four items, {1, 3, 3,
    // -1} becomes 3, 1 and the result is 2.
    std::sort(order.begin(), order.end(), std::greater<>());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    for (std::int64_t i : order) items_.erase(items_.begin() + i);
    removed = order.size();
  }
  if (removed) notify();
  return removed;
}

std::size_t PlanStore::remove_by_key(const Value& action, const Value& record_id, const Value& position,
                                     const Value& box) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(mutex_);
    auto end = std::remove_if(items_.begin(), items_.end(), [&](const Value& item) {
      return item.get("action") == action && item.get("record_id") == record_id &&
             item.get("position") == position && (box.is_null() || item.get("box") == box);
    });
    removed = static_cast<std::size_t>(items_.end() - end);
    items_.erase(end, items_.end());
  }
  if (removed) notify();
  return removed;
}

Value PlanStore::clear() {
  List removed;
  {
    std::lock_guard lock(mutex_);
    removed.swap(items_);
  }
  // Read before the move below empties the list.
  bool any = !removed.empty();
  Value out(std::move(removed));
  if (any) notify();
  return out;
}

void PlanStore::replace_all(Value items) {
  {
    std::lock_guard lock(mutex_);
    // A value that is no list leaves the store empty.
    items_.clear();
    if (items.is_list()) items_ = std::move(items.as_list());
  }
  notify();
}

}  // namespace tundrel
