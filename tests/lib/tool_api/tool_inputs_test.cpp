/*
 * Checks how loosely typed tool arguments become record ids, positions, slots and batch entries,
 * and which message the caller sees when they cannot. Most tests are tables in which a case holds
 * either an expected value or an expected error, and the loop picks the assertion accordingly.
 * Parsing depends on the layout: the same text may be a valid position in alphanumeric mode and an
 * error in numeric mode. The last test takes values that are already parsed and compares a
 * requested source slot with where the record really is.
 */
#include "lib/tool_api/tool_inputs.h"

#include <gtest/gtest.h>

#include "lib/store/file_store_fixture.h"

namespace tundrel {
namespace {

using test::layout;
using test::record;

// With the default nine columns, A5 is position 5 and B1 is position 10; the expected numbers
// below rely on this.
Value alpha_layout(int rows = 9, int cols = 9) {
  Value l = layout(rows, cols);
  l.set("indexing", "alphanumeric");
  return l;
}

// The message of the ToolInputError fn throws, or "(no error)".
template <typename Fn>
std::string error_of(Fn fn) {
  // Only ToolInputError is caught; an exception of another type leaves the helper and fails the
  // test. The fallback text makes a call that wrongly succeeds show up as a readable mismatch.
  try {
    fn();
  } catch (const ToolInputError& e) {
    return e.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------------------
// Records

TEST(ToolInputsRecords, NextId) {
  // The next id is the highest usable id plus one. Ids 3 and 7 give 8, not the free 4, and the
  // text "12" beside 3 gives 13. Records without a usable id count as 0, so the result is at least
  // 1 in these cases.
  Value no_id = vmap({{"box", 1}});
  Value text_id = vmap({{"id", "12"}});
  Value bool_id = vmap({{"id", true}});
  struct Case {
    const char* name;
    Value records;
    std::int64_t next;
  } cases[] = {
      {"empty", Value::make_list(), 1},
      {"not a list", Value(), 1},
      {"gaps are not reused", vlist({record(3, 1, 1), record(7, 1, 2)}), 8},
      {"a record without id counts as 0", vlist({no_id}), 1},
      {"an integer text counts", vlist({record(3, 1, 1), text_id}), 13},
      {"true is not an id", vlist({bool_id}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_next_id(c.records), c.next);
  }
}

// The two lookups differ in what they convert. find_record_by_id compares the stored id as a
// number, so 4 finds the record holding 4.0. find_record_by_id_local converts the id it is asked
// for, so "2" and 2.0 both find record 2, but it skips records whose stored id is not an integer,
// and the same 4 finds nothing.
TEST(ToolInputsRecords, FindRecordById) {
  Value float_id = vmap({{"id", 4.0}});
  Value text_id = vmap({{"id", "5"}});
  Value bool_id = vmap({{"id", true}});
  // Id 2 occurs twice, at both ends of the list, so that the first match can be told from the
  // last.
  Value records = vlist({record(2, 1, 1), bool_id, text_id, float_id, record(2, 1, 9)});

  RecordMatch m = find_record_by_id(records, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m.index, 0u);
  // The result points into the list itself, not at a copy, so it is only good while the list lives
  // and is not changed.
  EXPECT_EQ(m.record, &records.at(0)) << "the first match";
  EXPECT_EQ(find_record_by_id(records, 4).index, 3u);
  EXPECT_FALSE(find_record_by_id(records, 5)) << "a text id is not that number";
  EXPECT_FALSE(find_record_by_id(records, 1)) << "true is not 1";
  EXPECT_FALSE(find_record_by_id(Value(), 2));
  // No match leaves the index empty, so it cannot be mistaken for index 0.
  EXPECT_EQ(find_record_by_id(records, 99).index, std::nullopt);

  EXPECT_EQ(find_record_by_id_local(records, Value(2)), &records.at(0));
  EXPECT_EQ(find_record_by_id_local(records, Value("2")), &records.at(0)) << "integer forms are compared";
  EXPECT_EQ(find_record_by_id_local(records, Value(5)), nullptr) << "records with non-integer ids are skipped";
  EXPECT_EQ(find_record_by_id_local(records, Value(4)), nullptr);
  EXPECT_EQ(find_record_by_id_local(records, Value(true)), nullptr);
  EXPECT_EQ(find_record_by_id_local(records, Value("x")), nullptr);
  EXPECT_EQ(find_record_by_id_local(records, Value(2.0)), &records.at(0));
  EXPECT_EQ(find_record_by_id_local(records, Value(2.5)), nullptr) << "2.5 is not record 2";
}

TEST(ToolInputsRecords, PositionConflicts) {
  // A record whose position is null has been taken out and no longer occupies a slot, so asking
  // for position 1 must not report it.
  Value taken_out = record(4, 1, 1);
  taken_out.set("position", Value());
  Value named = record(2, 1, 3);
  named.set("short_name", "K562-a");
  Value records = vlist({record(1, 1, 2), named, record(3, 2, 3), taken_out});
  // Conflicts come in the order of the records, not in that of the requested positions 3, 1, 2.
  // Record 3 also sits at position 3, but in box 2, so it is no conflict here. A record without
  // short_name reports null for it.
  EXPECT_EQ(check_position_conflicts(records, 1, {3, 1, 2}),
            vlist({vmap({{"id", 1}, {"short_name", Value()}, {"position", 2}}),
                   vmap({{"id", 2}, {"short_name", "K562-a"}, {"position", 3}})}));
  EXPECT_EQ(check_position_conflicts(records, 3, {3}), Value::make_list());
  EXPECT_EQ(check_position_conflicts(records, 1, {}), Value::make_list());
}

// ---------------------------------------------------------------------------
// Positions

TEST(ToolInputsPositions, CoercePositionValue) {
  // Conversion is separate from range checking: 0 passes in numeric mode although no box has it,
  // so a caller that needs a real slot must check the range itself. In alphanumeric mode J1 does
  // fail on nine rows, and so does a bare number such as 10.
  const Value numeric = layout();
  const Value alpha = alpha_layout();
  struct Case {
    const char* name;
    Value raw;
    const Value& layout;
    // Empty means the case must fail with the text in error.
    std::optional<std::int64_t> want;
    std::string error;
  } cases[] = {
      {"integer", 5, numeric, 5, ""},
      {"text", " 5 ", numeric, 5, ""},
      {"no range check", 0, numeric, 0, ""},
      {"alphanumeric text", " b1 ", alpha, 10, ""},
      {"null", Value(), numeric, std::nullopt, "slot cannot be empty"},
      {"blank", "  ", numeric, std::nullopt, "slot cannot be empty"},
      {"letters in numeric", "A5", numeric, std::nullopt, "slot is invalid: A5"},
      {"garbage", "x", numeric, std::nullopt, "slot is invalid: x"},
      {"true", true, numeric, std::nullopt, "slot is invalid: True"},
      {"real", 5.5, numeric, std::nullopt, "slot is invalid: 5.5"},
      {"number in alphanumeric", 10, alpha, std::nullopt, "slot is invalid: 10"},
      {"row out of range", "J1", alpha, std::nullopt, "slot is invalid: J1"},
      {"list", vlist({1}), numeric, std::nullopt, "slot is invalid: [1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want) {
      // The third argument is the field name that opens the error messages, as in "slot cannot be
      // empty".
      EXPECT_EQ(coerce_position_value(c.raw, c.layout, "slot"), *c.want);
    } else {
      EXPECT_EQ(error_of([&] { coerce_position_value(c.raw, c.layout, "slot"); }), c.error);
    }
  }
}

// Text and list input follow different rules. Text is sorted, freed of repeats and checked against
// the box: "3, 1-2,3" becomes 1, 2, 3, and "82" fails on 81 slots. A list keeps its order and
// repeats, so 3, "1", 3 stays 3, 1, 3. Null and empty text mean no positions and are not an error.
TEST(ToolInputsPositions, NormalizePositionsInput) {
  const Value numeric = layout();
  const Value alpha = alpha_layout();
  using V = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    Value raw;
    const Value& layout;
    V want;
    std::string error_part;  // "" = no error
  } cases[] = {
      {"text list", "1,2,3", numeric, V{1, 2, 3}, ""},
      {"text with range, sorted and distinct", "3, 1-2,3", numeric, V{1, 2, 3}, ""},
      {"alphanumeric text", "A1, a2", alpha, V{1, 2}, ""},
      {"range in alphanumeric", "1-3", alpha, {}, "Ranges are not supported in alphanumeric mode"},
      {"text out of range", "82", numeric, {}, "Position 82 out of range (1-81)"},
      {"list keeps order and repeats", vlist({3, "1", 3}), numeric, V{3, 1, 3}, ""},
      {"alphanumeric list", vlist({"B1", "A1"}), alpha, V{10, 1}, ""},
      {"bad list element", vlist({1, "x"}), numeric, {}, "position is invalid: x"},
      {"null", Value(), numeric, V{}, ""},
      {"empty text", "", numeric, V{}, ""},
      {"single number", 7, numeric, V{7}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error_part.empty()) {
      EXPECT_EQ(normalize_positions_input(c.raw, c.layout), c.want);
    } else {
      std::string e = error_of([&] { normalize_positions_input(c.raw, c.layout); });
      // Only a part is compared, so other wording may surround it; the full message is printed on
      // failure.
      EXPECT_NE(e.find(c.error_part), std::string::npos) << e;
    }
  }
}

// A slot can be parsed from a bare value with a given name, or from a field that knows its path in
// the request. Both must give the same result, and their errors may differ only in the path. A box
// may be a number, a number as text or a label: "Beta" is the second label, so box 2. Unlike a
// record id, a box given as 2.0 is refused.
TEST(ToolInputsPositions, ParseSlotPayload) {
  Value labelled = layout();
  labelled.set("box_labels", vlist({"Alpha", "Beta"}));
  struct Case {
    const char* name;
    Value slot;
    // Failing cases carry 0 here; the values are not compared for them.
    std::int64_t box, position;
    std::string error;
  } cases[] = {
      {"numbers", vmap({{"box", 2}, {"position", 5}}), 2, 5, ""},
      {"texts and a label", vmap({{"box", "Beta"}, {"position", "7"}}), 2, 7, ""},
      {"box as text", vmap({{"box", " 3 "}, {"position", 1}}), 3, 1, ""},
      {"not a mapping", vlist({1, 2}), 0, 0, "from must be an object with box/position"},
      {"no box", vmap({{"position", 1}}), 0, 0, "from.box is required"},
      {"no position", vmap({{"box", 1}}), 0, 0, "from.position is required"},
      {"bad box", vmap({{"box", "Gamma"}, {"position", 1}}), 0, 0, "from.box is invalid: Gamma"},
      {"boolean box", vmap({{"box", true}, {"position", 1}}), 0, 0, "from.box is invalid: True"},
      {"fractional box", vmap({{"box", 1.5}, {"position", 1}}), 0, 0, "from.box is invalid: 1.5"},
      {"real box", vmap({{"box", 2.0}, {"position", 1}}), 0, 0, "from.box is invalid: 2.0"},
      {"fractional box text", vmap({{"box", "1.5"}, {"position", 1}}), 0, 0, "from.box is invalid: 1.5"},
      {"empty position", vmap({{"box", 1}, {"position", ""}}), 0, 0, "from.position cannot be empty"},
      {"bad position", vmap({{"box", 1}, {"position", "x"}}), 0, 0, "from.position is invalid: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same slot read out of a request: the messages name its whole path.
    const Value request = vmap({{"entries", vlist({vmap({{"from", c.slot}})})}});
    // Each lookup step extends the path, so an error in the slot's box is reported as
    // "entries[0].from.box ...".
    const ValueField in_request = ValueField(request)["entries"][0]["from"];
    if (c.error.empty()) {
      Slot s = parse_slot_payload(c.slot, labelled, "from");
      EXPECT_EQ(s.box, c.box);
      EXPECT_EQ(s.position, c.position);
      Slot t = parse_slot_payload(in_request, labelled);
      EXPECT_EQ(t.box, c.box);
      EXPECT_EQ(t.position, c.position);
    } else {
      EXPECT_EQ(error_of([&] { parse_slot_payload(c.slot, labelled, "from"); }), c.error);
      EXPECT_EQ(error_of([&] { parse_slot_payload(in_request, labelled); }), "entries[0]." + c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// Batch entries

BatchEntry entry(std::int64_t id, std::optional<std::int64_t> pos = std::nullopt,
                 std::optional<std::int64_t> to = std::nullopt, std::optional<std::int64_t> box = std::nullopt) {
  // The arguments follow the order in which an entry is written: record id, source position,
  // target position, target box. Trailing ones left out stay unset.
  return BatchEntry{id, pos, to, box};
}

// The text form is id, id:from, id:from->to or id:from->to:box, with ">" accepted for "->". Blank
// entries between commas are skipped. In "182:23:1" the box is dropped because there is no target
// to go with it. "7:A5->b1:2" reads as record 7 from position 5 to position 10 in box 2.
TEST(ToolInputsBatch, ParseBatchEntries) {
  const Value numeric = layout();
  const Value alpha = alpha_layout();
  using E = std::vector<BatchEntry>;
  struct Case {
    std::string text;
    const Value& layout;
    E want;
  } cases[] = {
      {"182,183", numeric, E{entry(182), entry(183)}},
      {"182:", numeric, E{entry(182)}},
      {"182:23,183:41", numeric, E{entry(182, 23), entry(183, 41)}},
      {"182:23->31, 183:41>42", numeric, E{entry(182, 23, 31), entry(183, 41, 42)}},
      {"182:23->31:1", numeric, E{entry(182, 23, 31, 1)}},
      {"182:23:1", numeric, E{entry(182, 23)}},
      {" , 5 ,,", numeric, E{entry(5)}},
      {"", numeric, E{}},
      {"7:A5->b1:2", alpha, E{entry(7, 5, 10, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_batch_entries(c.text, c.layout), c.want);
  }
  // The list form holds just the fields that are set, and arity is their number: a move across
  // boxes has four, a bare id one.
  EXPECT_EQ(entry(182, 23, 31, 1).to_value(), vlist({182, 23, 31, 1}));
  EXPECT_EQ(entry(182).to_value(), vlist({182}));
  EXPECT_EQ(entry(182, 23, 31, 1).arity(), 4u);
  EXPECT_EQ(entry(182, 23).arity(), 2u);
}

TEST(ToolInputsBatch, ParseBatchEntriesFailures) {
  const Value numeric = layout();
  // These fail for different reasons: a position or box that is no number, an id that is none, an
  // arrow without a target, too many parts, and letters in numeric mode. One bad part rejects the
  // text as a whole.
  for (std::string text : {"182:x", "abc", "182:23->", "182:23->31:z", "1:2:3:4", "182:A5"}) {
    SCOPED_TRACE(text);
    std::string e = error_of([&] { parse_batch_entries(text, numeric); });
    // rfind with start 0 can only match at the beginning, which makes this a starts-with check.
    EXPECT_EQ(e.rfind("Invalid input format: ", 0), 0u) << e;
    EXPECT_NE(e.find(". Valid examples: '182,183' or '182:23,183:41' or '182:23->31,183:41->42' or '182:23->31:1' "
                     "(cross-box)"),
              std::string::npos)
        << e;
  }
  // One message is compared in full to pin down how the inner reason is placed between the prefix
  // and the examples.
  EXPECT_EQ(error_of([&] { parse_batch_entries("182:x", numeric); }),
            "Invalid input format: position is invalid: x. Valid examples: '182,183' or '182:23,183:41' or "
            "'182:23->31,183:41->42' or '182:23->31:1' (cross-box)");
}

// An entry may be a mapping with several accepted key names or a list of one to four values in the
// order id, source, target, box. record_id is preferred over id, and a null id counts as missing.
// A target needs a source, and a box without a target is ignored. Whole numbers such as 4.0 are
// accepted as ids, but 4.7 is refused, not cut to 4.
TEST(ToolInputsBatch, CoerceBatchEntry) {
  const Value numeric = layout();
  struct Case {
    const char* name;
    Value raw;
    // Left empty when the input must be refused; error then holds the complete message.
    std::optional<BatchEntry> want;
    std::string error;
  } cases[] = {
      {"id only", vmap({{"record_id", 4}}), entry(4), ""},
      {"id key", vmap({{"id", "4"}}), entry(4), ""},
      {"record_id wins over id", vmap({{"record_id", 4}, {"id", 5}}), entry(4), ""},
      {"source", vmap({{"id", 4}, {"position", "12"}}), entry(4, 12), ""},
      {"source aliases", vmap({{"id", 4}, {"from_pos", 3}}), entry(4, 3), ""},
      {"from", vmap({{"id", 4}, {"from", 3}}), entry(4, 3), ""},
      {"move", vmap({{"id", 4}, {"from_position", 3}, {"target_pos", 9}}), entry(4, 3, 9), ""},
      {"cross-box move", vmap({{"id", 4}, {"position", 3}, {"to_position", 9}, {"to_box", 2}}), entry(4, 3, 9, 2), ""},
      {"box without target is ignored", vmap({{"id", 4}, {"position", 3}, {"to_box", 2}}), entry(4, 3), ""},
      {"no id", vmap({{"position", 3}}), std::nullopt, "Each item must include record_id/id"},
      {"null id", vmap({{"record_id", Value()}}), std::nullopt, "Each item must include record_id/id"},
      {"target without source", vmap({{"id", 4}, {"to_pos", 3}}), std::nullopt,
       "Each item must include position/from_position"},
      {"sequence of one", vlist({4}), entry(4), ""},
      {"sequence of two", vlist({4, "3"}), entry(4, 3), ""},
      {"sequence of three", vlist({4, 3, 9}), entry(4, 3, 9), ""},
      {"sequence of four", vlist({4, 3, 9, 2}), entry(4, 3, 9, 2), ""},
      {"empty sequence", Value::make_list(), std::nullopt,
       "Each item must be (record_id) or (record_id, position) or (record_id, from_position, to_position[, to_box])"},
      {"sequence of five", vlist({1, 2, 3, 4, 5}), std::nullopt,
       "Each item must be (record_id) or (record_id, position) or (record_id, from_position, to_position[, to_box])"},
      {"text", "4:3", std::nullopt, "Each item must be tuple/list/dict"},
      {"number", 4, std::nullopt, "Each item must be tuple/list/dict"},
      {"bad id", vlist({"x"}), std::nullopt, "record_id must be an integer: x"},
      {"boolean id", vmap({{"id", true}}), std::nullopt, "record_id must be an integer: True"},
      {"whole real id", vlist({4.0, 3}), entry(4, 3), ""},
      {"fractional id", vmap({{"id", 4.7}}), std::nullopt, "record_id must be an integer: 4.7"},
      {"fractional target box", vlist({4, 3, 9, 1.5}), std::nullopt, "to_box is invalid: 1.5"},
      {"boolean target box", vlist({4, 3, 9, true}), std::nullopt, "to_box is invalid: True"},
      {"bad position", vlist({4, "x"}), std::nullopt, "position is invalid: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want) {
      EXPECT_EQ(coerce_batch_entry(c.raw, numeric), *c.want);
    } else {
      EXPECT_EQ(error_of([&] { coerce_batch_entry(c.raw, numeric); }), c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// Source slot

TEST(ToolInputsSlot, SourceSlotMustBeWhereTheRecordIs) {
  // The same record in three states: in place at Box 1:6, taken out with a null position, and with
  // a box that is no number. Each state needs its own error code, so a caller can tell a record
  // that is gone from one stored elsewhere.
  Value here = record(7, 1, 6);
  Value gone = record(7, 1, 6);
  gone.set("position", Value());
  Value odd = record(7, 1, 6);
  odd.set("box", "one");
  struct Case {
    const char* name;
    // A null pointer stands for a lookup that found nothing; the others point to the records
    // above.
    const Value* record;
    std::int64_t box, position;
    std::string code, message;
  } cases[] = {
      {"match", &here, 1, 6, "", ""},
      {"missing", nullptr, 1, 6, "record_not_found", "Record ID 7 not found"},
      {"taken out", &gone, 1, 6, "position_not_found", "Record ID 7 has no active position"},
      {"bad fields", &odd, 1, 6, "validation_failed", "Record ID 7 has invalid box/position fields"},
      {"other position", &here, 1, 5, "from_mismatch",
       "Record ID 7 source mismatch: requested Box 1:5, current Box 1:6"},
      {"other box", &here, 2, 6, "from_mismatch", "Record ID 7 source mismatch: requested Box 2:6, current Box 1:6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = validate_source_slot_match(c.record, 7, c.box, c.position);
    if (c.code.empty()) {
      // An empty result means the source matches, so there is no failure to inspect and the loop
      // moves on.
      EXPECT_FALSE(f);
      continue;
    }
    // ASSERT ends the test here, since the next lines read through f and it must hold a failure.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->error_code, c.code);
    EXPECT_EQ(f->message, c.message);
  }
  auto f = validate_source_slot_match(&here, 7, 1, 5);
  // The details carry the requested and the actual slot as separate numbers, so a caller need not
  // parse them out of the message.
  EXPECT_EQ(f->details, vmap({{"record_id", 7}, {"from_box", 1}, {"from_position", 5}, {"current_box", 1},
                              {"current_position", 6}}));
}

}  // namespace
}  // namespace tundrel
