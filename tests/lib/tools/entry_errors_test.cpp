// The structured refusals of the batch write tools: which entry, which code,
// which text and which record, next to the keys the responses have always had.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/tools/entries_fixture.h"
#include "lib/tools/takeout_move.h"

namespace tundrel {
namespace {

// The record_id key is present even when it is null, which is what an entry without a usable
// integer id, or an add entry refused on its own checks, must report.
Value entry_error(std::int64_t index, std::string code, std::string message, Value record_id = Value()) {
  return vmap({{"entry_index", index}, {"code", std::move(code)}, {"message", std::move(message)},
               {"record_id", std::move(record_id)}});
}

// The defaults form an entry that passes, so a case spells out only what it spoils. One entry
// makes one record per position: vlist({8, 9}) adds two.
Value add_entry(Value positions, Value box = 1, Value stored_at = "2025-03-01") {
  return vmap({{"box", std::move(box)}, {"positions", std::move(positions)}, {"stored_at", std::move(stored_at)},
               {"fields", vmap({{"cell_line", "HeLa"}})}});
}
// The default note edit is valid for any existing record; a case using it tests the id alone.
Value edit_entry(Value id, Value fields = vmap({{"note", "x"}})) {
  return vmap({{"record_id", std::move(id)}, {"fields", std::move(fields)}});
}
Value slot(Value box, Value position) { return vmap({{"box", std::move(box)}, {"position", std::move(position)}}); }
Value takeout_entry(Value id, Value box, Value position) {
  return vmap({{"record_id", std::move(id)}, {"from", slot(std::move(box), std::move(position))}});
}
// One box serves both ends, so these moves stay inside a box. It is copied into each slot rather
// than moved, since it is used twice.
Value move_entry(Value id, Value from_pos, Value to_pos, Value box = 1) {
  return vmap({{"record_id", std::move(id)}, {"from", slot(box, std::move(from_pos))},
               {"to", slot(box, std::move(to_pos))}});
}

// Records 1 (box 1 position 1) and 2 (taken out), then 3 at position 3 and 7 at position 6.
class EntryErrorsTest : public test::EntriesTest {
 protected:
  // The base constructor has already written the two-record document; this one extends `original`
  // and writes it again. Members are initialised before the constructor body runs, so `original`
  // is ready although it is declared last. Positions 1, 3 and 6 of box 1 end up occupied; the
  // cases rely on 4, 5, 8 and 9 being free.
  EntryErrorsTest() {
    for (auto [id, pos] : {std::pair{3, 3}, std::pair{7, 6}})
      original["inventory"].push_back(vmap({{"id", id}, {"box", 1}, {"position", pos}, {"stored_at", "2024-01-02"},
                                            {"cell_line", "HeLa"}, {"note", ""}}));
    put(dataset(), original);
  }
  // Record 7 (the fourth record, so "Record #4" in texts) with a stored date that is no date.
  Value with_record_seven_spoilt() const {
    // Works on a copy, so `original` can still restore the unspoilt file for the next case.
    Value doc = original;
    doc["inventory"].as_list()[3].set("stored_at", "not a date");
    return doc;
  }

  Value original = test::entries_document();
};

using Call = std::function<Value(const fs::path&, const ToolCallContext&)>;

// The entries are captured by copy, because the Call sits in a case table and runs long after the
// argument is gone. The path and context come in at call time, which lets one loop drive four
// different tools.
Call batch_add(Value entries) {
  return [entries](const fs::path& p, const ToolCallContext& ctx) {
    return tool_batch_add_entries(p, vmap({{"entries", entries}}), ctx);
  };
}
Call batch_edit(Value entries) {
  return [entries](const fs::path& p, const ToolCallContext& ctx) {
    return tool_batch_edit_entries(p, vmap({{"entries", entries}}), ctx);
  };
}
// Takeout and move take one date for the whole request, not one per entry.
Call takeout(Value entries) {
  return [entries](const fs::path& p, const ToolCallContext& ctx) {
    return tool_takeout(p, vmap({{"entries", entries}, {"date_str", "2025-03-14"}}), ctx);
  };
}
Call move(Value entries) {
  return [entries](const fs::path& p, const ToolCallContext& ctx) {
    return tool_move(p, vmap({{"entries", entries}, {"date_str", "2025-03-14"}}), ctx);
  };
}

TEST_F(EntryErrorsTest, EachRefusedEntryIsNamedByIndexCodeAndRecord) {
  // `expected` is the complete list, so an extra error fails a case as surely as a missing one.
  // Batch add and batch edit go on after a refusal, hence errors at 0 and 2 in the second case.
  // entry_index counts from 0 while the move text counts from 1, so "Row 2" belongs to index 1.
  struct Case {
    const char* name;
    Call call;
    std::string code;  // of the response, unchanged
    Value expected;
  } cases[] = {
      {"add: a later entry claims an earlier one's slot",
       batch_add(vlist({add_entry(vlist({5})), add_entry(vlist({5}))})), "batch_validation_failed", vlist({entry_error(1, "position_conflict", "Position conflict")})},
      {"add: a box out of range and an entry that is no mapping",
       batch_add(vlist({add_entry(vlist({5}), 8), add_entry(vlist({8})), vlist({1, 2})})), "batch_validation_failed",
       vlist({entry_error(0, "invalid_box", "Box must be within 1-5"),
              entry_error(2, "invalid_tool_input", "entry must be an object")})},
      {"edit: unknown record, no mapping, no integer id",
       batch_edit(vlist({edit_entry(1), edit_entry(99), "x", edit_entry("abc")})), "batch_validation_failed",
       vlist({entry_error(1, "record_not_found", "Record ID=99 not found", 99),
              entry_error(2, "invalid_tool_input", "entry must be an object"),
              entry_error(3, "invalid_tool_input", "record_id must be an integer")})},
      {"edit: a key that cannot be edited, after a valid entry of the same record",
       batch_edit(vlist({edit_entry(1), edit_entry(1, vmap({{"box", 2}}))})), "batch_validation_failed",
       vlist({entry_error(1, "forbidden_fields", "These fields are not editable: box", 1)})},
      // The entry checks stop at the first refusal.
      {"takeout: the second entry's slot is not where the record is",
       takeout(vlist({takeout_entry(1, 1, 1), takeout_entry(7, 1, 5), takeout_entry(9, 1, 9)})), "from_mismatch",
       vlist({entry_error(1, "from_mismatch",
                          "Record ID 7 source mismatch: requested Box 1:5, current Box 1:6", 7)})},
      {"takeout: an entry that is no mapping", takeout(vlist({"1"})), "validation_failed",
       vlist({entry_error(0, "validation_failed", "entries[0] must be an object")})},
      {"takeout: a box out of range", takeout(vlist({takeout_entry(1, 9, 1)})), "invalid_box",
       vlist({entry_error(0, "invalid_box", "entries[0].from.box 9 is out of range (1-5)", 1)})},
      {"takeout: the same record twice", takeout(vlist({takeout_entry(1, 1, 1), takeout_entry(1, 1, 1)})),
       "validation_failed",
       vlist({entry_error(1, "validation_failed", "ID 1: duplicate position 1 in this batch", 1)})},
      // The text names record 3 too; the refusal is the entry's own, of record 1.
      {"move: into an occupied slot, beside a valid move",
       move(vlist({move_entry(7, 6, 9), move_entry(1, 1, 3)})), "validation_failed",
       vlist({entry_error(1, "validation_failed",
                          "Row 2 ID 1: target box 1 position 3 is occupied by record #3", 1)})},
  };
  // The dataset is not rewritten between cases. That works because they are all refused, and the
  // byte comparison at the end of each pass proves that the next one starts from the same file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot();
    Value r = c.call(dataset(), context());
    EXPECT_EQ(r.get("error_code"), Value(c.code)) << r.debug_string();
    EXPECT_EQ(r.get("entry_errors"), c.expected) << r.debug_string();
    EXPECT_EQ(test::read_file(dataset()), before.file);
  }
}

// The whole-document check names records, not entries: each line goes to the
// entries that made or changed the record it is about, found by the record's
// id (the "#4" of the text is the record's place in the file, not its id).
TEST_F(EntryErrorsTest, LinesOfTheFinalValidationGoToTheEntriesOfTheirRecords) {
  // The pairs say which entry must answer for which record. In the add case the highest id is 7,
  // so entry 0 creates record 8 and entry 1 creates 9 and 10; both of the latter carry "someday",
  // which gives {1, 9} and {1, 10}.
  struct Case {
    const char* name;
    bool spoil_record_seven;
    Call call;
    std::vector<std::pair<std::int64_t, std::int64_t>> entry_and_record;
  } cases[] = {
      {"add: a stored date that is no date, in the second entry", false,
       batch_add(vlist({add_entry(vlist({5})), add_entry(vlist({8, 9}), 1, "someday")})), {{1, 9}, {1, 10}}},
      {"move: a record that fails its own rules", true, move(vlist({move_entry(3, 3, 4), move_entry(7, 6, 8)})),
       {{1, 7}}},
      {"takeout: a record that fails its own rules", true,
       takeout(vlist({takeout_entry(7, 1, 6), takeout_entry(1, 1, 1)})), {{0, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, because only some of them need record 7 spoilt.
    put(dataset(), c.spoil_record_seven ? with_record_seven_spoilt() : original);
    Value r = c.call(dataset(), context());
    ASSERT_EQ(r.get("error_code"), Value("integrity_validation_failed")) << r.debug_string();
    const Value& detail = r.get("errors_detail");
    Value expected = Value::make_list();
    // The expected text is taken from errors_detail by record id, so this test pins down who a
    // line is assigned to and not its wording. The order of the pairs counts, since whole lists
    // are compared.
    for (auto [entry, record] : c.entry_and_record) {
      std::string line;
      for (const Value& d : detail.as_list())
        if (d.get("record_id") == Value(record)) line = std::string(d.get("message").as_string());
      // Without this stop, a record that has no line would be compared against an empty message,
      // hiding the real cause.
      ASSERT_FALSE(line.empty()) << "no line about record " << record << ": " << r.debug_string();
      expected.push_back(entry_error(entry, "integrity_validation_failed", line, record));
    }
    EXPECT_EQ(r.get("entry_errors"), expected) << r.debug_string();
  }
}

TEST_F(EntryErrorsTest, NoEntryErrorsWithoutARefusedEntry) {
  // `source` has a default, so only the case meant to fail at the gate names another one.
  struct Case {
    const char* name;
    Call call;
    bool ok;
    std::string source = "tool_api";
  } cases[] = {
      {"a batch add that passes", batch_add(vlist({add_entry(vlist({5}))})), true},
      {"a batch edit that passes", batch_edit(vlist({edit_entry(1)})), true},
      {"a move that passes", move(vlist({move_entry(7, 6, 9)})), true},
      {"entries that are no list", takeout(vmap({{"record_id", 1}})), false},
      {"a request the gate refuses", batch_add(vlist({add_entry(vlist({8}))})), false, "app_gui"},
  };
  // The first three cases really write, and the file is not restored in between. They do not
  // collide: the add takes position 5, and the move goes from 6 to 9. Position 8 is still free for
  // the last case, so its refusal can only come from the gate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCallContext ctx = context();
    ctx.source = c.source;
    Value r = c.call(dataset(), ctx);
    EXPECT_EQ(r.get("ok"), Value(c.ok)) << r.debug_string();
    // Checks that the key is absent; an empty list would fail as well.
    EXPECT_FALSE(r.contains("entry_errors")) << r.debug_string();
  }
}

}  // namespace
}  // namespace tundrel
