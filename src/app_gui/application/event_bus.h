// The in-process event bus: handlers per event type, called synchronously on
// the publishing thread. A failing handler never stops the others; its error
// is returned to the publisher.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <typeindex>
#include <vector>

#include "lib/domain/events.h"

namespace tundrel {

class EventBus {
 public:
  using Handler = std::function<void(const DomainEvent&)>;
  using Unsubscribe = std::function<void()>;

  struct HandlerError {
    std::string event_type;
    std::string subscribed_type;
    std::string handler;
    std::string exception_type;
    std::string message;
  };

  // Subscribes to events that are instances of T (T itself or derived).
  template <typename T>
  Unsubscribe subscribe(std::function<void(const T&)> handler, std::string name = {}) {
    return subscribe_type(
        typeid(T), [h = std::move(handler)](const DomainEvent& e) { h(static_cast<const T&>(e)); },
        name.empty() ? std::string("handler") : std::move(name), T_name<T>());
  }

  std::vector<HandlerError> publish(const DomainEvent& event);
  std::size_t handler_count() const;

 private:
  template <typename T>
  static std::string T_name() {
    return T::kTypeName;
  }
  struct Entry {
    std::uint64_t id;
    std::string name;
    Handler handler;
  };
  struct TypeSlot {
    std::string type_name;
    std::vector<Entry> entries;
    std::uint64_t order;  // when the type got its first current handler
  };
  Unsubscribe subscribe_type(std::type_index type, Handler handler, std::string name, std::string type_name);

  std::map<std::type_index, TypeSlot> slots_;
  std::uint64_t next_id_ = 1;
  std::uint64_t next_order_ = 1;
};

}  // namespace tundrel
