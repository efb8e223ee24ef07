/*
 * Pins down the shape of plan items and the helpers that work on them. Builders turn loose input,
 * such as numbers given as text, into maps that the tests compare whole, so an extra or missing
 * key fails as surely as a wrong value. Further tests cover how actions and batch entries are
 * normalised, how two items with one key merge, and how a validation state is stored on an item
 * and read back. The last group checks the one-line description shown for an item, with its
 * position labels and replaceable message templates.
 */
#include "lib/plan/plan_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tundrel {
namespace {

// With 9 columns, positions 1 to 9 are A1 to A9 and position 10 starts the next row as B1. The
// description tests depend on this.
Value alnum_9x9() { return vmap({{"rows", 9}, {"cols", 9}, {"indexing", "alphanumeric"}}); }

// --- Builders -----------------------------------------------------------------------

TEST(PlanItemBuilders, AddItemHasTheStagedShape) {
  // Box and positions are partly given as text to show that they are converted. The item's own
  // `position` is the first entry of the list, here 3.
  Value item = build_add_plan_item(Value("2"), vlist({"3", 4}), "2024-01-01", Value(), vmap({{"cell_line", "K562"}}));
  Value expected = vmap({{"action", "add"},
                         {"box", 2},
                         {"position", 3},
                         {"record_id", Value()},
                         {"source", "human"},
                         {"payload", vmap({{"box", 2},
                                           {"positions", vlist({3, 4})},
                                           {"stored_at", "2024-01-01"},
                                           {"frozen_at", "2024-01-01"},
                                           {"fields", vmap({{"cell_line", "K562"}})}})}});
  EXPECT_EQ(item, expected) << item.debug_string();
}

TEST(PlanItemBuilders, AddItemEffectiveStoredDate) {
  // A filled stored date wins over the frozen date, and a null or empty one gives way to it. Both
  // payload keys receive the winner, so old and new readers see the same date.
  struct Case {
    Value frozen_at, stored_at;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"2024-01-01", "2024-02-02", "2024-02-02"},
      {"2024-01-01", Value(), "2024-01-01"},
      {"2024-01-01", "", "2024-01-01"},
      {Value(), "2024-02-02", "2024-02-02"},
  };
  for (const auto& c : cases) {
    Value item = build_add_plan_item(1, vlist({1}), c.frozen_at, c.stored_at);
    EXPECT_EQ(item["payload"]["stored_at"], c.expected) << c.stored_at.debug_string();
    EXPECT_EQ(item["payload"]["frozen_at"], c.expected) << c.stored_at.debug_string();
  }
}

TEST(PlanItemBuilders, AddItemWithoutPositionsStandsAtOne) {
  // Position 1 only fills the item's key. The positions list stays empty and is not given a 1, so
  // the gate can still refuse an add that names no position.
  Value item = build_add_plan_item(1, Value(), "2024-01-01");
  EXPECT_EQ(item["position"], Value(1));
  EXPECT_EQ(item["payload"]["positions"], Value::make_list());
  EXPECT_EQ(item["payload"]["fields"], Value::make_map());
}

TEST(PlanItemBuilders, UnconvertibleNumbersAreKeptForTheGateToName) {
  // Input that can't become a number is kept as it is, neither dropped nor set to zero. The bool
  // true isn't turned into 1 either, so the gate's message can refer to the value that was given.
  Value item = build_add_plan_item("two", vlist({"x", true}), "2024-01-01");
  EXPECT_EQ(item["box"], Value("two"));
  EXPECT_EQ(item["payload"]["positions"], vlist({"x", true}));
  Value rec = build_record_plan_item("takeout", "abc", 5, 1, "2024-01-01");
  EXPECT_EQ(rec["record_id"], Value("abc"));
  // Fields that are not a mapping are not silently dropped into an empty add or edit.
  Value add = build_add_plan_item(1, vlist({1}), "2024-01-01", Value(), vlist({"cell_line", "K562"}));
  EXPECT_EQ(add["payload"]["fields"], vlist({"cell_line", "K562"}));
  Value edit = build_edit_plan_item(5, "note=x");
  EXPECT_EQ(edit["payload"]["fields"], Value("note=x"));
}

TEST(PlanItemBuilders, RecordItemAction) {
  // The action is settled in two steps: a target position makes it a move even if the text says
  // takeout, and without one an empty or null action counts as a takeout. Unknown text such as
  // "thaw" passes through for the gate to reject.
  struct Case {
    Value action;
    Value to_position;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"取出", Value(), "takeout"},
      {"takeout", Value(), "takeout"},
      {"Takeout", Value(), "takeout"},
      {"take out", Value(), "takeout"},
      {"", Value(), "takeout"},
      {Value(), Value(), "takeout"},
      {"移动", 6, "move"},
      {"整理", 6, "move"},
      {"takeout", 6, "move"},  // a target position makes it a move
      {"MOVE", 6, "move"},
      {"thaw", Value(), "thaw"},
  };
  for (const auto& c : cases) {
    Value item = build_record_plan_item(c.action, 7, 5, 1, "2024-01-01", c.to_position);
    EXPECT_EQ(item["action"], Value(c.expected)) << c.action.debug_string();
    // The payload keeps the action text as the producer gave it.
    EXPECT_EQ(item["payload"]["action"], c.action) << c.action.debug_string();
  }
}

TEST(PlanItemBuilders, RecordItemCarriesTargetsOnItemAndPayload) {
  // The last argument is the action text for the payload. It stays "整理" while the item's action is
  // "move", so the producer's wording survives beside the normalised form.
  Value item = build_record_plan_item("move", "12", "5", 1, "2024-03-01", "7", 2, "ai", "整理");
  Value expected = vmap({{"action", "move"},
                         {"box", 1},
                         {"position", 5},
                         {"record_id", 12},
                         {"source", "ai"},
                         {"to_position", 7},
                         {"to_box", 2},
                         {"payload", vmap({{"record_id", 12},
                                           {"position", 5},
                                           {"date_str", "2024-03-01"},
                                           {"action", "整理"},
                                           {"to_position", 7},
                                           {"to_box", 2}})}});
  EXPECT_EQ(item, expected) << item.debug_string();

  Value takeout = build_record_plan_item("takeout", 3, 4, 1, "2024-03-01");
  // For a takeout the target keys are absent, not null. Maps are compared key by key, so adding
  // null targets would make otherwise equal items differ.
  EXPECT_FALSE(takeout.contains("to_position"));
  EXPECT_FALSE(takeout.contains("to_box"));
  EXPECT_FALSE(takeout["payload"].contains("to_position"));
}

TEST(PlanItemBuilders, EditItemDefaults) {
  struct Case {
    // Zero is treated differently for the two values: box 0 is kept and is also the default, while
    // position 0 becomes 1, because positions count from 1.
    Value box, position;
    Value expected_box, expected_position;
  };
  const std::vector<Case> cases = {
      {0, 1, 0, 1},
      {Value(), Value(), 0, 1},
      {3, 0, 3, 1},
      {"3", "12", 3, 12},
      {3, "0", 3, 1},  // converted first: the text "0" is position 0 too
  };
  Value fields = vmap({{"note", "x"}});
  for (const auto& c : cases) {
    Value item = build_edit_plan_item(5, fields, c.box, c.position);
    EXPECT_EQ(item["box"], c.expected_box) << c.box.debug_string();
    EXPECT_EQ(item["position"], c.expected_position) << c.position.debug_string();
    EXPECT_EQ(item["action"], Value("edit"));
    // Box and position stand on the item alone. The payload carries just the record and its
    // fields, so an edit can't move a record by accident.
    EXPECT_EQ(item["payload"], vmap({{"record_id", 5}, {"fields", fields}}));
  }
}

TEST(PlanItemBuilders, RollbackItemKeepsOnlyFilledEventKeys) {
  // Event keys with an empty or null value are left out, so of the three given only the timestamp
  // remains. Box 0 and position 1 are fixed values, as a rollback concerns no single place.
  Value item = build_rollback_plan_item("/data/backups/inventory.2024.bak", "ai",
                                        vmap({{"timestamp", "2024-01-01T10:00:00"}, {"action", ""}, {"trace_id", Value()}}));
  EXPECT_EQ(item, vmap({{"action", "rollback"},
                        {"box", 0},
                        {"position", 1},
                        {"record_id", Value()},
                        {"source", "ai"},
                        {"payload", vmap({{"backup_path", "/data/backups/inventory.2024.bak"},
                                          {"source_event", vmap({{"timestamp", "2024-01-01T10:00:00"}})}})}}))
      << item.debug_string();
  Value bare = build_rollback_plan_item("/b.bak", "human", vmap({{"action", ""}}));
  // When no event key is filled, the whole `source_event` is left out instead of being stored as
  // an empty map.
  EXPECT_FALSE(bare["payload"].contains("source_event"));
}

TEST(PlanItemBuilders, NormalizePlanAction) {
  // Surrounding spaces and letter case are ignored, and the aliases in Chinese and the "_entry"
  // names map to one form. Null gives an empty string, and an unknown word is returned rather than
  // refused.
  const std::vector<std::pair<Value, std::string>> cases = {
      {"takeout", "takeout"}, {" TakeOut ", "takeout"}, {"取出", "takeout"},     {"move", "move"},
      {"移动", "move"},       {"整理", "move"},         {"Take Out", "takeout"}, {"ADD_ENTRY", "add"},
      {"add", "add"},         {"Edit_Entry", "edit"},   {" Rollback ", "rollback"}, {"", ""},
      {Value(), ""},          {"thaw", "thaw"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_plan_action(in), out) << in.debug_string();
}

TEST(PlanItemBuilders, ResolveRecordBox) {
  // The record's box wins if it can be read as an integer, then the fallback, then 0. A bool
  // doesn't count as a number, so a box of true gives way to the fallback 5.
  struct Case {
    Value record, fallback;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {vmap({{"box", 3}}), 9, 3},
      {vmap({{"box", "4"}}), Value(), 4},
      {vmap({{"box", Value()}}), 9, 9},
      {vmap({{"box", "x"}}), "2", 2},
      {vmap({}), Value(), 0},
      {Value(), Value(), 0},
      {vmap({{"box", true}}), 5, 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_record_box(c.record, c.fallback), c.expected) << c.record.debug_string();
}

TEST(PlanItemBuilders, IterBatchEntries) {
  // List entries are read by length: record and position, then an optional target position, then
  // an optional target box. Maps may use `id` for `record_id` and `from_position` for `position`.
  Value entries = vlist({
      vlist({1, 5}),
      vlist({2, 6, 7}),
      vlist({3, 8, 9, 4}),
      vlist({4}),           // too short
      "5:3",                // not an entry
      vmap({{"record_id", 6}, {"position", 10}, {"to_position", 11}}),
      vmap({{"id", 7}, {"from_position", 12}, {"to_position", ""}, {"to_box", 3}}),
      vmap({}),
  });
  // The second argument fills in for entries that name no target box. [1, 5] gets box 2, while [3,
  // 8, 9, 4] keeps its own 4.
  std::vector<BatchEntry> got = iter_batch_entries(entries, 2);
  struct Expected {
    Value record_id, position, to_position, to_box;
  };
  // Eight entries give six results: the list with one value and the plain text are skipped. The
  // empty map is kept with record 0 and position 0, values that the gate's checks refuse.
  const std::vector<Expected> expected = {
      {1, 5, Value(), 2}, {2, 6, 7, 2}, {3, 8, 9, 4}, {6, 10, 11, 2}, {7, 12, Value(), 3}, {0, 0, Value(), 2},
  };
  // Must be an ASSERT, because the loop indexes `expected` by the size of `got` and would read
  // past its end if there were too many results.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].record_id, expected[i].record_id) << i;
    EXPECT_EQ(got[i].position, expected[i].position) << i;
    EXPECT_EQ(got[i].to_position, expected[i].to_position) << i;
    EXPECT_EQ(got[i].to_box, expected[i].to_box) << i;
  }
  EXPECT_TRUE(iter_batch_entries(Value()).empty());
  // Without a default box the target box stays null instead of becoming 0, so "not named" remains
  // distinct from a number.
  EXPECT_TRUE(iter_batch_entries(vlist({vlist({1, 5})}))[0].to_box.is_null());
}

// --- Keys and merging -----------------------------------------------------------------

TEST(PlanItemMerge, SecondEditKeepsTheFieldsOfTheFirst) {
  // Field `b` is in both edits and takes the later value, while `a` and `c` come from one edit
  // each. Everything outside the fields that differs, such as the source, follows the second edit.
  Value first = build_edit_plan_item(5, vmap({{"a", 1}, {"b", "old"}}), 1, 2);
  Value second = build_edit_plan_item(5, vmap({{"b", "new"}, {"c", 3}}), 1, 2, "ai");
  Value merged = merge_same_key_item(first, second);
  EXPECT_EQ(merged["payload"]["fields"], vmap({{"a", 1}, {"b", "new"}, {"c", 3}}));
  EXPECT_EQ(merged["source"], Value("ai"));
  EXPECT_EQ(merged["payload"]["record_id"], Value(5));
}

TEST(PlanItemMerge, OtherPairsAreLastWriteWins) {
  // The takeouts differ only in date. Nothing is combined for them, and the second item is
  // returned whole.
  Value first = build_record_plan_item("takeout", 7, 5, 1, "2024-01-01");
  Value second = build_record_plan_item("takeout", 7, 5, 1, "2024-02-02");
  EXPECT_EQ(merge_same_key_item(first, second), second);
  // Edits of different records do not merge either.
  Value e1 = build_edit_plan_item(5, vmap({{"a", 1}}));
  // The edits share box and position but not the record, so merging must look at the record as
  // well. Otherwise one record would receive the other's fields.
  Value e2 = build_edit_plan_item(6, vmap({{"b", 2}}));
  EXPECT_EQ(merge_same_key_item(e1, e2), e2);
}

TEST(PlanItemMerge, ItemKeyComparesExactValues) {
  Value a = build_record_plan_item("takeout", 7, 5, 1, "2024-01-01");
  Value b = a;
  // The text "5" and the number 5 give different keys, so items must have their numbers converted
  // before keys are compared. The builders do this.
  b.set("position", "5");
  EXPECT_FALSE(item_key(a) == item_key(b));
  b.set("position", 5);
  // The source isn't part of the key: the same operation proposed by "ai" and by "human" falls on
  // the same place.
  b.set("source", "ai");
  EXPECT_TRUE(item_key(a) == item_key(b));
}

// --- Validation state -----------------------------------------------------------------

TEST(PlanValidationState, BuildTrimsAndDropsEmptyValues) {
  // The arguments are status, error code, message and trace id. All are trimmed, but only the
  // status is put in lower case, so the message keeps its capital B.
  EXPECT_EQ(build_validation_state(" Invalid ", " bad_box ", " Box 9 is out of range ", " t-1 "),
            vmap({{"status", "invalid"}, {"error_code", "bad_box"}, {"message", "Box 9 is out of range"}, {"trace_id", "t-1"}}));
  EXPECT_EQ(build_validation_state("pending", "", Value(), "  "), vmap({{"status", "pending"}}));
  EXPECT_EQ(build_validation_state(Value()), Value::make_map());
}

TEST(PlanValidationState, ReadsTheLegacyKeysWhenTheMappingIsAbsent) {
  // The older form spreads the state over separate keys of the item. Reading gathers them into the
  // same map, with the same trimming, that the newer `validation` key holds.
  Value item = build_edit_plan_item(5, vmap({{"a", 1}}));
  item.set("_validation_status", "Invalid");
  item.set("_validation_message", " no such record ");
  EXPECT_EQ(validation_state(item), vmap({{"status", "invalid"}, {"message", "no such record"}}));
  EXPECT_EQ(validation_status(item), "invalid");

  // The mapping wins over the legacy keys.
  item.set("validation", vmap({{"status", "VALID"}}));
  EXPECT_EQ(validation_status(item), "valid");
}

TEST(PlanValidationState, ApplyingRemovesLegacyKeysAndEmptyStates) {
  Value item = build_edit_plan_item(5, vmap({{"a", 1}}));
  item.set("_validation_status", "Invalid");
  item.set("_validation_trace_id", "t-0");
  // The new state replaces the old one as a whole. The legacy trace id "t-0" is removed and not
  // carried over, which leaves "t-1" as the single trace id on the item.
  apply_validation_state(item, PLAN_VALIDATION_STATUS_PENDING, Value(), Value(), "t-1");
  EXPECT_FALSE(item.contains("_validation_status"));
  EXPECT_FALSE(item.contains("_validation_trace_id"));
  EXPECT_EQ(item["validation"], vmap({{"status", "pending"}, {"trace_id", "t-1"}}));

  // An empty state removes the key altogether, so an item that was never checked and one whose
  // state was cleared look alike.
  apply_validation_state(item, build_validation_state(Value()));
  EXPECT_FALSE(item.contains(PLAN_VALIDATION_KEY));
  EXPECT_EQ(validation_status(item), "");

  // Re-applying the item's own state (normalising it) while legacy keys stand before it.
  Value own = vmap({{"action", "edit"}, {"_validation_status", "pending"}, {"validation", vmap({{"status", " Valid "}})}});
  // The argument is part of the item being changed. The result must not suffer from the legacy key
  // before it being erased, so the state has to be read before the item is altered.
  apply_validation_state(own, own["validation"]);
  EXPECT_EQ(own, vmap({{"action", "edit"}, {"validation", vmap({{"status", "valid"}})}})) << own.debug_string();

  Value original = build_edit_plan_item(5, vmap({{"a", 1}}));
  // Unlike `apply_validation_state`, this returns a changed copy, and the original must stay
  // without the key.
  Value copy = with_validation_state(original, vmap({{"status", "valid"}}));
  EXPECT_EQ(validation_status(copy), "valid");
  EXPECT_FALSE(original.contains(PLAN_VALIDATION_KEY));
}

// --- Description ------------------------------------------------------------------------

TEST(PlanItemDesc, Lines) {
  // An empty layout shows positions as plain numbers, whereas the alphanumeric one turns 5 into
  // A5.
  struct Case {
    const char* name;
    Value item;
    Value layout;
    std::string expected;
  };
  Value move_other_box = build_record_plan_item("move", 12, 5, 1, "2024-01-01", 7, 2);
  // The target box equals the source box, so the description leaves it out and shows only the new
  // position.
  Value move_same_box = build_record_plan_item("move", 12, 5, 1, "2024-01-01", 7, 1);
  Value takeout = build_record_plan_item("takeout", 12, 5, 1, "2024-01-01");
  Value no_id = takeout;
  no_id.set("record_id", Value());
  Value labelled = no_id;
  labelled.set("label", "K562-3");
  Value no_box = takeout;
  no_box.erase("box");
  Value add_item = build_add_plan_item(1, vlist({1, 2}), "2024-01-01");
  Value add_own_positions = add_item;
  // Positions on the item itself win over those in the payload: the line shows B1 for position 10
  // instead of A1 and A2.
  add_own_positions.set("positions", vlist({10}));
  // Without positions the line shows a question mark, although the item's own position is 1. That
  // filler must not be presented as a chosen place.
  Value add_empty = build_add_plan_item(3, Value(), "2024-01-01");
  const std::vector<Case> cases = {
      {"move to another box", move_other_box, alnum_9x9(), "Move | ID 12 | Box 1:A5 → Box 2:A7"},
      {"move in its box", move_same_box, alnum_9x9(), "Move | ID 12 | Box 1:A5 → A7"},
      {"numeric takeout", takeout, Value(), "Takeout | ID 12 | Box 1:5"},
      {"no id, no label", no_id, Value(), "Takeout | Box 1:5"},
      {"label stands in for the id", labelled, Value(), "Takeout | ID K562-3 | Box 1:5"},
      {"missing box", no_box, Value(), "Takeout | ID 12 | Box ?:5"},
      {"add", add_item, alnum_9x9(), "Add | Box 1 | Positions [A1, A2]"},
      {"add with own positions", add_own_positions, alnum_9x9(), "Add | Box 1 | Positions [B1]"},
      {"add without positions", add_empty, Value(), "Add | Box 3 | Positions [?]"},
      {"rollback names the file only", build_rollback_plan_item("/data/x/backups/inventory.20240101.bak"), Value(),
       "Rollback | inventory.20240101.bak"},
      {"rollback of a Windows path", build_rollback_plan_item("C:\\data\\backups\\b1.bak"), Value(), "Rollback | b1.bak"},
      {"rollback without a path", build_rollback_plan_item(""), Value(), "Rollback | latest backup"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_plan_item_desc(c.item, c.layout), c.expected) << c.name;
}

TEST(PlanItemDesc, UsesTheActionLabelAndTheMessageFunction) {
  Value item = build_record_plan_item("move", 12, 5, 1, "2024-01-01", 7, 2);
  // Collects the template keys in the order they are requested, which fixes them as names that a
  // translation can rely on.
  std::vector<std::string> keys;
  PlanMessageFn message = [&](std::string_view key, std::string_view tmpl, const Value& args) {
    keys.emplace_back(key);
    // Replaces just the target part and lets the other template through. The replacement starts
    // with a space because it is joined directly to the source position, giving "1:A5 ⇒".
    if (key == "itemDesc.moveTargetWithBox") return fill_plan_template(" ⇒ 盒 {to_box}:{to_pos}", args);
    return fill_plan_template(tmpl, args);
  };
  EXPECT_EQ(build_plan_item_desc(item, alnum_9x9(), "移动", message), "移动 | ID 12 | Box 1:A5 ⇒ 盒 2:A7");
  // The target part is requested first, since its finished text is inserted into the line built
  // from the default template.
  EXPECT_EQ(keys, (std::vector<std::string>{"itemDesc.moveTargetWithBox", "itemDesc.default"}));
}

TEST(PlanItemDesc, FillTemplate) {
  Value args = vmap({{"a", "x"}, {"n", 3}});
  // An unknown name stays in the text with its braces, and a lone opening brace is copied as it
  // is, so a faulty template still yields readable text. The number 3 is written without quotes or
  // decimals.
  EXPECT_EQ(fill_plan_template("{a}-{n}-{missing}-{", args), "x-3-{missing}-{");
  EXPECT_EQ(fill_plan_template("", args), "");
}

}  // namespace
}  // namespace tundrel
