/*
 * Checks the two gates that plan items pass on their way into a plan: the batch gate, which judges
 * a list of items as it stands, and the stage gate, which judges incoming items against those
 * already staged. Small helpers build a valid item and then damage one key, so a case differs from
 * an accepted item by little more than the rule it tests. The table tests compare the exact
 * message of the item check followed by the payload check. The fixture tests run the whole gate on
 * a small inventory file, mostly with a fake preflight that records which items reached it and
 * blocks chosen ones.
 */
#include "lib/plan/plan_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/plan/plan_items.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

// The date is a constant, so two calls with the same arguments give equal items. Tests rely on
// this when they compare an accepted or no-op item with a freshly built one.
Value takeout(std::int64_t record_id, std::int64_t position, std::int64_t box = 1) {
  return build_record_plan_item("takeout", record_id, position, box, "2024-01-01");
}
// A null `to_box`, the default, means that the item names no target box, which the gate reads as a
// move inside `box`.
Value move(std::int64_t record_id, std::int64_t position, std::int64_t box, std::int64_t to_position,
           const Value& to_box = Value()) {
  return build_record_plan_item("move", record_id, position, box, "2024-01-01", to_position, to_box);
}
// The null argument is the stored date. The builder then uses "2024-01-01" for both `stored_at`
// and `frozen_at`, which is why a case must blank both keys to provoke the missing date error.
Value add(std::int64_t box, const Value& positions) {
  return build_add_plan_item(box, positions, "2024-01-01", Value(), vmap({{"cell_line", "K562"}}));
}
// Box 1 and position 2 are fixed, so two edits of the same record differ in their fields alone.
// The merging tests need this, because a second edit has to land on the key of the first.
Value edit(std::int64_t record_id, const Value& fields) { return build_edit_plan_item(record_id, fields, 1, 2); }
Value rollback() { return build_rollback_plan_item("/data/backups/inventory.bak"); }

// item with `path` (dotted, into maps) set to value, or removed when value is the marker.
const Value REMOVE = "<remove>";
// Takes the item by value and returns the changed copy, so a shared item such as `good_move` can
// serve several cases. Calls can be nested to change two keys.
Value with(Value item, const std::string& path, const Value& value) {
  Value* node = &item;
  std::size_t start = 0;
  // Each round steps into the map named before the next dot. For "payload.to_box" the loop enters
  // "payload" and leaves `start` at 8, so the last part is "to_box". A path without a dot skips
  // the loop and changes the item itself.
  for (std::size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1)
    node = &(*node)[std::string_view(path).substr(start, dot - start)];
  // The view points into `path`, which lives until the function returns, so no copy of the key is
  // needed.
  std::string_view last = std::string_view(path).substr(start);
  // The marker is compared by value, so the text "<remove>" can't be used as test data: it would
  // erase the key instead of storing the text.
  if (value == REMOVE)
    node->erase(last);
  else
    node->set(last, value);
  return item;
}

// Runs the payload check only when the item check found nothing, and returns the first problem
// met. A case aimed at a payload rule must therefore keep the item's own keys valid, or the item's
// message hides the one under test.
std::optional<std::string> check(const Value& item) {
  auto problem = validate_plan_item(item);
  return problem ? problem : validate_plan_item_payload(item);
}

// An `expected` of `std::nullopt` means that the item is accepted. Otherwise it is the full
// message, so rewording a message in the gate breaks the matching case.
struct ShapeCase {
  const char* name;
  Value item;
  std::optional<std::string> expected;
};

void run_cases(const std::vector<ShapeCase>& cases) {
  // EXPECT_EQ rather than ASSERT_EQ lets the remaining cases run after a failure. The case name
  // and the dumped item tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(check(c.item), c.expected) << c.name << ": " << c.item.debug_string();
}

// Covers the rules on the item's own keys. Numbers must be real integers: the text "1", the bool
// true and the float 5.0 are all refused. Box 0 passes here, since the rule is >= 0, while a
// position must be at least 1.
TEST(PlanGateItemCheck, Items) {
  // A move in place is judged by box and position together. From box 1, position 5 to position 5
  // is refused when `to_box` is absent, empty or 1, but passes when it is 2. The unknown action
  // appears in its message in lower case, "thaw" for "Thaw", and a missing action leaves the end
  // of the message empty.
  run_cases({
      {"takeout", takeout(7, 5), std::nullopt},
      {"move across boxes to the same number", move(7, 5, 1, 5, 2), std::nullopt},
      {"action in another case", with(takeout(7, 5), "action", "TakeOut"), std::nullopt},
      {"unknown action", with(takeout(7, 5), "action", "Thaw"), "Unknown action: thaw"},
      {"no action", with(takeout(7, 5), "action", REMOVE), "Unknown action: "},
      {"rollback skips the shape of box and position", with(rollback(), "box", "x"), std::nullopt},
      {"box text", with(takeout(7, 5), "box", "1"), "box must be an integer"},
      {"box bool", with(takeout(7, 5), "box", true), "box must be an integer"},
      {"negative box", with(takeout(7, 5), "box", -1), "box must be >= 0"},
      {"position float", with(takeout(7, 5), "position", 5.0), "position must be an integer"},
      {"position 0", with(takeout(7, 5), "position", 0), "position must be a positive integer"},
      {"move without target", with(move(7, 5, 1, 6), "to_position", REMOVE),
       "to_position must be a positive integer for move"},
      {"move target 0", with(move(7, 5, 1, 6), "to_position", 0), "to_position must be a positive integer for move"},
      {"move to_box 0", move(7, 5, 1, 6, 0), "to_box must be a positive integer"},
      {"move to_box text", with(move(7, 5, 1, 6, 2), "to_box", "2"), "to_box must be a positive integer"},
      {"move in place", move(7, 5, 1, 5), "to_position must differ from position"},
      {"move in place naming its box", move(7, 5, 1, 5, 1), "to_position must differ from position"},
      {"move with empty to_box in place", with(move(7, 5, 1, 5), "to_box", ""), "to_position must differ from position"},
      {"takeout without record", with(takeout(7, 5), "record_id", Value()), "record_id must be a positive integer"},
      {"edit with record 0", with(edit(5, vmap({{"a", 1}})), "record_id", 0), "record_id must be a positive integer"},
      {"add needs no record", add(2, vlist({3})), std::nullopt},
  });
}

// Covers the payload rules, many of which demand that a payload value agree with the same value on
// the item. Both copies are checked because an item could otherwise describe one operation and
// carry out another.
TEST(PlanGateItemCheck, Payloads) {
  // Names a target box on both the item and the payload, so changing either payload target gives a
  // mismatch rather than a missing value.
  Value good_move = move(7, 5, 1, 6, 2);
  // Where a case sets two keys, it is to reach one particular rule. "add box 0" zeroes both boxes:
  // the item check lets 0 through, the two agree, and what is left to refuse is the payload's
  // demand for a positive box. List indexes in messages count from zero, so the bad second entry
  // of [3, true] is reported as `payload.positions[1]`.
  run_cases({
      {"payload missing", with(takeout(7, 5), "payload", REMOVE), "payload must be an object"},
      {"payload list", with(takeout(7, 5), "payload", vlist({})), "payload must be an object"},
      // rollback
      {"rollback", rollback(), std::nullopt},
      {"rollback blank path", with(rollback(), "payload.backup_path", "  "), "payload.backup_path is required"},
      {"rollback path number", with(rollback(), "payload.backup_path", 3), "payload.backup_path is required"},
      {"rollback event text", with(rollback(), "payload.source_event", "x"), "payload.source_event must be an object"},
      {"rollback event map", with(rollback(), "payload.source_event", vmap({{"a", 1}})), std::nullopt},
      // add
      {"add empty positions", add(2, vlist({})), "payload.positions must be a non-empty list"},
      {"add positions text", with(add(2, vlist({3})), "payload.positions", "3"), "payload.positions must be a non-empty list"},
      {"add bool position", with(add(2, vlist({3})), "payload.positions", vlist({3, true})),
       "payload.positions[1] must be a positive integer"},
      {"add box 0", with(with(add(2, vlist({3})), "box", 0), "payload.box", 0), "payload.box must be a positive integer"},
      {"add box mismatch", with(add(2, vlist({3})), "payload.box", 3), "payload.box must match item.box"},
      {"add position outside", with(add(2, vlist({3, 4})), "position", 5),
       "item.position must be included in payload.positions"},
      {"add frozen_at stands in", with(add(2, vlist({3})), "payload.stored_at", Value()), std::nullopt},
      {"add no date", with(with(add(2, vlist({3})), "payload.stored_at", ""), "payload.frozen_at", " "),
       "payload.stored_at is required"},
      {"add fields list", with(add(2, vlist({3})), "payload.fields", vlist({})), "payload.fields must be an object"},
      {"add empty fields", with(add(2, vlist({3})), "payload.fields", Value::make_map()), std::nullopt},
      {"add built with fields that are no mapping",
       build_add_plan_item(2, vlist({3}), "2024-01-01", Value(), vlist({"cell_line", "K562"})),
       "payload.fields must be an object"},
      // edit
      {"edit", edit(5, vmap({{"a", 1}})), std::nullopt},
      {"edit record text", with(edit(5, vmap({{"a", 1}})), "payload.record_id", "5"),
       "payload.record_id must be a positive integer"},
      {"edit record mismatch", with(edit(5, vmap({{"a", 1}})), "payload.record_id", 6),
       "payload.record_id must match item.record_id"},
      {"edit no fields", edit(5, Value::make_map()), "payload.fields must be a non-empty object"},
      // takeout and move
      {"takeout position mismatch", with(takeout(7, 5), "payload.position", 6), "payload.position must match item.position"},
      {"takeout position bool", with(takeout(7, 5), "payload.position", true), "payload.position must be a positive integer"},
      {"takeout record bool", with(takeout(7, 5), "payload.record_id", true), "payload.record_id must be a positive integer"},
      {"takeout no date", with(takeout(7, 5), "payload.date_str", ""), "payload.date_str is required"},
      {"move", good_move, std::nullopt},
      {"move payload target missing", with(good_move, "payload.to_position", REMOVE),
       "payload.to_position must be a positive integer"},
      {"move payload target mismatch", with(good_move, "payload.to_position", 8),
       "payload.to_position must match item.to_position"},
      {"move payload box 0", with(good_move, "payload.to_box", 0), "payload.to_box must be a positive integer"},
      {"move payload box mismatch", with(good_move, "payload.to_box", 3), "payload.to_box must match item.to_box"},
      // The executor moves by the payload: a payload without the item's target box would move within box 1.
      {"move payload box missing", with(good_move, "payload.to_box", REMOVE), "payload.to_box must match item.to_box"},
      {"move payload box only", with(move(7, 5, 1, 6), "payload.to_box", 2), std::nullopt},
      {"move payload in place", with(with(move(7, 5, 1, 6), "payload.to_position", 5), "to_position", 5),
       "to_position must differ from position"},
  });
  // An item moving to box 2 whose payload names no box would be written as a
  // move in place inside box 1: the item check passes, the payload check refuses.
  Value in_place = with(move(7, 5, 1, 5, 2), "payload.to_box", REMOVE);
  // The two checks are called separately here, since `check` would return the same message without
  // showing which of them refused the item.
  EXPECT_EQ(validate_plan_item(in_place), std::nullopt);
  EXPECT_EQ(validate_plan_item_payload(in_place), "payload.to_box must match item.to_box");
}

// --- The batch gate ---------------------------------------------------------------------

// A preflight stand-in: records its calls and blocks the items for which `blocks` says so.
struct FakePreflight {
  // Blocks nothing unless a test replaces it. Tests choose items by record id or action, so the
  // choice doesn't depend on the order in which the gate passes them.
  std::function<bool(const Value& item)> blocks = [](const Value&) { return false; };
  // The code and message are copied into blocked reports only, and the tests expect to find them
  // unchanged in the gate's errors.
  Value code = "from_mismatch";
  Value message = "Record is not at the source position";
  // Holds one entry per call, each being the full list the gate passed. The size shows whether
  // preflight ran, and the entry shows which items were sent and in what order.
  std::vector<Value> calls;

  // The returned function keeps a pointer to this object, so the object must stay alive and in
  // place while the gate may call it. Because `blocks` is read at call time, changing it after
  // `fn()` still has an effect.
  PlanPreflightFn fn() {
    return [this](const fs::path&, const Value& items, const GuiToolBridge*) {
      calls.push_back(items);
      Value reports = Value::make_list();
      for (std::size_t i = 0; i < items.size(); ++i) {
        bool blocked = blocks(items.at(i));
        // `item_index` counts within the list handed to preflight, not within the batch the caller
        // gave. The two differ as soon as a schema error has removed an earlier item.
        Value r = vmap({{"item", items.at(i)}, {"item_index", static_cast<std::int64_t>(i)}, {"ok", !blocked},
                        {"blocked", blocked}});
        if (blocked) {
          r.set("error_code", code);
          r.set("message", message);
        }
        reports.push_back(std::move(r));
      }
      // The report's own `ok` stays true even when items are blocked, so in these tests a refusal
      // has to come from the `blocked` flags of the single items.
      return vmap({{"ok", true}, {"items", reports}});
    };
  }
};

class PlanGateTest : public ::testing::Test {
 protected:
  // The file has to exist because the gate skips preflight for a missing path. `yaml_` is built
  // from `dir_`, and members are initialised in the order of their declaration, so `dir_` must
  // stay declared first.
  PlanGateTest() : yaml_(dir_ / "inventory.yaml") { test::write_file(yaml_, "meta: {}\ninventory: []\n"); }
  test::TempDir dir_;
  fs::path yaml_;
};

// Without blocked items the two lists agree: `valid_items` holds what passed the schema checks,
// and `accepted_items` what also passed preflight. The items come back in their original order.
TEST_F(PlanGateTest, BatchOfValidItemsIsAccepted) {
  FakePreflight pre;
  Value items = vlist({takeout(7, 5), add(2, vlist({3}))});
  Value r = validate_plan_batch(items, yaml_, nullptr, true, pre.fn());
  EXPECT_EQ(r["ok"], Value(true));
  EXPECT_EQ(r["blocked"], Value(false));
  EXPECT_EQ(r["accepted_items"], items);
  EXPECT_EQ(r["valid_items"], items);
  EXPECT_TRUE(r["preflight_report"].is_map());
  EXPECT_EQ(r["stats"], vmap({{"total", 2}, {"valid", 2}, {"accepted", 2}, {"blocked", 0}}));
  ASSERT_EQ(pre.calls.size(), 1u);
}

// Items written by hand (a plan file, the local API) may spell an action in
// capitals; the executor's phases match one form, so the gate hands that form on.
TEST_F(PlanGateTest, AcceptedItemsCarryTheActionInItsOneForm) {
  FakePreflight pre;
  // Only the item's `action` is respelled. The payload keeps its own action text, so the accepted
  // item can be compared with a freshly built `move`.
  Value shouting_move = move(7, 5, 1, 6);
  shouting_move.set("action", "Move");
  Value shouting_add = add(2, vlist({3}));
  shouting_add.set("action", "ADD");
  Value r = validate_plan_batch(vlist({shouting_move, shouting_add}), yaml_, nullptr, true, pre.fn());
  ASSERT_EQ(r["ok"], Value(true)) << r.debug_string();
  EXPECT_EQ(r["accepted_items"], vlist({move(7, 5, 1, 6), add(2, vlist({3}))}));
  ASSERT_EQ(pre.calls.size(), 1u);

  // Staged in another spelling, the same operation is the same key: replaced, not added twice.
  Value staged_takeout = takeout(8, 6);
  staged_takeout.set("action", "TAKEOUT");
  // The staged item is in capitals and the incoming one is not. The incoming item counts as a
  // no-op, so the staged side must be brought to the same form before the two are compared.
  Value stage = validate_stage_request(vlist({staged_takeout}), vlist({takeout(8, 6)}), yaml_, nullptr, true, pre.fn());
  EXPECT_EQ(stage["ok"], Value(true));
  EXPECT_EQ(stage["noop_items"], vlist({takeout(8, 6)}));
}

TEST_F(PlanGateTest, SchemaErrorsComeFirstAndOnlyValidItemsArePreflighted) {
  FakePreflight pre;
  // Blocks record 8, the middle item of the batch. With the first item failing the schema, the
  // batch then holds one item of each outcome: schema error, preflight error, accepted.
  pre.blocks = [](const Value& item) { return item["record_id"] == Value(8); };
  Value bad = with(takeout(7, 5), "payload.position", 6);
  Value items = vlist({bad, takeout(8, 6), takeout(9, 7)});
  Value r = validate_plan_batch(items, yaml_, nullptr, true, pre.fn());
  ASSERT_EQ(pre.calls.size(), 1u);
  // The invalid item is left out, so record 8 is index 0 for preflight but index 1 in the batch.
  // Looking up the report's index in the original batch would blame the wrong item.
  EXPECT_EQ(pre.calls[0], vlist({items.at(1), items.at(2)}));
  EXPECT_EQ(r["ok"], Value(false));
  // Schema errors precede preflight errors, and `kind` tells the two apart. Each error carries the
  // whole item, so a caller can point to it without an index.
  EXPECT_EQ(r["errors"], vlist({vmap({{"kind", "schema"},
                                      {"item", bad},
                                      {"error_code", "plan_validation_failed"},
                                      {"message", "payload.position must match item.position"}}),
                                vmap({{"kind", "preflight"},
                                      {"item", items.at(1)},
                                      {"error_code", "from_mismatch"},
                                      {"message", "Record is not at the source position"}})}));
  // Entries here are flat summaries in the same order as `errors`. The target keys are present and
  // null for a takeout, so readers find the same keys whatever the action.
  EXPECT_EQ(r["blocked_items"].at(1), vmap({{"action", "takeout"},
                                            {"record_id", 8},
                                            {"box", 1},
                                            {"position", 6},
                                            {"to_position", Value()},
                                            {"to_box", Value()},
                                            {"error_code", "from_mismatch"},
                                            {"message", "Record is not at the source position"}}));
  EXPECT_EQ(r["valid_items"], vlist({items.at(1), items.at(2)}));
  EXPECT_EQ(r["accepted_items"], vlist({items.at(2)}));
  // `blocked` counts both kinds of refusal: of 3 items, 2 pass the schema and 1 of those passes
  // preflight, which leaves 1 accepted and 2 blocked.
  EXPECT_EQ(r["stats"], vmap({{"total", 3}, {"valid", 2}, {"accepted", 1}, {"blocked", 2}}));
}

TEST_F(PlanGateTest, AcceptedItemsAreMatchedByIndexNotByEquality) {
  // Two equal items, only the second blocked: the first stays accepted.
  PlanPreflightFn fn = [](const fs::path&, const Value& items, const GuiToolBridge*) {
    // These reports give no code or message, which also exercises the gate's fallback texts
    // checked below.
    return vmap({{"items", vlist({vmap({{"item", items.at(0)}, {"item_index", 0}, {"blocked", false}}),
                                  vmap({{"item", items.at(1)}, {"item_index", 1}, {"blocked", true}})})}});
  };
  // Since the items are equal, a search by value couldn't tell the blocked one from the other and
  // would drop both or neither.
  Value items = vlist({takeout(7, 5), takeout(7, 5)});
  Value r = validate_plan_batch(items, yaml_, nullptr, true, fn);
  EXPECT_EQ(r["accepted_items"].size(), 1u);
  EXPECT_EQ(r["errors"].size(), 1u);
  // Codes and messages fall back when the report gives none.
  EXPECT_EQ(r["errors"].at(0)["error_code"], Value("plan_preflight_failed"));
  EXPECT_EQ(r["errors"].at(0)["message"], Value("Preflight validation failed"));
}

// The rule is applied to the items that passed the schema checks. If a rollback is among several
// of them, each gets the error and `valid_items` ends up empty.
TEST_F(PlanGateTest, RollbackMustStandAlone) {
  Value r = validate_plan_batch(vlist({rollback(), takeout(7, 5)}), yaml_);
  EXPECT_EQ(r["blocked"], Value(true));
  ASSERT_EQ(r["errors"].size(), 2u);
  for (const Value& e : r["errors"].as_list()) {
    EXPECT_EQ(e["message"], Value("Rollback must be the only item in a plan (clear other operations first)."));
    EXPECT_EQ(e["error_code"], Value("plan_validation_failed"));
  }
  EXPECT_EQ(r["valid_items"], Value::make_list());
  // A rollback next to an invalid item is alone among the valid ones.
  Value alone = validate_plan_batch(vlist({rollback(), with(takeout(7, 5), "box", "x")}), yaml_);
  // The takeout with box "x" fails first, which leaves the rollback as the single valid item. The
  // one error is therefore the takeout's, and the rollback is accepted.
  EXPECT_EQ(alone["errors"].size(), 1u);
  EXPECT_EQ(alone["accepted_items"], vlist({rollback()}));
}

// Each row takes away one condition that preflight needs: a function, a path to an existing
// regular file, or the switch. The gate then accepts on the schema checks alone.
TEST_F(PlanGateTest, PreflightRunsOnlyWithAFunctionAndAnExistingFile) {
  struct Case {
    const char* name;
    fs::path path;
    bool run_preflight;
    bool with_fn;
  };
  const std::vector<Case> cases = {
      {"no function", yaml_, true, false},
      {"missing file", dir_ / "missing.yaml", true, true},
      {"a directory", dir_.path(), true, true},
      {"empty path", fs::path(), true, true},
      {"switched off", yaml_, false, true},
  };
  for (const auto& c : cases) {
    FakePreflight pre;
    // Blocks everything, so if preflight ran by mistake, `ok` would turn false as well as `calls`
    // being filled.
    pre.blocks = [](const Value&) { return true; };
    Value r = validate_plan_batch(vlist({takeout(7, 5)}), c.path, nullptr, c.run_preflight,
                                  c.with_fn ? pre.fn() : PlanPreflightFn());
    EXPECT_TRUE(pre.calls.empty()) << c.name;
    // A null report means that preflight didn't run. A preflight that threw leaves a map instead,
    // so a caller can tell the two apart.
    EXPECT_TRUE(r["preflight_report"].is_null()) << c.name;
    EXPECT_EQ(r["ok"], Value(true)) << c.name;
  }
}

TEST_F(PlanGateTest, PreflightExceptionBecomesOneError) {
  // The return type has to be spelled out: the body only throws, so it would be deduced as void
  // and the lambda wouldn't fit `PlanPreflightFn`.
  PlanPreflightFn fn = [](const fs::path&, const Value&, const GuiToolBridge*) -> Value {
    throw std::runtime_error("disk on fire");
  };
  Value items = vlist({takeout(7, 5), takeout(8, 6)});
  Value r = validate_plan_batch(items, yaml_, nullptr, true, fn);
  // The exception doesn't leave the gate. It becomes a single error attached to the first item,
  // with the exception's text after a fixed prefix.
  EXPECT_EQ(r["errors"], vlist({vmap({{"kind", "preflight"},
                                      {"item", items.at(0)},
                                      {"error_code", "plan_preflight_failed"},
                                      {"message", "Preflight exception: disk on fire"}})}));
  // The gate builds a report of its own in place of the one it never received. Its item list is
  // empty, but its stats count both items as blocked.
  EXPECT_EQ(r["preflight_report"], vmap({{"ok", false},
                                         {"blocked", true},
                                         {"items", Value::make_list()},
                                         {"stats", vmap({{"total", 2}, {"ok", 0}, {"blocked", 2}})},
                                         {"summary", "Preflight exception: disk on fire"}}));
  EXPECT_EQ(r["accepted_items"], vlist({items.at(1)}));
}

// --- The stage gate ---------------------------------------------------------------------

TEST_F(PlanGateTest, StagedAddCollisionIsRefusedBeforeAnyPreflight) {
  FakePreflight pre;
  // The staged add claims positions 3 and 4 of box 2, and the incoming add wants 3, so one shared
  // position is enough for a conflict.
  Value existing = vlist({add(2, vlist({3, 4})), takeout(7, 5)});
  Value r = validate_stage_request(existing, vlist({add(2, vlist({3})), takeout(8, 6)}), yaml_, nullptr, true, pre.fn());
  EXPECT_TRUE(pre.calls.empty());
  EXPECT_EQ(r["blocked"], Value(true));
  ASSERT_EQ(r["errors"].size(), 1u);
  // The kind is "preflight" although the preflight function wasn't called, so code that reads the
  // kind can't conclude from it that a report exists.
  EXPECT_EQ(r["errors"].at(0)["kind"], Value("preflight"));
  EXPECT_EQ(r["errors"].at(0)["error_code"], Value("position_conflict"));
  EXPECT_EQ(r["errors"].at(0)["message"], Value("Position 3 in box 2 is already claimed by a staged add operation"));
  // The incoming takeout of record 8 has no conflict of its own, yet it isn't accepted either: a
  // collision refuses the whole request.
  EXPECT_EQ(r["accepted_items"], Value::make_list());
  EXPECT_EQ(r["noop_items"], Value::make_list());
  EXPECT_TRUE(r["preflight_report"].is_null());
  // With nothing taken in, `future_total` stays at the 2 staged items, while `total` adds staged
  // and incoming to 4. `blocked` counts the one colliding add, not the takeout refused along with
  // it.
  EXPECT_EQ(r["stats"], vmap({{"existing", 2},
                              {"incoming", 2},
                              {"future_total", 2},
                              {"total", 4},
                              {"accepted", 0},
                              {"noop", 0},
                              {"blocked", 1}}));
}

TEST_F(PlanGateTest, RollbackWhileTakeoutsAreStagedReportsOnlyItsOwnError) {
  Value existing = vlist({takeout(7, 5), takeout(8, 6)});
  // The future plan would hold three items, and the rule on rollbacks faults all three. The two
  // errors on staged takeouts are dropped, so the user is told about the item just added.
  Value r = validate_stage_request(existing, vlist({rollback()}), yaml_);
  EXPECT_EQ(r["blocked"], Value(true));
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"].at(0)["item"], rollback());
  EXPECT_EQ(r["errors"].at(0)["message"], Value("Rollback must be the only item in a plan (clear other operations first)."));
  EXPECT_EQ(r["blocked_items"].size(), 1u);
  EXPECT_EQ(r["accepted_items"], Value::make_list());

  // The same rollback is accepted when nothing is staged, so the refusal above came from its
  // company and not from its shape.
  Value alone = validate_stage_request(Value::make_list(), vlist({rollback()}), yaml_);
  EXPECT_EQ(alone["ok"], Value(true));
  EXPECT_EQ(alone["accepted_items"], vlist({rollback()}));
}

// An incoming item equal to a staged one changes nothing. It is listed in `noop_items` rather than
// `accepted_items`, and the request still succeeds.
TEST_F(PlanGateTest, RestagingAnIdenticalItemIsANoop) {
  FakePreflight pre;
  Value staged = vlist({takeout(7, 5), takeout(8, 6)});
  Value r = validate_stage_request(staged, vlist({takeout(8, 6)}), yaml_, nullptr, true, pre.fn());
  EXPECT_EQ(r["ok"], Value(true));
  EXPECT_EQ(r["accepted_items"], Value::make_list());
  EXPECT_EQ(r["noop_items"], vlist({takeout(8, 6)}));
  // `total` is 2 staged plus 1 incoming, but the plan itself stays at 2, because the incoming item
  // falls on a staged one.
  EXPECT_EQ(r["stats"], vmap({{"existing", 2},
                              {"incoming", 1},
                              {"future_total", 2},
                              {"total", 3},
                              {"accepted", 0},
                              {"noop", 1},
                              {"blocked", 0}}));
}

TEST_F(PlanGateTest, SecondEditIsAcceptedMergedAndTheFuturePlanIsPreflighted) {
  FakePreflight pre;
  Value staged = vlist({edit(5, vmap({{"a", 1}})), takeout(7, 5)});
  Value r = validate_stage_request(staged, vlist({edit(5, vmap({{"b", 2}})), takeout(9, 9)}), yaml_, nullptr, true,
                                   pre.fn());
  EXPECT_EQ(r["ok"], Value(true));
  ASSERT_EQ(r["accepted_items"].size(), 2u);
  // The accepted item is the merged edit, not the incoming one. A caller that stored the incoming
  // edit instead would lose field `a`.
  EXPECT_EQ(r["accepted_items"].at(0)["payload"]["fields"], vmap({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(r["accepted_items"].at(1), takeout(9, 9));
  // The preflight sees the plan as it will be: merged edit in its place, then the staged takeout, then the new one.
  ASSERT_EQ(pre.calls.size(), 1u);
  EXPECT_EQ(pre.calls[0], vlist({r["accepted_items"].at(0), takeout(7, 5), takeout(9, 9)}));
  // Two staged and two incoming items make three, because both edits of record 5 share one place.
  EXPECT_EQ(r["stats"]["future_total"], Value(3));
}

TEST_F(PlanGateTest, ReplacedTakeoutIsAcceptedInItsPlace) {
  Value staged = vlist({takeout(7, 5), takeout(8, 6)});
  // Only the payload's date differs, and the key ignores it. The item therefore replaces the
  // staged one, but isn't a no-op, since the contents are not equal.
  Value newer = with(takeout(7, 5), "payload.date_str", "2024-09-09");
  Value r = validate_stage_request(staged, vlist({newer}), yaml_);
  EXPECT_EQ(r["accepted_items"], vlist({newer}));
  EXPECT_EQ(r["stats"]["future_total"], Value(2));
}

TEST_F(PlanGateTest, BlockedStagedItemAloneIsReportedThroughTheFallback) {
  FakePreflight pre;
  // Blocks the staged takeout and lets the incoming one pass, so no error belongs to an incoming
  // item.
  pre.blocks = [](const Value& item) { return item["record_id"] == Value(7); };
  Value r = validate_stage_request(vlist({takeout(7, 5)}), vlist({takeout(8, 6)}), yaml_, nullptr, true, pre.fn());
  EXPECT_EQ(r["blocked"], Value(true));
  ASSERT_EQ(r["errors"].size(), 1u);
  // With no incoming error to show, the staged item's error is reported instead. Otherwise the
  // request would be refused without a reason.
  EXPECT_EQ(r["errors"].at(0)["item"], takeout(7, 5));
  EXPECT_EQ(r["accepted_items"], Value::make_list());
  EXPECT_TRUE(r["preflight_report"].is_map());
  EXPECT_EQ(r["stats"]["accepted"], Value(0));
}

TEST_F(PlanGateTest, ErrorsOfAMergedEditAreReportedByItsKey) {
  // The merged edit is not the incoming item itself, so its error is found by key,
  // and the blocked staged takeout is left out.
  FakePreflight pre;
  // Blocks both items of the future plan. Of the two errors, the one on the edit is kept because
  // its key is that of the incoming edit.
  pre.blocks = [](const Value& item) { return item["action"] == Value("edit") || item["record_id"] == Value(7); };
  Value staged = vlist({takeout(7, 5), edit(5, vmap({{"a", 1}}))});
  Value r = validate_stage_request(staged, vlist({edit(5, vmap({{"b", 2}}))}), yaml_, nullptr, true, pre.fn());
  EXPECT_EQ(r["blocked"], Value(true));
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"].at(0)["item"]["action"], Value("edit"));
  // The reported item holds both fields, so the error describes the edit as it would have been
  // staged, not as it came in.
  EXPECT_EQ(r["errors"].at(0)["item"]["payload"]["fields"], vmap({{"a", 1}, {"b", 2}}));
}

TEST_F(PlanGateTest, IncomingSchemaErrorIsReportedWithoutStagedOnes) {
  FakePreflight pre;
  // Would block the staged takeout if it were preflighted, so a single error in the result shows
  // that nothing about record 7 was passed on.
  pre.blocks = [](const Value& item) { return item["record_id"] == Value(7); };
  Value bad = with(takeout(8, 6), "payload.date_str", "");
  Value r = validate_stage_request(vlist({takeout(7, 5)}), vlist({bad}), yaml_, nullptr, true, pre.fn());
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"].at(0)["message"], Value("payload.date_str is required"));
  EXPECT_EQ(r["errors"].at(0)["kind"], Value("schema"));
}

}  // namespace
}  // namespace tundrel
