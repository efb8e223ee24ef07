// The one shared list of staged plan items. The GUI thread, the agent's worker
// and the local API's request threads all stage into it; the operations panel
// executes from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/plan/plan_items.h"
#include "lib/base/value.h"

namespace tundrel {

class PlanStore {
 public:
  using ChangeCallback = std::function<void()>;

  explicit PlanStore(ChangeCallback on_change = {});
  PlanStore(const PlanStore&) = delete;
  PlanStore& operator=(const PlanStore&) = delete;

  // Called after the store has released its lock, so it may read the store again.
  void set_change_callback(ChangeCallback on_change);

  // Deep copies, in order (a Value list).
  Value list_items() const;
  std::size_t count() const;
  bool has_rollback() const;

  // Takes ownership of the items (a list). With de-duplication an item whose
  // key is staged replaces that item in place (two edits merge); otherwise it
  // is appended. Returns the number added or replaced; always notifies.
  std::size_t add(Value items, bool deduplicate = true);

  // Applies each state (a mapping: status, error_code, message, trace_id) to
  // the items of its key; returns how many items' state changed.
  std::size_t update_validation_statuses(const std::vector<std::pair<PlanItemKey, Value>>& updates);

  // The removed item, or null when the index is out of range.
  Value remove_by_index(std::int64_t index);
  // Distinct in-range indices, removed highest first; returns the count.
  std::size_t remove_by_indices(const std::vector<std::int64_t>& indices);
  // Every item with this action, record id and position, and this box unless box is null.
  std::size_t remove_by_key(const Value& action, const Value& record_id, const Value& position,
                            const Value& box = Value());
  // The removed items (a list).
  Value clear();
  // The list becomes exactly these items (taken over); always notifies.
  void replace_all(Value items);

  static PlanItemKey item_key(const Value& item) { return tundrel::item_key(item); }
  static Value merge_same_key_item(const Value& existing, const Value& incoming) {
    return tundrel::merge_same_key_item(existing, incoming);
  }
  static Value build_validation_state(const Value& status, const Value& error_code = Value(),
                                      const Value& message = Value(), const Value& trace_id = Value()) {
    return tundrel::build_validation_state(status, error_code, message, trace_id);
  }
  static Value validation_state(const Value& item) { return tundrel::validation_state(item); }
  static std::string validation_status(const Value& item) { return tundrel::validation_status(item); }
  static void apply_validation_state(Value& item, const Value& state) { tundrel::apply_validation_state(item, state); }
  static Value with_validation_state(const Value& item, const Value& state) {
    return tundrel::with_validation_state(item, state);
  }

 private:
  void notify() const;

  mutable std::mutex mutex_;
  List items_;
  ChangeCallback on_change_;
};

}  // namespace tundrel
