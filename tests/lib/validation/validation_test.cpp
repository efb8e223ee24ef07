/*
 * Pins down what the validation library reports for records and inventory documents: the exact
 * message texts, their order and the structured detail behind them. Small builders start from a
 * record that passes and alter it, and the altered record goes to validate_record or, wrapped with
 * meta, to validate_inventory. Tests in the ValidationTest fixture run under a fixed clock, so the
 * rules about future dates give the same answer on any day. Later tests compare two shortcuts, a
 * kept index that is told of changes and a one-walk comparison with an earlier list, against the
 * whole-document check, which serves as the reference. The index is right only if it is told of a
 * changed place after the change and before the next validation.
 */
#include "lib/validation/validation.h"

#include "lib/document/box_layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include "lib/platform/local_time.h"

namespace tundrel {
namespace {

// Every test runs on 2024-06-15 at noon, local time.
class ValidationTest : public ::testing::Test {
 protected:
  // The override is built from clock_, which works because members are initialised in declaration
  // order and clock_ is declared first. Swapping the two declarations would hand the override an
  // empty pointer.
  ValidationTest()
      : clock_(std::make_shared<platform::FixedClock>(platform::local_time_point(2024, 6, 15, 12))),
        override_(clock_) {}

  // Kept as a member, and shared with the override, so that a test can move the time with set()
  // while the override stays in force.
  std::shared_ptr<platform::FixedClock> clock_;
  // Destroyed before clock_, so the override ends while the fixture still holds the clock.
  platform::ScopedClockOverride override_;
};

// Nine rows by nine columns give positions 1-81, and the boxes run without a gap from 1 to 5,
// hence the "1-81" and "1-5" in the expected texts.
Value layout_1_to_5() {
  return vmap({{"rows", 9}, {"cols", 9}, {"box_count", 5}, {"box_numbers", vlist({1, 2, 3, 4, 5})}});
}

// sample: required, no options (strict-required); cell_line: required, seven
// options; medium: two options, not required.
Value test_meta() {
  // The three fields differ in how a bad value is treated. A blank "sample" has no options and is
  // an error, while a blank "cell_line" has options and is only a warning, although both are
  // required. Seven options are enough to reach the shortened list in the message, which names
  // five and then the total.
  return vmap({{"box_layout", layout_1_to_5()},
               {"custom_fields",
                vlist({vmap({{"key", "sample"}, {"required", true}}),
                       vmap({{"key", "cell_line"},
                             {"required", true},
                             {"options", vlist({"A", "B", "C", "D", "E", "F", "G"})}}),
                       vmap({{"key", "medium"}, {"options", vlist({"X", "Y"})}})})}});
}

Value good_record() {
  // Baseline that yields neither errors nor warnings against test_meta(), so whatever a changed
  // copy reports comes from the change. It has no events, and its stored date lies before the
  // fixed today.
  return vmap({{"id", 7},
               {"box", 1},
               {"position", 3},
               {"sample", "s1"},
               {"cell_line", "A"},
               {"medium", "X"},
               {"stored_at", "2024-01-02"}});
}

Value takeout(Value positions, Value date = "2024-02-01", Value action = "takeout") {
  // The default date lies between the stored date of the good record and the fixed today, so an
  // event fails only on the part a caller replaces.
  return vmap({{"date", std::move(date)}, {"action", std::move(action)}, {"positions", std::move(positions)}});
}

// Takes the record by value and returns it, so calls can be nested and the caller's own record
// stays as it was. Passing Value() leaves the key present with a null, which is not the same as
// without_key: a null "medium" passes silently, but an absent one gives a warning.
Value with_key(Value record, std::string_view key, Value v) {
  record.set(key, std::move(v));
  return record;
}

Value without_key(Value record, std::string_view key) {
  record.erase(key);
  return record;
}

// Pass Value() as the position to get the null position that is accepted only when a takeout is
// among the events.
Value with_events(Value events, Value position = 3) {
  Value r = good_record();
  r.set("position", std::move(position));
  r.set("storage_events", std::move(events));
  return r;
}

// Record context of the good record (index 0).
Value record_ctx(std::string_view rule, std::string_view field, Value id = 7, Value box = 1, Value position = 3) {
  // record_index counts from 0 here, while the message text counts from 1: index 0 is "Record #1".
  // The id, box and position are the raw values of the record under test, so a case that breaks
  // one of them has to pass the broken value, such as "A1" for the position.
  return vmap({{"rule", rule},
               {"field", field},
               {"record_id", std::move(id)},
               {"record_index", 0},
               {"box", std::move(box)},
               {"position", std::move(position)}});
}

Value event_ctx(std::string_view rule, std::int64_t event_index, Value position = 3) {
  // Event details carry no record_index, and event_index counts from 1, unlike the record index.
  // The field is "storage_events" even though the text says "storage_events/thaw_events".
  return vmap({{"rule", rule},
               {"field", "storage_events"},
               {"record_id", 7},
               {"box", 1},
               {"position", std::move(position)},
               {"event_index", event_index}});
}

Value option_ctx(std::string_view rule, std::string_view field) {
  // Details of option warnings have neither a record_index nor an event_index, so record_ctx
  // cannot stand in for this one.
  return vmap({{"rule", rule}, {"field", field}, {"record_id", 7}, {"box", 1}, {"position", 3}});
}

Value plus(Value detail, std::initializer_list<std::pair<std::string_view, Value>> extra) {
  // Works on its own copy of the detail and adds the keys that only some rules report, mostly
  // "value" and "expected".
  for (const auto& [k, v] : extra) detail.set(k, v);
  return detail;
}

struct RuleCase {
  // Shown by SCOPED_TRACE when a check fails, so it should tell the cases apart.
  const char* name;
  Value record;
  std::vector<std::string> errors;    // every error, in order
  std::vector<std::string> warnings;  // every warning, in order
  Value detail;                       // detail of the first message (error, else warning); null: not checked
};

// The good record sits at index 0 and has id 7. Cases that change the id spell the label out,
// since it shows the raw value: True for a boolean, N/A when the id is missing.
const std::string L = "Record #1 (id=7)";
// The first event in the list is numbered 1, so the case whose second event is broken writes out
// [2] instead.
const std::string E1 = L + ": storage_events/thaw_events[1]";

// A missing field does not mean the same everywhere. Without an id there are two errors,
// missing_required and invalid_id, but without a box there is only missing_required. A missing
// position is treated as null and judged by the event history: [takeout] passes, while a lone move
// gives position_null_without_takeout.
std::vector<RuleCase> rule_cases() {
  // Order matters in the expected lists. An event with a bad action, a bad date and no positions
  // reports the three in that order. Positions are tested one by one, and one that fails is left
  // out of the search for repeats: [90, 90, "x", "x"] gives two range errors and two type errors
  // but no duplicate, whereas [5, 5] gives one duplicate. A conflict between stored_at and
  // frozen_at hides the other errors of the record, as the case with box "x" shows.
  return {
      {"valid", good_record(), {}, {}, Value()},
      {"missing_required stored_at",
       without_key(good_record(), "stored_at"),
       {L + ": missing required field 'stored_at'"},
       {},
       record_ctx("missing_required", "stored_at")},
      {"missing_required strict-required field",
       without_key(good_record(), "sample"),
       {L + ": missing required field 'sample'"},
       {},
       record_ctx("missing_required", "sample")},
      {"null counts as missing",
       with_key(good_record(), "sample", Value()),
       {L + ": missing required field 'sample'"},
       {},
       Value()},
      {"invalid_id true",
       with_key(good_record(), "id", true),
       {"Record #1 (id=True): 'id' must be a positive integer"},
       {},
       plus(record_ctx("invalid_id", "id", true), {{"value", true}})},
      {"invalid_id zero",
       with_key(good_record(), "id", 0),
       {"Record #1 (id=0): 'id' must be a positive integer"},
       {},
       plus(record_ctx("invalid_id", "id", 0), {{"value", 0}})},
      {"invalid_id text of digits",
       with_key(good_record(), "id", "7"),
       {"Record #1 (id=7): 'id' must be a positive integer"},
       {},
       Value()},
      {"missing id gives missing_required and invalid_id",
       without_key(good_record(), "id"),
       {"Record #1 (id=N/A): missing required field 'id'", "Record #1 (id=N/A): 'id' must be a positive integer"},
       {},
       record_ctx("missing_required", "id", Value())},
      {"invalid_box",
       with_key(good_record(), "box", "1"),
       {L + ": 'box' must be an integer"},
       {},
       plus(record_ctx("invalid_box", "box", 7, "1"), {{"value", "1"}})},
      {"invalid_box bool",
       with_key(good_record(), "box", true),
       {L + ": 'box' must be an integer"},
       {},
       Value()},
      {"missing box is only missing_required",
       without_key(good_record(), "box"),
       {L + ": missing required field 'box'"},
       {},
       record_ctx("missing_required", "box", 7, Value())},
      {"box_out_of_range",
       with_key(good_record(), "box", 7),
       {L + ": 'box' out of range (1-5)"},
       {},
       plus(record_ctx("box_out_of_range", "box", 7, 7), {{"value", 7}, {"expected", "1-5"}})},
      {"invalid_position",
       with_key(good_record(), "position", "A1"),
       {L + ": 'position' must be an integer"},
       {},
       plus(record_ctx("invalid_position", "position", 7, 1, "A1"), {{"value", "A1"}})},
      {"position_out_of_range",
       with_key(good_record(), "position", 82),
       {L + ": 'position' 82 out of range (1-81)"},
       {},
       plus(record_ctx("position_out_of_range", "position", 7, 1, 82), {{"value", 82}, {"expected", "1-81"}})},
      {"position null with a takeout passes", with_events(vlist({takeout(vlist({3}))}), Value()), {}, {}, Value()},
      {"position null with only moves",
       with_events(vlist({takeout(vlist({3}), "2024-02-01", "move")}), Value()),
       {L + ": 'position' is null but no takeout history found"},
       {},
       record_ctx("position_null_without_takeout", "position", 7, 1, Value())},
      {"missing position counts as null",
       without_key(good_record(), "position"),
       {L + ": 'position' is null but no takeout history found"},
       {},
       Value()},
      {"Chinese takeout", with_events(vlist({takeout(vlist({3}), "2024-02-01", "取出")}), Value()), {}, {}, Value()},
      {"garbled takeout", with_events(vlist({takeout(vlist({3}), "2024-02-01", "鍙栧嚭")}), Value()), {}, {}, Value()},
      {"invalid_date",
       with_key(good_record(), "stored_at", "2024-02-30"),
       {L + ": 'stored_at' must be YYYY-MM-DD"},
       {},
       plus(record_ctx("invalid_date", "stored_at"), {{"value", "2024-02-30"}, {"expected", "YYYY-MM-DD"}})},
      {"empty date text is invalid",
       with_key(good_record(), "stored_at", ""),
       {L + ": 'stored_at' must be YYYY-MM-DD"},
       {},
       Value()},
      {"one-digit month and day", with_key(good_record(), "stored_at", "2024-1-5"), {}, {}, Value()},
      {"date value", with_key(good_record(), "stored_at", Date{2024, 1, 5}), {}, {}, Value()},
      {"today is not in the future", with_key(good_record(), "stored_at", "2024-06-15"), {}, {}, Value()},
      {"date_in_future",
       with_key(good_record(), "stored_at", "2024-06-16"),
       {L + ": stored date 2024-06-16 is in the future"},
       {},
       plus(record_ctx("date_in_future", "stored_at"), {{"value", "2024-06-16"}})},
      {"invalid_storage_events",
       with_events("x"),
       {L + ": 'storage_events/thaw_events' must be a list"},
       {},
       vmap({{"rule", "invalid_storage_events"},
             {"field", "storage_events"},
             {"record_id", 7},
             {"box", 1},
             {"position", 3}})},
      {"invalid_event_shape", with_events(vlist({5})), {E1 + " must be an object"}, {},
       event_ctx("invalid_event_shape", 1)},
      {"invalid_event_action",
       with_events(vlist({takeout(vlist({3}), "2024-02-01", "thaw")})),
       {E1 + " has invalid action"},
       {},
       plus(event_ctx("invalid_event_action", 1), {{"value", "thaw"}})},
      {"missing action",
       with_events(vlist({vmap({{"date", "2024-02-01"}, {"positions", vlist({3})}})})),
       {E1 + " has invalid action"},
       {},
       plus(event_ctx("invalid_event_action", 1), {{"value", Value()}})},
      {"invalid_event_date",
       with_events(vlist({takeout(vlist({3}), "2024-13-01")})),
       {E1 + " has invalid date"},
       {},
       plus(event_ctx("invalid_event_date", 1), {{"value", "2024-13-01"}, {"expected", "YYYY-MM-DD"}})},
      {"event_date_in_future",
       with_events(vlist({takeout(vlist({3}), "2025-01-01")})),
       {E1 + " date 2025-01-01 is in the future"},
       {},
       plus(event_ctx("event_date_in_future", 1), {{"value", "2025-01-01"}})},
      {"empty positions: that error and nothing else for the event",
       with_events(vlist({takeout(Value::make_list(), "bad", "bad")})),
       {E1 + " has invalid action", E1 + " has invalid date", E1 + " positions must be a non-empty list"},
       {},
       Value()},
      {"invalid_event_positions",
       with_events(vlist({takeout(Value::make_list())})),
       {E1 + " positions must be a non-empty list"},
       {},
       plus(event_ctx("invalid_event_positions", 1), {{"value", Value::make_list()}})},
      {"positions as a single integer", with_events(vlist({takeout(5)})), {}, {}, Value()},
      {"invalid_event_position_type",
       with_events(vlist({takeout(vlist({"x", 2}))})),
       {E1 + " position x must be an integer"},
       {},
       plus(event_ctx("invalid_event_position_type", 1), {{"value", "x"}})},
      {"event_position_out_of_range",
       with_events(vlist({takeout(vlist({90}))})),
       {E1 + " position 90 out of range (1-81)"},
       {},
       plus(event_ctx("event_position_out_of_range", 1), {{"value", 90}, {"expected", "1-81"}})},
      {"duplicate_event_position once",
       with_events(vlist({takeout(vlist({5, 5}))})),
       {E1 + " duplicate position 5"},
       {},
       plus(event_ctx("duplicate_event_position", 1), {{"value", 5}})},
      {"true counts as 1 within positions",
       with_events(vlist({takeout(vlist({true, 1}))})),
       {E1 + " duplicate position 1"},
       {},
       Value()},
      {"a failed item is not tested for repetition",
       with_events(vlist({takeout(vlist({90, 90, "x", "x"}))})),
       {E1 + " position 90 out of range (1-81)", E1 + " position 90 out of range (1-81)",
        E1 + " position x must be an integer", E1 + " position x must be an integer"},
       {},
       Value()},
      {"second event numbered 2",
       with_events(vlist({takeout(vlist({3})), 5})),
       {L + ": storage_events/thaw_events[2] must be an object"},
       {},
       event_ctx("invalid_event_shape", 2)},
      {"option_field_missing",
       without_key(good_record(), "medium"),
       {},
       {L + ": missing 'medium' (legacy-compatible warning)"},
       option_ctx("option_field_missing", "medium")},
      {"option_field_not_string",
       with_key(good_record(), "medium", 5),
       {},
       {L + ": 'medium' is not a string (legacy-compatible warning)"},
       plus(option_ctx("option_field_not_string", "medium"), {{"value", 5}})},
      {"required option field blank: a warning only",
       with_key(good_record(), "cell_line", "  "),
       {},
       {L + ": 'cell_line' is empty while required=true (legacy-compatible warning)"},
       plus(option_ctx("option_field_empty_required", "cell_line"), {{"value", "  "}})},
      {"optional option field empty", with_key(good_record(), "medium", Value()), {}, {}, Value()},
      {"option_field_not_in_options",
       with_key(good_record(), "cell_line", " Z "),
       {},
       {L + ": 'cell_line' not in configured options (A, B, C, D, E ... total 7) (legacy-compatible warning)"},
       plus(option_ctx("option_field_not_in_options", "cell_line"),
            {{"value", "Z"}, {"expected", vlist({"A", "B", "C", "D", "E", "F", "G"})}})},
      {"option value is trimmed", with_key(good_record(), "medium", " Y "), {}, {}, Value()},
      {"short option list is listed whole",
       with_key(good_record(), "medium", "Z"),
       {},
       {L + ": 'medium' not in configured options (X, Y) (legacy-compatible warning)"},
       Value()},
      {"required_empty_string",
       with_key(good_record(), "sample", " \t"),
       {L + ": 'sample' must be a non-empty string"},
       {},
       plus(record_ctx("required_empty_string", "sample"), {{"value", " \t"}})},
      {"legacy names are read",
       without_key(without_key(with_key(with_key(good_record(), "frozen_at", "2024-01-02"), "thaw_events",
                                         vlist({takeout(vlist({3}))})),
                               "stored_at"),
                   "position"),
       {},
       {},
       Value()},
      {"an empty stored_at takes the legacy value", with_key(with_key(good_record(), "stored_at", ""), "frozen_at", "2024-01-02"),
       {}, {}, Value()},
      {"structural alias conflict is the only error",
       with_key(with_key(good_record(), "frozen_at", "2024-01-03"), "box", "x"),
       {L + ": conflicting structural aliases 'stored_at' and legacy 'frozen_at'"},
       {},
       Value()},
      {"equal aliases are no conflict", with_key(good_record(), "frozen_at", Date{2024, 1, 2}), {}, {}, Value()},
  };
}

// Runs the table against validate_record, comparing both message lists in full, so an extra
// message fails a case just as a missing one does.
TEST_F(ValidationTest, RecordRules) {
  const Value meta = test_meta();
  for (const auto& c : rule_cases()) {
    SCOPED_TRACE(c.name);
    ValidationResult r = validate_record(c.record, 0, meta.get("box_layout"), meta, vlist({c.record}));
    EXPECT_EQ(message_texts(r.errors), c.errors);
    EXPECT_EQ(message_texts(r.warnings), c.warnings);
    // A null detail means that the case checks texts only. Otherwise the first error is compared,
    // or the first warning when there are no errors, so a case with several messages pins down the
    // detail of the first alone.
    if (!c.detail.is_null()) {
      const auto& first = !r.errors.empty() ? r.errors : r.warnings;
      // Guards front() on an empty list. A failed ASSERT returns from the whole test, so the cases
      // after it do not run.
      ASSERT_FALSE(first.empty());
      EXPECT_TRUE(first.front().detail.identical(c.detail))
          << first.front().detail.debug_string() << "\nexpected " << c.detail.debug_string();
    }
  }
}

// Without an index the label drops the number, giving "Record (id=7)", and the detail leaves
// record_index out instead of holding a null.
TEST_F(ValidationTest, RecordLabelWithoutIndex) {
  ValidationResult r = validate_record(with_key(good_record(), "box", "x"), std::nullopt, layout_1_to_5(), test_meta());
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].text, "Record (id=7): 'box' must be an integer");
  EXPECT_FALSE(r.errors[0].detail.contains("record_index"));
  // Index 2 becomes "#3". A value that is not a mapping has no id to show, so the label ends at
  // the number.
  EXPECT_EQ(validate_record(Value("x"), 2).errors.at(0).text, "Record #3: must be an object");
}

TEST_F(ValidationTest, WithoutLayoutTheConfiguredRangesApply) {
  // No box_layout: boxes 1-5 and positions 1-81 from the configuration.
  Value meta = vmap({{"custom_fields", Value::make_list()}});
  // Both values lie one past their limit, 6 against 5 and 82 against 81, and both are reported,
  // the box first: one range error does not stop the next test.
  ValidationResult r = validate_record(with_key(with_key(good_record(), "box", 6), "position", 82), 0, Value(), meta);
  EXPECT_EQ(message_texts(r.errors),
            (std::vector<std::string>{L + ": 'box' out of range (1-5)", L + ": 'position' 82 out of range (1-81)"}));
  // A meta that is not a mapping has no fields: only the three base keys are required.
  EXPECT_TRUE(validate_record(vmap({{"id", 1}, {"box", 1}, {"position", 1}, {"stored_at", "2024-01-01"}}), 0,
                              Value(), Value("x"))
                  .ok());
}

// The rule text is what users read as the allowed range, and it also becomes the "expected" entry
// of the detail, so the two must agree.
TEST_F(ValidationTest, BoxRuleTexts) {
  struct Case {
    Value layout;
    std::string rule;
  };
  // Numbers without a gap are shortened to a range whatever their order, so [5, 4, 3, 2, 1] gives
  // "1-5". A gap makes the text list them all, as in "1,2,5". A single box is written alone, and a
  // count of 0 gives "N/A". An empty layout and a null one both fall back to the configured 1-5.
  const std::vector<Case> cases = {
      {vmap({{"box_numbers", vlist({1, 2, 5})}}), "1,2,5"},
      {vmap({{"box_numbers", vlist({5, 4, 3, 2, 1})}}), "1-5"},
      {vmap({{"box_numbers", vlist({3})}}), "3"},
      {vmap({{"box_count", 4}}), "1-4"},
      {vmap({{"box_count", 1}}), "1"},
      {vmap({{"box_count", 0}}), "N/A"},
      {Value::make_map(), "1-5"},
      {Value(), "1-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout.debug_string());
    EXPECT_EQ(box_rule_text(c.layout), c.rule);
  }
  // Box 3 lies between the lowest and highest number but is not in the list, so this fails only if
  // membership is tested and not just the two ends.
  Value meta = vmap({{"box_layout", vmap({{"box_numbers", vlist({1, 2, 5})}})}});
  ValidationResult r = validate_record(with_key(good_record(), "box", 3), 0, meta.get("box_layout"), meta);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].text, L + ": 'box' out of range (1,2,5)");
  EXPECT_EQ(r.errors[0].detail.get("expected"), Value("1,2,5"));
}

TEST_F(ValidationTest, AbsurdBoxCountIsCappedNotListed) {
  // A trillion boxes must not be built as a list; boxes past the cap are out of range,
  // as every other reader of the layout sees them.
  Value layout = vmap({{"box_count", std::int64_t{1'000'000'000'000}}});
  // The record uses the highest box that the cap admits. If the cap were applied in some readers
  // of the layout and not in others, this document or one of the checks below would disagree.
  Value doc = vmap({{"meta", vmap({{"box_layout", layout}})},
                    {"inventory", vlist({with_key(good_record(), "box", MAX_BOX_COUNT)})}});
  EXPECT_TRUE(validate_inventory(doc).ok());
  EXPECT_EQ(box_rule_text(layout), "1-" + std::to_string(MAX_BOX_COUNT));
  // The two sides of the boundary: the cap itself is a valid box and the next number is not, even
  // though the layout asks for far more.
  EXPECT_TRUE(validate_box(Value(MAX_BOX_COUNT), layout));
  EXPECT_FALSE(validate_box(Value(MAX_BOX_COUNT + 1), layout));
  EXPECT_EQ(static_cast<std::int64_t>(get_box_numbers(layout).size()), MAX_BOX_COUNT);
}

// Covers which date forms are accepted, how a date argument is normalised, and that the clock is
// read again at each validation.
TEST_F(ValidationTest, DatesAndDateArguments) {
  struct Case {
    Value value;
    bool valid;
  };
  // Text needs a four-digit year and a month and day of one or two digits, with dashes and nothing
  // around them, so even a single leading or trailing space fails. The day must exist in the
  // calendar: February 29 is valid in 2024, a leap year, but not in 2023. A number such as
  // 20240105 is not read as a date.
  const std::vector<Case> cases = {
      {"2024-01-05", true},   {"2024-1-5", true},     {Date{2024, 2, 29}, true}, {"2024-02-29", true},
      {"2023-02-29", false},  {"2024-02-30", false},  {"24-01-05", false},       {" 2024-01-05", false},
      {"2024-01-05 ", false}, {"2024-001-05", false}, {"2024/01/05", false},     {"2024-01-05x", false},
      {"", false},            {Value(), false},       {20240105, false},         {"2024-1-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.debug_string());
    EXPECT_EQ(validate_date(c.value), c.valid);
  }
  // Parsing "2024-1-5" gives the same Date as the padded form would. Text that cannot be read
  // gives nullopt.
  EXPECT_EQ(parse_date(Value("2024-1-5")), (Date{2024, 1, 5}));
  EXPECT_EQ(parse_date(Value("nope")), std::nullopt);

  // Null, empty text and the words for today, in either language and whatever the case or
  // surrounding spaces, become the date of the fixed clock.
  for (const Value& today : {Value(), Value(""), Value("today"), Value(" Today "), Value("今天")})
    EXPECT_EQ(normalize_date_arg(today), std::optional<std::string>("2024-06-15")) << today.debug_string();
  // Valid text is handed back as it was typed, without padding, so "2024-1-5" stays as it is. A
  // Date value is written out with two-digit month and day. Callers that compare the results as
  // text must allow for this difference.
  EXPECT_EQ(normalize_date_arg(Value("2024-1-5")), std::optional<std::string>("2024-1-5"));
  EXPECT_EQ(normalize_date_arg(Value(Date{2023, 12, 31})), std::optional<std::string>("2023-12-31"));
  // Other words and numbers are refused with nullopt and do not fall back to today.
  EXPECT_EQ(normalize_date_arg(Value("yesterday")), std::nullopt);
  EXPECT_EQ(normalize_date_arg(Value(5)), std::nullopt);

  // The day after today turns up in the future only once the clock passes midnight.
  Value doc = vmap({{"meta", Value::make_map()}, {"inventory", vlist({with_key(good_record(), "stored_at", "2024-06-16")})}});
  EXPECT_FALSE(validate_inventory(doc).ok());
  // One second past midnight on the 16th. The override shares this clock object, so moving it is
  // enough, and the same unchanged document now passes.
  clock_->set(platform::local_time_point(2024, 6, 16, 0, 0, 1));
  EXPECT_TRUE(validate_inventory(doc).ok());
}

TEST_F(ValidationTest, BoxAndPositionTests) {
  // Two rows by three columns give positions 1-6, and the box numbers have a gap, so box 3 must
  // fail although it is below the highest number.
  const Value layout = vmap({{"rows", 2}, {"cols", 3}, {"box_numbers", vlist({1, 2, 5})}});
  EXPECT_TRUE(validate_box(Value(5), layout));
  // This helper is looser than the record rules: it accepts the text "2", while a record whose box
  // is the text "1" is refused with "must be an integer". Booleans fail in both.
  EXPECT_TRUE(validate_box(Value("2"), layout));  // converted
  EXPECT_FALSE(validate_box(Value(3), layout));
  EXPECT_FALSE(validate_box(Value(true), layout));
  EXPECT_FALSE(validate_box(Value("x"), layout));
  EXPECT_TRUE(validate_box(Value(4)));  // configured range 1-5
  EXPECT_FALSE(validate_box(Value(6)));

  // Checks both ends of the range: 6 is the last slot of the layout, and 7 and 0 fall just outside
  // it. Text is not converted here, unlike in validate_box.
  EXPECT_TRUE(validate_position(Value(6), layout));
  EXPECT_FALSE(validate_position(Value(7), layout));
  EXPECT_FALSE(validate_position(Value(0), layout));
  EXPECT_FALSE(validate_position(Value(true), layout));
  EXPECT_FALSE(validate_position(Value("3"), layout));
  // Without a layout the configured range of 81 positions applies.
  EXPECT_TRUE(validate_position(Value(81)));
  EXPECT_FALSE(validate_position(Value(82)));
}

TEST_F(ValidationTest, NormalizeAction) {
  struct Case {
    Value input;
    std::optional<std::string_view> action;
  };
  // Input is trimmed and compared without regard to case, then mapped to one of the two names
  // "takeout" and "move". The Chinese words and their garbled spellings map to the same names.
  // Spaces are dropped only at the ends, so "take out" is unknown, and so are "thaw", empty text,
  // null and numbers.
  const std::vector<Case> cases = {
      {"takeout", "takeout"}, {"TakeOut", "takeout"}, {" move ", "move"}, {"MOVE", "move"},
      {"取出", "takeout"},    {"移动", "move"},        {"整理", "move"},  {"鍙栧嚭", "takeout"},
      {"绉诲姩", "move"},     {"thaw", std::nullopt},  {"", std::nullopt}, {Value(), std::nullopt},
      {5, std::nullopt},      {"take out", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_action(c.input), c.action) << c.input.debug_string();
  EXPECT_EQ(normalize_action("Move"), std::optional<std::string_view>("move"));
}

// Wraps records in a complete document. The default meta is built anew for each call, and a meta
// passed in is a copy, so editing the caller's meta later does not reach a document already made.
Value doc_of(Value records, Value meta = test_meta()) {
  return vmap({{"meta", std::move(meta)}, {"inventory", std::move(records)}});
}

// The other fields come from the good record, so records made this way differ only in id, box and
// position. Box and position are Values so that a test can pass null, text or a boolean.
Value rec(std::int64_t id, Value box, Value position) {
  return with_key(with_key(with_key(good_record(), "id", id), "box", std::move(box)), "position", std::move(position));
}

// Fixes the order of the checks that end validation early: the root, then the inventory list, then
// alias conflicts, then box_fields. When one of them fails, the record rules do not run.
TEST_F(ValidationTest, DocumentLevelRulesEndTheCheck) {
  struct Case {
    const char* name;
    Value doc;
    std::vector<std::string> errors;
  };
  // Carries a box error that must not show up in the results, which proves that the record rules
  // were skipped.
  Value broken = with_key(good_record(), "box", "x");
  Value conflict = with_key(good_record(), "frozen_at", "2024-01-03");
  Value box_fields_meta = test_meta();
  // An empty mapping is enough: the presence of the key is refused, not what it holds.
  box_fields_meta.set("box_fields", Value::make_map());
  // In [broken, conflict, 5] only the second record is reported, even though the first has a bad
  // box and the third is not a mapping.
  const std::vector<Case> cases = {
      {"root not a mapping", vlist({1}), {"YAML root must be an object"}},
      {"inventory not a list", vmap({{"meta", test_meta()}, {"inventory", Value::make_map()}}),
       {"'inventory' must be a list"}},
      {"inventory missing", vmap({{"meta", test_meta()}}), {"'inventory' must be a list"}},
      {"alias conflicts only", doc_of(vlist({broken, conflict, 5})),
       {"Record #2 (id=7): conflicting structural aliases 'stored_at' and legacy 'frozen_at'"}},
      {"alias conflicts come before box_fields", doc_of(vlist({conflict}), box_fields_meta),
       {"Record #1 (id=7): conflicting structural aliases 'stored_at' and legacy 'frozen_at'"}},
      {"box_fields", doc_of(vlist({broken}), box_fields_meta),
       {"Unsupported dataset model: meta.box_fields is no longer supported. Use a single global meta.custom_fields "
        "schema."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationResult r = validate_inventory(c.doc);
    EXPECT_EQ(message_texts(r.errors), c.errors);
    // Messages of this level have no structured detail, unlike those of the record rules.
    for (const auto& m : r.errors) EXPECT_TRUE(m.detail.is_null()) << m.text;
  }
}

TEST_F(ValidationTest, LayoutMessagesAndNonMappingRecords) {
  Value meta = test_meta();
  // A layout error, unlike the errors that end the check, lets the record rules go on: the bad
  // indexing comes first in the list, followed by the record that is not a mapping.
  meta["box_layout"].set("indexing", "hex");
  ValidationResult r = validate_inventory(doc_of(vlist({good_record(), "x"}), meta));
  EXPECT_EQ(message_texts(r.errors), (std::vector<std::string>{"meta.box_layout.indexing must be 'numeric' or 'alphanumeric'",
                                                               "Record #2: must be an object"}));

  // Row letters stop at Z: a 27-row alphanumeric layout is refused.
  meta["box_layout"].set("indexing", "alphanumeric");
  meta["box_layout"].set("rows", 27);
  r = validate_inventory(doc_of(vlist({good_record()}), meta));
  EXPECT_EQ(message_texts(r.errors),
            (std::vector<std::string>{"Alphanumeric indexing supports at most 26 rows; this layout has 27 rows."}));
  // The boundary case: 26 rows still have a letter each, one row fewer than the layout just
  // refused.
  meta["box_layout"].set("rows", 26);
  EXPECT_TRUE(validate_inventory(doc_of(vlist({good_record()}), meta)).ok());
  meta["box_layout"].set("indexing", " ");  // blank counts as absent
  EXPECT_TRUE(validate_inventory(doc_of(vlist({good_record()}), meta)).ok());
}

TEST_F(ValidationTest, DuplicateIds) {
  // Ids run 1, 2, 1, 1, 2, and the last two records have none. A repeat is paired with the first
  // record that used the id, not with the one just before it, so record 4 is matched with record 1
  // and not with record 3. Missing ids do not count as equal to each other.
  Value records = vlist({rec(1, 1, 1), rec(2, 1, 2), rec(1, 1, 3), rec(1, 1, 4), rec(2, 1, 5),
                         without_key(rec(9, 1, 6), "id"), without_key(rec(9, 1, 7), "id")});
  auto messages = check_duplicate_ids(records);
  EXPECT_EQ(message_texts(messages), (std::vector<std::string>{"Duplicate ID 1: Record #1 and Record #3",
                                                               "Duplicate ID 1: Record #1 and Record #4",
                                                               "Duplicate ID 2: Record #2 and Record #5"}));
  // The text counts records from 1 and the detail from 0: "Record #1 and Record #4" has
  // record_index 3 and previous_record_index 0.
  EXPECT_TRUE(messages[1].detail.identical(vmap({{"rule", "duplicate_id"},
                                                 {"field", "id"},
                                                 {"value", 1},
                                                 {"record_id", 1},
                                                 {"record_index", 3},
                                                 {"previous_record_index", 0}})));
  // Ids of other kinds repeat too; kinds never mix.
  EXPECT_EQ(message_texts(check_duplicate_ids(vlist({rec(1, 1, 1), with_key(rec(1, 1, 2), "id", "1"),
                                                       with_key(rec(1, 1, 3), "id", "1")}))),
            (std::vector<std::string>{"Duplicate ID 1: Record #2 and Record #3"}));
}

TEST_F(ValidationTest, PositionConflicts) {
  // Slot (1,5) first occurs before slot (2,7), though (2,7) repeats first.
  Value records = vlist({rec(1, 1, 5), rec(2, 2, 7), rec(3, 2, 7), rec(4, 1, 5), rec(5, 1, 5), rec(6, 1, Value()),
                         rec(7, 1, Value()), rec(8, "1", 5), rec(9, true, 5)});
  // Records 6 and 7 have a null position and so occupy nothing, although their box is the same.
  // The text "1" and the boolean in records 8 and 9 are not integers, so they do not join slot
  // (1,5) either. That leaves records 1, 4 and 5 there, reported in one message and not pair by
  // pair.
  auto messages = check_position_conflicts(records);
  EXPECT_EQ(message_texts(messages),
            (std::vector<std::string>{
                "Position conflict: Box 1 Position 5 is occupied by multiple records: #1 (id=1), #4 (id=4), #5 (id=5)",
                "Position conflict: Box 2 Position 7 is occupied by multiple records: #2 (id=2), #3 (id=3)"}));
  // The entries follow record order and use indexes from 0, so records #2 and #3 of the text
  // appear as 1 and 2.
  EXPECT_TRUE(messages[1].detail.identical(
      vmap({{"rule", "position_conflict"},
            {"field", "position"},
            {"box", 2},
            {"position", 7},
            {"entries", vlist({vmap({{"record_id", 2}, {"record_index", 1}}), vmap({{"record_id", 3}, {"record_index", 2}})})},
            {"conflict_scope", "single_source"}})));
}

TEST_F(ValidationTest, ConflictsAndRepeatsComeOutTheSameForAnySpreadOfNumbers) {
  // Boxes and positions close together or far apart (found by a table or by
  // sorting), ids in order or not: the same messages in the same order.
  for (std::int64_t far : {std::int64_t{1}, std::int64_t{1} << 40}) {
    // Slot (far, 9) comes first, in records 1, 3 and 6, and is therefore reported before (1, 2),
    // although its box number may be much the larger. The ids are out of order, and 6 repeats with
    // other ids between.
    Value records = vlist({rec(5, far, 9), rec(6, 1, 2), rec(7, far, 9), rec(3, 1, 2), rec(9, 1, 3), rec(6, far, 9)});
    EXPECT_EQ(message_texts(check_position_conflicts(records)),
              (std::vector<std::string>{
                  "Position conflict: Box " + std::to_string(far) +
                      " Position 9 is occupied by multiple records: #1 (id=5), #3 (id=7), #6 (id=6)",
                  "Position conflict: Box 1 Position 2 is occupied by multiple records: #2 (id=6), #4 (id=3)"}))
        << far;
    EXPECT_EQ(message_texts(check_duplicate_ids(records)),
              (std::vector<std::string>{"Duplicate ID 6: Record #2 and Record #6"}));
  }
  // Ids in rising order must work as well: a gap, as between 2 and 10, is no repeat, while two
  // equal neighbours are.
  EXPECT_TRUE(check_duplicate_ids(vlist({rec(1, 1, 1), rec(2, 1, 2), rec(10, 1, 3)})).empty());
  EXPECT_EQ(message_texts(check_duplicate_ids(vlist({rec(1, 1, 1), rec(2, 1, 2), rec(2, 1, 3)}))),
            (std::vector<std::string>{"Duplicate ID 2: Record #2 and Record #3"}));
}

TEST_F(ValidationTest, ChangedIdsLimitRecordRulesOnly) {
  // Breaks a record rule and also shares slot (1,3) with the record before it. With id 5 left out
  // of the filter, the bad date goes unreported but the conflict does not.
  Value broken = with_key(rec(5, 1, 3), "stored_at", "bad");
  Value records = vlist({rec(3, 1, 3), broken, with_key(rec(6, 1, 9), "stored_at", "bad")});
  // The null in the filter selects no record and causes no error. Record 3 is checked and passes,
  // record 6 is checked and fails on its date.
  ValidationResult r = validate_inventory(doc_of(records), vlist({3, Value(), 6}));
  EXPECT_EQ(message_texts(r.errors),
            (std::vector<std::string>{
                "Record #3 (id=6): 'stored_at' must be YYYY-MM-DD",
                "Position conflict: Box 1 Position 3 is occupied by multiple records: #1 (id=3), #2 (id=5)"}));
  // An empty list checks no record; null checks them all.
  EXPECT_EQ(validate_inventory(doc_of(records), Value::make_list()).errors.size(), 1u);
  // Three errors without a filter: two bad dates and one conflict. With the empty list only the
  // conflict is left, since rules that span records do not depend on the filter.
  EXPECT_EQ(validate_inventory(doc_of(records)).errors.size(), 3u);
}

TEST_F(ValidationTest, LegacyCellLineMetaGivesOptionWarnings) {
  // The options come from cell_line_options, with no custom_fields at all. The record has neither
  // "sample" nor "medium", and nothing is said about them because this meta does not define them.
  Value meta = vmap({{"box_layout", layout_1_to_5()}, {"cell_line_options", vlist({"K562", "HeLa"})}});
  Value record = vmap({{"id", 1}, {"box", 1}, {"position", 1}, {"stored_at", "2024-01-01"}, {"cell_line", "Foo"}});
  ValidationResult r = validate_inventory(doc_of(vlist({record}), meta));
  // Warnings leave ok() true, which depends on the errors alone.
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(message_texts(r.warnings),
            (std::vector<std::string>{
                "Record #1 (id=1): 'cell_line' not in configured options (K562, HeLa) (legacy-compatible warning)"}));
}

TEST_F(ValidationTest, MessagesKeepTheirDetailsThroughTheDocument) {
  Value records = vlist({with_key(good_record(), "box", 9)});
  ValidationResult r = validate_inventory(doc_of(records));
  ASSERT_EQ(r.errors.size(), 1u);
  // Going through validate_inventory must not strip or change the detail that validate_record
  // gives for the same fault.
  EXPECT_TRUE(r.errors[0].detail.identical(
      plus(record_ctx("box_out_of_range", "box", 7, 9), {{"value", 9}, {"expected", "1-5"}})));
}

// --- Checking again after records changed ---------------------------------------

void expect_same_messages(const std::vector<ValidationMessage>& got, const std::vector<ValidationMessage>& want,
                          const std::string& what) {
  // Equal texts also mean equal lengths, which makes want[i] below valid for every i. A failed
  // ASSERT in a helper leaves only the helper, so the calling test goes on with its next
  // comparison.
  ASSERT_EQ(message_texts(got), message_texts(want)) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(got[i].detail.identical(want[i].detail)) << what << " #" << i << ": " << got[i].detail.debug_string();
}

// Records change in place between the checks, as the entries of a batch do
// (applied, then undone when refused): after every step the kept index must
// give exactly what a check of the whole document gives.
TEST_F(ValidationTest, RecheckAfterChangesGivesWhatTheWholeCheckGives) {
  Value records = Value::make_list();
  // Twelve records with ids 1 to 12 in boxes 1 to 3. The position equals the id, so no two share a
  // slot at the start: record 1 is in (2,1), record 2 in (3,2), record 7 in (2,7) and record 9 in
  // (1,9).
  for (std::int64_t id = 1; id <= 12; ++id) records.push_back(rec(id, 1 + id % 3, id));
  Value doc = doc_of(std::move(records));
  // The index is given the document only here; later calls pass a place or a filter. The document
  // must therefore outlive it and stay the same object while it changes.
  InventoryRecheck recheck(doc);
  // Looks the record up anew at each call and does not keep a reference, because the last step
  // adds to the list and that may move its elements.
  auto record = [&](std::size_t i) -> Value& { return doc["inventory"].as_list()[i]; };
  // Sets box and position together, before the index hears of the change, so the index sees one
  // move and not a halfway slot.
  auto slot = [&](std::size_t i, Value box, Value position) {
    record(i).set("box", std::move(box));
    record(i).set("position", std::move(position));
  };

  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::size_t> changed;  // the places told to the index
    // What both checks get as the changed ids: a list, a single id, or null for no limit.
    Value filter;
  };
  // The steps build on each other, so their order is part of the test. Slot (3,2) goes from one
  // holder to two and then three, then back to two and one, which tests leaving a shared slot as
  // well as joining it. Some changes stay: record 2 keeps its text box, and record 8 its broken
  // values. The last step names no changed place, so validation itself has to cope with a list
  // that has grown.
  const std::vector<Step> steps = {
      {"nothing changed yet", [] {}, {}, vlist({3})},
      {"record 7 takes record 2's slot", [&] { slot(6, 3, 2); }, {6}, vlist({7})},
      {"record 9 takes it too", [&] { slot(8, 3, 2); }, {8}, vlist({9})},
      {"record 7 leaves it, two remain", [&] { slot(6, 2, 7); }, {6}, vlist({7, 9})},
      {"record 9 leaves it", [&] { slot(8, 1, 9); }, {8}, vlist({9})},
      {"record 4 takes record 1's id", [&] { record(3).set("id", 1); }, {3}, vlist({1})},
      {"record 5 takes it as well", [&] { record(4).set("id", 1); }, {4}, vlist({1})},
      {"record 4 gets its id back", [&] { record(3).set("id", 4); }, {3}, vlist({4, 1})},
      {"record 5 gets its id back", [&] { record(4).set("id", 5); }, {4}, vlist({5})},
      {"ids that are not integers repeat",
       [&] {
         // Both ids become the text "10" before either place is reported, so the repeat is between
         // two text ids, and no record holds the id 11 that the filter asks for.
         record(9).set("id", "10");
         record(10).set("id", "10");
       },
       {9, 10},
       vlist({11})},
      {"and stop repeating",
       [&] {
         record(9).set("id", 10);
         record(10).set("id", 11);
       },
       {9, 10},
       vlist({10, 11})},
      {"a box that is no integer holds no slot", [&] { slot(1, "3", 3); }, {1}, vlist({2})},
      {"record 6 is no object", [&] { record(5) = Value("junk"); }, {5}, vlist({12})},
      {"record 6 is one again", [&] { record(5) = rec(6, 1, 6); }, {5}, vlist({6})},
      {"record 8 breaks its own rules",
       [&] {
         // One change gives an error and the other a warning, since "Z" is not among the options,
         // so both message lists are compared with something in them.
         record(7).set("stored_at", "bad");
         record(7).set("cell_line", "Z");
       },
       {7},
       vlist({8})},
      {"a filter that misses it", [] {}, {}, vlist({3, 99})},
      {"an empty filter", [] {}, {}, Value::make_list()},
      {"a filter of a single id", [] {}, {}, Value(8)},
      {"a filter with an id that is no integer", [] {}, {}, vlist({"8", 8})},
      {"no filter", [] {}, {}, Value()},
      {"record 3 gets conflicting date names", [&] { record(2).set("frozen_at", "2020-01-01"); }, {2}, vlist({1})},
      {"the conflict is undone", [&] { record(2).erase("frozen_at"); }, {2}, vlist({3})},
      {"a record is added behind the index's back", [&] { doc["inventory"].push_back(rec(13, 1, 2)); }, {}, vlist({13})},
  };
  for (const Step& step : steps) {
    step.change();
    // Told only after all changes of the step are done. Leaving this out would let the index
    // answer from the old ids and slots.
    for (std::size_t i : step.changed) recheck.record_changed(i);
    // The full check keeps nothing between calls, which makes it the reference for the kept index
    // at every step.
    const ValidationResult want = validate_inventory(doc, step.filter);
    const ValidationResult got = recheck.validate(step.filter);
    expect_same_messages(got.errors, want.errors, std::string(step.name) + " (errors)");
    expect_same_messages(got.warnings, want.warnings, std::string(step.name) + " (warnings)");
  }
}

// The documents the steps above pass through hold the cases the index must
// find: a shared slot, repeated ids of both kinds, a record that is no object,
// an alias conflict.
TEST_F(ValidationTest, RecheckSeesEveryKindOfProblemItIsToldOf) {
  Value doc = doc_of(vlist({rec(1, 1, 1), rec(2, 1, 2), rec(3, 1, 3)}));
  InventoryRecheck recheck(doc);
  // A first validation on a document without faults, so that the problems found below come from
  // the changes reported afterwards.
  EXPECT_TRUE(recheck.validate(vlist({1})).ok());
  // One reference serves the whole test, because records are only changed or replaced in place and
  // the list never grows or shrinks.
  List& records = doc["inventory"].as_list();

  records[2].set("position", 1);
  recheck.record_changed(2);
  EXPECT_EQ(message_texts(recheck.validate(vlist({3})).errors),
            (std::vector<std::string>{
                "Position conflict: Box 1 Position 1 is occupied by multiple records: #1 (id=1), #3 (id=3)"}));
  // Undoing a change has to be reported like any other. The check that follows shows that the
  // index has dropped record 3 from slot (1,1).
  records[2].set("position", 3);
  recheck.record_changed(2);
  EXPECT_TRUE(recheck.validate(vlist({3})).ok());

  // After this no record has id 2, so the filter used below matches nothing, yet the duplicate is
  // still found.
  records[1].set("id", 1);
  recheck.record_changed(1);
  EXPECT_EQ(message_texts(recheck.validate(vlist({2})).errors),
            (std::vector<std::string>{"Duplicate ID 1: Record #1 and Record #2"}));
  records[1].set("id", 2);
  recheck.record_changed(1);

  // The conflict is in record 1 while the filter names id 2. It is reported all the same, and as
  // the only error.
  records[0].set("frozen_at", "2020-01-01");
  recheck.record_changed(0);
  EXPECT_EQ(message_texts(recheck.validate(vlist({2})).errors),
            (std::vector<std::string>{
                "Record #1 (id=1): conflicting structural aliases 'stored_at' and legacy 'frozen_at'"}));
  records[0].erase("frozen_at");
  recheck.record_changed(0);

  // A value that is no object has no id by which a filter could select it, so it is reported even
  // though the filter names only id 1.
  records[1] = Value(5);
  recheck.record_changed(1);
  EXPECT_EQ(message_texts(recheck.validate(vlist({1})).errors), (std::vector<std::string>{"Record #2: must be an object"}));
}

// Ids of the records that differ from `before` at their place, as a write
// gathers them before checking only those.
Value changed_ids_of(const Value& doc, const Value& before) {
  Value ids = Value::make_list();
  const List& records = doc.get("inventory").as_list();
  // Records are compared by place, not by id. One past the end of the earlier list counts as
  // changed, and the size test comes first so that at() is not asked for a place that does not
  // exist. A record dropped from the end adds nothing.
  for (std::size_t i = 0; i < records.size(); ++i)
    if (!(i < before.get("inventory").size() && records[i].identical(before.get("inventory").at(i))))
      ids.push_back(records[i].get("id"));
  return ids;
}

// Comparing and checking in one walk must give what gathering the changed ids
// and then checking gives, or give way to it.
TEST_F(ValidationTest, ChecksOfChangedRecordsInOneWalkGiveWhatTheChangedIdsGive) {
  Value base_records = Value::make_list();
  // Eight records in box 1, each in the position equal to its id, so there are no shared slots and
  // no repeated ids in the base.
  for (std::int64_t id = 1; id <= 8; ++id) base_records.push_back(rec(id, 1, id));
  base_records.as_list()[5].set("stored_at", "bad");  // unchanged, so never reported
  const Value base = doc_of(base_records);
  auto record = [](Value& doc, std::size_t i) -> Value& { return doc["inventory"].as_list()[i]; };

  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    // When this is false the call must return nullopt and no result, and the caller has to fall
    // back on the whole check.
    bool answered;  // false: the one walk gives way
  };
  // The walk gives way when a changed record is no object, has an id that is not an integer, or
  // repeats an id. It still answers for a shared slot, an alias conflict and a shorter list. The
  // appended record has box 9, outside 1-5, so a new record is shown to go through the record
  // rules.
  const std::vector<Case> cases = {
      {"nothing changed", [](Value&) {}, true},
      {"a note changed", [&](Value& d) { record(d, 1).set("note", "x"); }, true},
      {"a changed record breaks its rules", [&](Value& d) { record(d, 2).set("stored_at", "2999-01-01"); }, true},
      {"a changed record takes a used slot", [&](Value& d) { record(d, 3).set("position", 1); }, true},
      {"a record is appended", [&](Value& d) { d["inventory"].push_back(with_key(rec(9, 2, 1), "box", 9)); }, true},
      {"a record that is no object stays", [&](Value& d) { d["inventory"].push_back("x"); }, false},
      {"a record is dropped from the end", [&](Value& d) { d["inventory"].as_list().pop_back(); }, true},
      {"a changed record has a text id", [&](Value& d) { record(d, 4).set("id", "5"); }, false},
      {"a changed record repeats an id", [&](Value& d) { record(d, 4).set("id", 1); }, false},
      {"an alias conflict", [&](Value& d) { record(d, 0).set("frozen_at", "2020-01-01"); }, true},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case. The change must not reach the base, which is needed unchanged as
    // the other side of the comparison.
    Value doc = base;
    c.change(doc);
    const std::optional<ValidationResult> got = validate_inventory_changed_from(doc, base.get("inventory").as_list());
    ASSERT_EQ(got.has_value(), c.answered) << c.name;
    // With no answer there is nothing to compare. This also keeps changed_ids_of away from the
    // appended text, which has no id.
    if (!got) continue;
    const ValidationResult want = validate_inventory(doc, changed_ids_of(doc, base));
    expect_same_messages(got->errors, want.errors, std::string(c.name) + " (errors)");
    expect_same_messages(got->warnings, want.warnings, std::string(c.name) + " (warnings)");
  }
  // An unchanged record that is no object is reported as the whole check reports it.
  Value with_junk = base;
  // The same list serves as the document and as the earlier state, so the text record counts as
  // unchanged. That makes the difference from the case above, where it was new and the walk gave
  // way.
  with_junk["inventory"].push_back("x");
  const std::optional<ValidationResult> junk =
      validate_inventory_changed_from(with_junk, with_junk.get("inventory").as_list());
  ASSERT_TRUE(junk.has_value());
  // The empty filter matches the situation in which no record changed. The junk record must still
  // be reported by both.
  EXPECT_EQ(message_texts(junk->errors), message_texts(validate_inventory(with_junk, Value::make_list()).errors));
}

TEST(ValidationSummaryTest, FormatValidationErrors) {
  // With no errors the result is the title alone, without a line break or a list.
  EXPECT_EQ(format_validation_errors(std::vector<std::string>{}), "Integrity validation failed");
  EXPECT_EQ(format_validation_errors(std::vector<std::string>{"a", "b"}, "Validation failed"),
            "Validation failed\n- a\n- b");
  std::vector<std::string> seven = {"1", "2", "3", "4", "5", "6", "7"};
  // At most six errors are listed, and a seventh turns into a count: 7 - 6 gives "... and 1 more".
  EXPECT_EQ(format_validation_errors(seven), "Integrity validation failed\n- 1\n- 2\n- 3\n- 4\n- 5\n- 6\n- ... and 1 more");
  // With exactly six left the closing line has to disappear, which fixes the limit at six and not
  // five.
  seven.pop_back();
  EXPECT_EQ(format_validation_errors(seven), "Integrity validation failed\n- 1\n- 2\n- 3\n- 4\n- 5\n- 6");
}

TEST(ValidationSummaryTest, ExtractErrorDetails) {
  // One message has no detail and one has two keys. The first becomes an object holding only
  // "message"; the second keeps its keys and gains "message" beside them.
  std::vector<ValidationMessage> messages = {{"plain", Value()},
                                             {"with detail", vmap({{"rule", "invalid_id"}, {"field", "id"}})}};
  Value details = extract_error_details(messages);
  EXPECT_TRUE(details.identical(vlist({vmap({{"message", "plain"}}),
                                       vmap({{"rule", "invalid_id"}, {"field", "id"}, {"message", "with detail"}})})));
  EXPECT_TRUE(messages[1].detail.identical(vmap({{"rule", "invalid_id"}, {"field", "id"}})));  // untouched
}

}  // namespace
}  // namespace tundrel
