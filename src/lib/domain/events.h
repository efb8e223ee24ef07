// Domain events and commands published on the application's event bus.
#pragma once

#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace tundrel {

// Base of every event; `type_chain` lists the types an event is an instance
// of, most specific first, so a subscriber to a base type sees derived events.
struct DomainEvent {
  // Virtual so that an event can be destroyed through a pointer to this base.
  virtual ~DomainEvent() = default;
  // A derived event has to override this with its own type first; otherwise it reports itself as a
  // plain DomainEvent.
  virtual std::vector<std::type_index> type_chain() const { return {typeid(DomainEvent)}; }
  // The constant serves code that knows the type at compile time, type_name() code that holds only
  // a base reference. A derived event declares both, since its constant merely hides this one.
  static constexpr const char* kTypeName = "DomainEvent";
  virtual const char* type_name() const { return kTypeName; }
};

struct DatasetSwitched : DomainEvent {
  std::string old_path;
  std::string new_path;
  std::string reason;
  DatasetSwitched(std::string o, std::string n, std::string r)
      : old_path(std::move(o)), new_path(std::move(n)), reason(std::move(r)) {}
  std::vector<std::type_index> type_chain() const override {
    // The base is listed by hand, so an event derived from this one would have to name all three
    // types.
    return {typeid(DatasetSwitched), typeid(DomainEvent)};
  }
  static constexpr const char* kTypeName = "DatasetSwitched";
  const char* type_name() const override { return kTypeName; }
};

struct MigrationModeChanged : DomainEvent {
  bool enabled = false;
  std::string reason = "migration_mode_changed";
  // Explicit, so that a bare bool does not turn into an event by implicit conversion.
  explicit MigrationModeChanged(bool e, std::string r = "migration_mode_changed") : enabled(e), reason(std::move(r)) {}
  std::vector<std::type_index> type_chain() const override {
    return {typeid(MigrationModeChanged), typeid(DomainEvent)};
  }
  static constexpr const char* kTypeName = "MigrationModeChanged";
  const char* type_name() const override { return kTypeName; }
};

struct OperationExecuted : DomainEvent {
  std::string operation;
  bool success = false;
  // Empty when the operation was run without a trace id.
  std::optional<std::string> trace_id;
  std::string reason = "operation_executed";
  OperationExecuted(std::string op, bool ok, std::optional<std::string> trace = std::nullopt,
                    std::string r = "operation_executed")
      : operation(std::move(op)), success(ok), trace_id(std::move(trace)), reason(std::move(r)) {}
  std::vector<std::type_index> type_chain() const override {
    return {typeid(OperationExecuted), typeid(DomainEvent)};
  }
  static constexpr const char* kTypeName = "OperationExecuted";
  const char* type_name() const override { return kTypeName; }
};

// Not a DomainEvent: it has no type_chain or type_name and asks for a switch, where
// DatasetSwitched carries both the old and the new path.
struct SwitchDatasetCommand {
  std::string yaml_path;
  std::string reason = "manual_switch";
};

}  // namespace tundrel
