/*
 * Checks how the event bus delivers: which handlers an event reaches, in which order, and what
 * happens when handlers throw, leave or join. Handlers subscribe by event type, publish calls them
 * before it returns and hands back the errors they threw. That is why each test can inspect its
 * counters right after publishing.
 */
#include "app_gui/application/event_bus.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tundrel {
namespace {

// Handlers of the exact type run first, in the order they subscribed, and those of the base type
// follow. The DomainEvent handler runs last although it was added second.
TEST(EventBusTest, CallsHandlersOfMatchingTypesInOrder) {
  EventBus bus;
  std::vector<std::string> calls;
  bus.subscribe<DatasetSwitched>([&](const DatasetSwitched& e) { calls.push_back("switched:" + e.reason); });
  bus.subscribe<DomainEvent>([&](const DomainEvent& e) { calls.push_back(std::string("any:") + e.type_name()); });
  bus.subscribe<DatasetSwitched>([&](const DatasetSwitched& e) { calls.push_back("second:" + e.new_path); });
  bus.subscribe<OperationExecuted>([&](const OperationExecuted&) { calls.push_back("op"); });

  auto errors = bus.publish(DatasetSwitched("/a", "/b", "manual_switch"));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(calls, (std::vector<std::string>{"switched:manual_switch", "second:/b", "any:DatasetSwitched"}));

  calls.clear();
  bus.publish(MigrationModeChanged(true));
  EXPECT_EQ(calls, (std::vector<std::string>{"any:MigrationModeChanged"}));
}

TEST(EventBusTest, HandlerErrorsAreCollectedAndDoNotStopOthers) {
  EventBus bus;
  int reached = 0;
  // The optional name given at subscription is what the error reports as its handler.
  bus.subscribe<OperationExecuted>([](const OperationExecuted&) { throw std::runtime_error("boom"); }, "failing");
  bus.subscribe<OperationExecuted>([&](const OperationExecuted&) { ++reached; });
  auto errors = bus.publish(OperationExecuted("plan_execute", true));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "boom");
  EXPECT_EQ(errors[0].handler, "failing");
  EXPECT_EQ(errors[0].event_type, "OperationExecuted");
  EXPECT_EQ(errors[0].subscribed_type, "OperationExecuted");
  EXPECT_EQ(reached, 1);
}

TEST(EventBusTest, UnsubscribeRemovesOnlyThatHandlerAndIsIdempotent) {
  EventBus bus;
  int a = 0, b = 0;
  auto off_a = bus.subscribe<DatasetSwitched>([&](const DatasetSwitched&) { ++a; });
  bus.subscribe<DatasetSwitched>([&](const DatasetSwitched&) { ++b; });
  // Calling it twice must do no harm: the second call may not remove the other handler of the same
  // type.
  off_a();
  off_a();
  bus.publish(DatasetSwitched("/x", "/y", "r"));
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(bus.handler_count(), 1u);
}

TEST(EventBusTest, HandlersAddedDuringPublishWaitForTheNextEvent) {
  EventBus bus;
  int late = 0;
  // Each publish adds one more inner handler. The second publish runs the one from the first and
  // adds another that waits, so late is 1 and not 2.
  bus.subscribe<DatasetSwitched>([&](const DatasetSwitched&) {
    bus.subscribe<DatasetSwitched>([&](const DatasetSwitched&) { ++late; });
  });
  bus.publish(DatasetSwitched("/x", "/y", "r"));
  EXPECT_EQ(late, 0);
  bus.publish(DatasetSwitched("/x", "/y", "r"));
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace tundrel
