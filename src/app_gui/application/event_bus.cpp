/*
 * Keeps handlers in one slot per subscribed type and delivers an event to the slot of each type in
 * its type_chain. Slots are served in the order they were created, and handlers inside a slot in
 * the order they subscribed. Delivery works on copies, so a handler removed during a publish is
 * still called in that round, and one added then waits for the next publish.
 */
#include "app_gui/application/event_bus.h"

#include <algorithm>
#include <exception>

namespace tundrel {

EventBus::Unsubscribe EventBus::subscribe_type(std::type_index type, Handler handler, std::string name,
                                               std::string type_name) {
  auto it = slots_.find(type);
  if (it == slots_.end()) it = slots_.emplace(type, TypeSlot{std::move(type_name), {}, next_order_++}).first;
  std::uint64_t id = next_id_++;
  it->second.entries.push_back({id, std::move(name), std::move(handler)});
  // The closure keeps a raw pointer to the bus, so call it only while the bus lives. Ids are not
  // reused, so a second call removes nothing.
  return [this, type, id]() {
    auto s = slots_.find(type);
    if (s == slots_.end()) return;
    auto& entries = s->second.entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; }),
                  entries.end());
    if (entries.empty()) slots_.erase(s);
  };
}

std::vector<EventBus::HandlerError> EventBus::publish(const DomainEvent& event) {
  // Snapshot first: handlers may subscribe or unsubscribe while we call them.
  std::vector<std::pair<std::uint64_t, const TypeSlot*>> matched;
  for (const auto& t : event.type_chain()) {
    auto it = slots_.find(t);
    if (it != slots_.end()) matched.emplace_back(it->second.order, &it->second);
  }
  // With a base type subscribed first (order 1) and a derived one second (order 2), a derived
  // event reaches the base handlers first.
  std::sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::vector<Entry>>> snapshot;
  for (const auto& [order, slot] : matched) snapshot.emplace_back(slot->type_name, slot->entries);

  std::vector<HandlerError> errors;
  for (const auto& [type_name, entries] : snapshot) {
    for (const auto& entry : entries) {
      try {
        entry.handler(event);
      } catch (const std::exception& e) {
        errors.push_back({event.type_name(), type_name, entry.name, typeid(e).name(), e.what()});
      } catch (...) {
        errors.push_back({event.type_name(), type_name, entry.name, "unknown", "unknown error"});
      }
    }
  }
  return errors;
}

std::size_t EventBus::handler_count() const {
  std::size_t n = 0;
  for (const auto& [t, slot] : slots_) n += slot.entries.size();
  return n;
}

}  // namespace tundrel
