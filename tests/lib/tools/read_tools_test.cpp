/*
 * Runs the read-only inventory tools, and the payload builders that describe them, against small
 * known datasets and compares whole answers: ids in order, counts, error codes and exact messages.
 * The base fixture stores a five-record dataset before each test; a test that needs other data
 * replaces it with put() before its first call. Requests that should succeed go through call_ok,
 * which unwraps the result, while refused requests call the tool directly and read error_code and
 * message from the response. The audit tests add a hand-written log beside that dataset. Expected
 * values depend on the fixture's layout of five boxes with 81 positions and on a current date of
 * 2025-03-14, so changing a shared record shifts the numbers in many tests.
 */
#include "lib/tools/read_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "lib/store/audit_log.h"
#include "lib/store/file_store_fixture.h"
#include "lib/io/json_io.h"
#include "lib/tool_api/record_search.h"

namespace tundrel::test {
namespace {

// The arguments are Values so that a test can pass null: a null position stands for a taken-out
// tube and a null stored_at for an undated one. A null note is different, since the key is then
// left out of the record altogether.
Value rec(int id, Value box, Value position, Value stored_at, Value cell_line = "HeLa", Value note = Value()) {
  Value r = vmap({{"id", id}, {"box", std::move(box)}, {"position", std::move(position)},
                  {"stored_at", std::move(stored_at)}, {"cell_line", std::move(cell_line)}});
  if (!note.is_null()) r.set("note", std::move(note));
  return r;
}

// Wraps records in a complete document. The cell_line column is declared as a custom field here
// because the statistics and schema tests expect it as the counted field and the color key.
Value doc_with(Value records) {
  Value meta = vmap({{"version", "1.0"},
                     {"box_layout", layout()},
                     {"custom_fields", vlist({vmap({{"key", "cell_line"}, {"label", "Cell line"}, {"type", "str"}})})}});
  return vmap({{"meta", std::move(meta)}, {"inventory", std::move(records)}});
}

// Keeps the order of the records, so comparing its output checks the sorting as well as the
// selection.
std::vector<std::int64_t> ids_of(const Value& records) {
  std::vector<std::int64_t> out;
  for (const Value& r : records.as_list()) out.push_back(r.get("id").as_int());
  return out;
}

// Base of the suites that need the shared dataset. GoogleTest builds a new fixture object for each
// test, so the constructor stores the five records afresh and a test may overwrite them without
// affecting the next one.
class ReadToolsTest : public FileStoreTest {
 protected:
  // Five records: 1-3 active in box 1, 4 taken out, 5 in box 2 without a stored date.
  ReadToolsTest() {
    // Record 4 is inactive because its position is null; this event only records when it left. Its
    // date, 2025-03-10, is the earliest of the three events in the dataset, which the range and
    // timeline tests count on.
    Value takeout = vlist({vmap({{"date", "2025-03-10"}, {"action", "takeout"}, {"positions", vlist({4})}})});
    Value gone = rec(4, 1, Value(), "2025-03-01", "HEK293", "sg2 reporter");
    gone.set("storage_events", takeout);
    // Record 2 has a takeout event and yet keeps position 2, so it still counts as active. This
    // separates the two sources of truth: occupancy follows the position, while the event queries
    // follow storage_events.
    Value moved = rec(2, 1, 2, "2025-03-01", "HEK293", "GFP-reporter line");
    moved.set("storage_events",
              vlist({vmap({{"date", "2025-03-12"}, {"action", "move"}, {"positions", vlist({9})}}),
                     vmap({{"date", "2025-03-13"}, {"action", "takeout"}, {"positions", vlist({2})}})}));
    // Ids follow file order here. Dates are 2025-03-14 for record 1, 2025-03-01 for 2, 3 and 4,
    // and none for 5, so the three equal dates expose how each tool breaks ties.
    put(dataset(), doc_with(vlist({rec(1, 1, 1, "2025-03-14", "HeLa", "first vial"), moved,
                                   rec(3, 1, 3, "2025-03-01", "HeLa", "gfp reporter"), gone,
                                   rec(5, 2, 15, Value(), "HeLa", "undated")})));
  }
  // Takes the tool as a function pointer, so tools with this signature can share it. A response
  // that is not ok is reported with its full text but does not stop the test, because EXPECT is
  // used; the checks that follow then run on whatever "result" holds.
  Value call_ok(Value (*tool)(const fs::path&, const Value&, const ToolCallContext&), Value request) {
    Value out = tool(dataset(), request, context());
    EXPECT_TRUE(out.get("ok").as_bool()) << out.debug_string();
    return out.get("result");
  }
};

// --- Search -------------------------------------------------------------------

TEST_F(ReadToolsTest, SearchRefusesBadFiltersInOrder) {
  struct Case {
    Value request;
    std::string code, message;
  };
  // Two rows carry two bad fields each to fix the order of the checks: mode is reported before
  // record_id, and record_id before box. The box rows separate a value that cannot be read
  // ("nope") from a readable one outside the layout (9 of 5 boxes), which give the same code but
  // different messages. Position has the same split, with 1 and 81 as its limits.
  const std::vector<Case> cases = {
      {vmap({{"mode", "Fuzzy"}}), "invalid_mode", "mode must be fuzzy/exact/keywords"},
      {vmap({{"mode", "bogus"}, {"record_id", "x"}}), "invalid_mode", "mode must be fuzzy/exact/keywords"},
      {vmap({{"record_id", "abc"}, {"box", 99}}), "invalid_record_id", "record_id must be an integer: abc"},
      {vmap({{"box", "nope"}}), "invalid_box", "box must be a valid value: nope"},
      {vmap({{"box", 9}}), "invalid_box", "Validation failed"},
      {vmap({{"position", "zz"}}), "invalid_position", "position must be a valid value: zz"},
      {vmap({{"position", 82}}), "invalid_position", "position must be between 1-81"},
      {vmap({{"position", "0"}}), "invalid_position", "position must be between 1-81"},
      {vmap({{"status", "gone"}}), "invalid_tool_input", "status must be one of: all, active, inactive"},
      {vmap({{"sort_by", "name"}}), "invalid_tool_input", "sort_by must be one of: box, position, stored_at, id"},
      {vmap({{"sort_order", "up"}}), "invalid_tool_input", "sort_order must be one of: asc, desc"},
  };
  for (const auto& c : cases) {
    Value out = tool_search_records(dataset(), c.request, context());
    EXPECT_FALSE(out.get("ok").as_bool()) << c.request.debug_string();
    EXPECT_EQ(out.get("error_code").text(), c.code) << c.request.debug_string();
    EXPECT_EQ(out.get("message").text(), c.message) << c.request.debug_string();
  }
  // Refused searches must leave no trace in the audit log.
  EXPECT_TRUE(audit().empty());
}

TEST_F(ReadToolsTest, SearchModesAndScopes) {
  struct Case {
    Value request;
    std::vector<std::int64_t> ids;
  };
  // Without a sort request the order is stored_at descending, then id descending, which gives 4,
  // 3, 2 for the three records of 2025-03-01. An ascending sort turns the ties round to 2, 3, 4,
  // but a missing value stays last either way. The last row also shows that frozen_at is accepted
  // as another name for stored_at. Status is trimmed and case-folded (" Active "), unlike mode,
  // where "Fuzzy" is refused.
  const std::vector<Case> cases = {
      // "*" is no text: every record, newest stored first, the undated one last.
      {vmap({{"query", "*"}}), {1, 4, 3, 2, 5}},
      {vmap({{"query", "gfp_reporter"}}), {3, 2}},  // separators are one
      {vmap({{"query", "gfp reporter"}, {"case_sensitive", true}}), {3}},
      {vmap({{"query", "gfp reporter"}, {"mode", "exact"}}), {3}},
      {vmap({{"query", "sg reporter"}, {"mode", "keywords"}}), {4}},  // "sg" is inside "sg2"
      {vmap({{"query", "sg reporter"}}), {}},
      {vmap({{"record_id", "2"}}), {2}},
      {vmap({{"status", " Active "}, {"box", "1"}}), {1, 3, 2}},
      {vmap({{"status", "inactive"}}), {4}},
      {vmap({{"sort_by", "id"}, {"sort_order", "asc"}}), {1, 2, 3, 4, 5}},
      // Taken-out record 4 has no position: last in both orders.
      {vmap({{"sort_by", "position"}, {"sort_order", "asc"}}), {1, 2, 3, 5, 4}},
      {vmap({{"sort_by", "position"}, {"sort_order", "desc"}}), {5, 3, 2, 1, 4}},
      {vmap({{"sort_by", "frozen_at"}, {"sort_order", "asc"}}), {2, 3, 4, 1, 5}},
  };
  for (const auto& c : cases) {
    Value result = call_ok(tool_search_records, c.request);
    EXPECT_EQ(ids_of(result.get("records")), c.ids) << c.request.debug_string();
    // None of these requests sets max_results, so the total must equal the number of ids listed.
    EXPECT_EQ(result.get("total_count").as_int(), static_cast<std::int64_t>(c.ids.size()));
  }
}

TEST_F(ReadToolsTest, SearchLocationShortcutAndSlotLookup) {
  // A query of the form box:position is turned into two filters, box 2 and position 15. The text
  // query is then emptied; otherwise "2:15" would also have to match as text and record 5 would be
  // lost.
  Value result = call_ok(tool_search_records, vmap({{"query", "2:15"}}));
  EXPECT_EQ(ids_of(result.get("records")), std::vector<std::int64_t>{5});
  EXPECT_EQ(result.get("applied_filters").get("query_shortcut"), Value("2:15"));
  EXPECT_EQ(result.get("applied_filters").get("box"), Value(2));
  // Position comes back as display text while box stays a number, so the two comparisons use
  // different Value types.
  EXPECT_EQ(result.get("applied_filters").get("position"), Value("15"));
  EXPECT_EQ(result.get("normalized_query"), Value(""));
  EXPECT_EQ(result.get("slot_lookup"),
            vmap({{"box", 2}, {"position", "15"}, {"status", "occupied"}, {"record_count", 1},
                  {"record_ids", vlist({5})}}));

  // No record lies in box 3, so the slot is reported as empty and the hint speaks of the slot
  // instead of the spelling of a query.
  result = call_ok(tool_search_records, vmap({{"box", 3}, {"position", 1}}));
  EXPECT_EQ(result.get("slot_lookup").get("status"), Value("empty"));
  EXPECT_EQ(result.get("suggestions"), vlist({"No matching records at the specified slot; try another box/position"}));
}

TEST_F(ReadToolsTest, SearchSlotConflictCountsAllRecords) {
  // Records 7 and 8 share box 1, position 5. Record 9 is in the same box without a position, so it
  // must not be counted in the slot.
  put(dataset(), doc_with(vlist({rec(7, 1, 5, "2025-01-01"), rec(8, 1, 5, "2025-01-02"), rec(9, 1, Value(), "2025-01-02")})));
  // The text matches neither record, which makes the total 0. The slot lookup must still report
  // both, since it describes the slot itself and not the records left after the text filter; a
  // slot shown as empty here would be wrong.
  Value result = call_ok(tool_search_records, vmap({{"box", 1}, {"position", 5}, {"query", "nothing-like-this"}}));
  EXPECT_EQ(result.get("total_count").as_int(), 0);
  EXPECT_EQ(result.get("slot_lookup").get("status"), Value("conflict"));
  EXPECT_EQ(result.get("slot_lookup").get("record_ids"), vlist({7, 8}));
}

TEST_F(ReadToolsTest, SearchSuggestionsAndCap) {
  // An unmatched query gets spelling and mode hints when it stands alone. Once a structured filter
  // such as status is added, the advice turns to the filters instead.
  Value result = call_ok(tool_search_records, vmap({{"query", "zzz"}}));
  EXPECT_EQ(result.get("suggestions"), vlist({"Try shorter keywords, e.g. 'reporter' or '36'",
                                              "Check for spelling mistakes", "Try tokenized search with keywords mode"}));
  result = call_ok(tool_search_records, vmap({{"query", "zzz"}, {"status", "active"}}));
  EXPECT_EQ(result.get("suggestions"), vlist({"Check structured filters (record_id/box/position/status)"}));

  Value many = Value::make_list();
  // Fills boxes in order, 81 to a box, so that no two records share a slot. With i up to 51 they
  // all fit in box 1, positions 1 to 51.
  for (int i = 1; i <= 51; ++i) many.push_back(rec(i, 1 + (i - 1) / 81, 1 + (i - 1) % 81, "2025-01-01", "HeLa"));
  put(dataset(), doc_with(many));
  result = call_ok(tool_search_records, vmap({{"query", "hela"}, {"max_results", 5}}));
  // max_results shortens only the list that is returned: 51 records match, 5 are shown, and the
  // total still says 51.
  EXPECT_EQ(result.get("total_count").as_int(), 51);
  EXPECT_EQ(result.get("display_count").as_int(), 5);
  // Equal dates: descending id.
  EXPECT_EQ(ids_of(result.get("records")), (std::vector<std::int64_t>{51, 50, 49, 48, 47}));
  EXPECT_EQ(result.get("suggestions"), vlist({"Too many matches; add more keywords to narrow results"}));
}

TEST_F(ReadToolsTest, LoadFailuresArePlainResponses) {
  // The null request shows that a tool accepts no arguments at all. Only the start of the message
  // is compared, since the rest depends on the path and the loader.
  Value out = tool_search_records(root.path() / "inventories" / "missing" / "inventory.yaml", Value(), context());
  EXPECT_EQ(out.get("error_code"), Value("load_failed"));
  EXPECT_EQ(out.get("message").text().rfind("Failed to load YAML file: ", 0), 0u);

  Value d = doc_with(Value::make_list());
  // A dataset with per-box fields is refused as a whole, even if the entry for the box is empty.
  // The details name the offending meta key so that a caller can point to it.
  d["meta"].set("box_fields", vmap({{"1", vmap({})}}));
  put(dataset(), d);
  out = tool_generate_stats(dataset(), Value(), context());
  EXPECT_EQ(out.get("error_code"), Value("unsupported_box_fields"));
  EXPECT_EQ(out.get("details").get("unsupported_meta_key"), Value("box_fields"));
}

// --- Raw entries, free positions, recommendations --------------------------------

TEST_F(ReadToolsTest, RawEntries) {
  // The request is out of order and partly unknown. Entries come back as 1, 3 and not in the order
  // asked, and one found id is enough for the call to succeed, with 99 listed as missing.
  Value result = call_ok(tool_get_raw_entries, vmap({{"ids", vlist({99, 3, 1})}}));
  EXPECT_EQ(ids_of(result.get("entries")), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(result.get("missing_ids"), vlist({99}));
  EXPECT_EQ(result.get("entries").at(0).get("position"), Value("1"));

  // With no id found the call fails, but missing_ids and an empty entries list are still there, at
  // the top level of the response and not under "result". The missing ids are sorted: 99, 98 was
  // asked and 98, 99 is reported.
  Value out = tool_get_raw_entries(dataset(), vmap({{"ids", vlist({99, 98})}}), context());
  EXPECT_EQ(out.get("error_code"), Value("not_found"));
  EXPECT_EQ(out.get("message"), Value("IDs not found: 98, 99"));
  EXPECT_EQ(out.get("missing_ids"), vlist({98, 99}));
  EXPECT_EQ(out.get("entries"), Value::make_list());
}

TEST_F(ReadToolsTest, EmptyPositions) {
  Value result = call_ok(tool_list_empty_positions, vmap({{"box", 1}}));
  ASSERT_EQ(result.get("boxes").size(), 1u);
  const Value& box = result.get("boxes").at(0);
  EXPECT_EQ(box.get("box"), Value("1"));
  // 81 positions less the 3 held. Record 2 holds its slot in spite of its takeout event.
  EXPECT_EQ(box.get("empty_count").as_int(), 78);  // 1-3 held; 4 was taken out
  EXPECT_EQ(box.get("empty_positions").at(0), Value("4"));
  EXPECT_EQ(result.get("total_slots").as_int(), 81);

  // A null request covers the whole layout: five boxes, including the three that hold no record.
  EXPECT_EQ(call_ok(tool_list_empty_positions, Value()).get("boxes").size(), 5u);
  EXPECT_EQ(tool_list_empty_positions(dataset(), vmap({{"box", 7}}), context()).get("message"), Value("Validation failed"));
}

TEST_F(ReadToolsTest, RecommendPositions) {
  // Flattens each recommendation into one string such as "3:1,2,3,", box first and then the
  // positions with a trailing comma, so that boxes, positions and their order are compared in one
  // step.
  auto positions = [](const Value& recs) {
    std::vector<std::string> out;
    for (const Value& r : recs.as_list()) {
      std::string s = r.get("box").text() + ":";
      for (const Value& p : r.get("positions").as_list()) s += p.text() + ",";
      out.push_back(s);
    }
    return out;
  };
  // Box 3 is empty, so the run starts at position 1. The default strategy offers a single run for
  // a preferred box, whereas same_row below offers several.
  Value r = call_ok(tool_recommend_positions, vmap({{"count", 3}, {"box_preference", 3}}));
  EXPECT_EQ(positions(r.get("recommendations")), std::vector<std::string>{"3:1,2,3,"});
  EXPECT_EQ(r.get("recommendations").at(0).get("reason"), Value("consecutive positions"));

  // The runs start at 1, 10 and 19 because a row is nine positions wide: one run per row, none
  // crossing a row end, and three rows offered.
  r = call_ok(tool_recommend_positions, vmap({{"count", 3}, {"box_preference", 3}, {"strategy", "same_row"}}));
  EXPECT_EQ(positions(r.get("recommendations")),
            (std::vector<std::string>{"3:1,2,3,", "3:10,11,12,", "3:19,20,21,"}));
  EXPECT_EQ(r.get("recommendations").at(0).get("score"), Value(90));

  // Despite its name, the strategy gives a fixed result that can be compared exactly. Box 2 holds
  // one record and box 1 three, so they follow the empty boxes in that order; boxes with equal
  // occupancy go by number.
  r = call_ok(tool_recommend_positions, vmap({{"count", 2}, {"strategy", "random"}}));
  // The least occupied boxes first (3, 4, 5 are empty), first free positions.
  EXPECT_EQ(positions(r.get("recommendations")),
            (std::vector<std::string>{"3:1,2,", "4:1,2,", "5:1,2,", "2:1,2,", "1:4,5,"}));
  EXPECT_EQ(r.get("recommendations").at(0).get("reason"), Value("first_available"));

  // Box 1 holds 1-3: the first run starts at 4.
  r = call_ok(tool_recommend_positions, vmap({{"count", 2}, {"box_preference", "1"}}));
  EXPECT_EQ(r.get("recommendations").at(0).get("positions"), vlist({"4", "5"}));

  // Zero, a negative number and text that is no number share one code and message, so a caller
  // need not tell them apart.
  for (Value bad : {Value(0), Value(-1), Value("x")}) {
    Value out = tool_recommend_positions(dataset(), vmap({{"count", bad}}), context());
    EXPECT_EQ(out.get("error_code"), Value("invalid_count"));
    EXPECT_EQ(out.get("message"), Value("count must be greater than 0"));
  }
  EXPECT_EQ(tool_recommend_positions(dataset(), vmap({{"count", 1}, {"box_preference", 8}}), context()).get("error_code"),
            Value("invalid_box"));
}

// --- Statistics ------------------------------------------------------------------

TEST_F(ReadToolsTest, StatsGlobalAndBox) {
  // Only records with a position count by default, so record 4 is left out: 4 records, 4 slots
  // held, and 5 boxes of 81 make 405, leaving 401 empty.
  Value r = call_ok(tool_generate_stats, Value());
  EXPECT_EQ(r.get("record_count").as_int(), 4);
  EXPECT_EQ(r.get("total_capacity").as_int(), 405);
  EXPECT_EQ(r.get("total_occupied").as_int(), 4);
  EXPECT_EQ(r.get("total_empty").as_int(), 401);
  // HeLa comes from records 1, 3 and 5, HEK293 from record 2 alone. Including the inactive record
  // 4 below raises HEK293 to 2.
  EXPECT_EQ(r.get("cell_lines"), vmap({{"HeLa", 3}, {"HEK293", 1}}));
  EXPECT_EQ(r.get("field_value_counts").get("key"), Value("cell_line"));
  EXPECT_EQ(r.get("boxes").get("1").get("occupied").as_int(), 3);
  EXPECT_EQ(r.get("occupancy").get("1"), vlist({"1", "2", "3"}));
  EXPECT_EQ(r.get("inventory_preview").size(), 4u);
  EXPECT_FALSE(r.get("inventory_omitted").as_bool());

  r = call_ok(tool_generate_stats, vmap({{"include_inactive", "yes"}}));
  EXPECT_EQ(r.get("record_count").as_int(), 5);
  EXPECT_EQ(r.get("cell_lines"), vmap({{"HeLa", 3}, {"HEK293", 2}}));  // ties keep first-seen order

  // Four records are listed for the box but only three slots are held: record 4 belongs to box 1
  // without taking up space, so 3 and 78 still add up to 81.
  r = call_ok(tool_generate_stats, vmap({{"box", "1"}, {"include_inactive", true}}));
  EXPECT_EQ(r.get("box_occupied").as_int(), 3);
  EXPECT_EQ(r.get("box_empty").as_int(), 78);
  EXPECT_EQ(ids_of(r.get("box_records")), (std::vector<std::int64_t>{1, 2, 3, 4}));  // no position sorts last

  // Both pairs deduce to the same type, pair of const char*, which the braced list needs. The
  // words are refused although "yes" was accepted above, so text is read as a boolean only when it
  // is a known word.
  for (auto [key, value] : {std::pair{"include_inactive", "maybe"}, std::pair{"full_records_for_gui", "sure"}}) {
    Value out = tool_generate_stats(dataset(), vmap({{key, value}}), context());
    EXPECT_EQ(out.get("error_code"), Value("invalid_tool_input"));
    EXPECT_EQ(out.get("message"), Value(std::string(key) + " must be a boolean"));
  }
  EXPECT_EQ(tool_generate_stats(dataset(), vmap({{"box", 6}}), context()).get("message"), Value("Validation failed"));
}

TEST_F(ReadToolsTest, StatsPreviewLimit) {
  Value many = Value::make_list();
  // 101 records fill box 1 with 81 and put the other 20 in box 2, as i = 82 gives box 2, position
  // 1.
  for (int i = 1; i <= 101; ++i) many.push_back(rec(i, 1 + (i - 1) / 81, 1 + (i - 1) % 81, "2025-01-01"));
  put(dataset(), doc_with(many));
  Value r = call_ok(tool_generate_stats, Value());
  EXPECT_TRUE(r.get("inventory_omitted").as_bool());
  EXPECT_EQ(r.get("inventory_omitted_reason"), Value("record_count_exceeds_limit"));
  // Over the limit the preview is left out entirely, not cut short, so that no caller takes a part
  // for the whole. The reason and the next actions stand in for it.
  EXPECT_FALSE(r.contains("inventory_preview"));
  EXPECT_EQ(r.get("next_actions"), vlist({"Call generate_stats with box=<box_id> to inspect one box.",
                                          "Use search_records with a non-empty query and structured filters for "
                                          "targeted lookup."}));
  // The flag lifts the limit, and all 101 records must come back.
  r = call_ok(tool_generate_stats, vmap({{"full_records_for_gui", true}}));
  EXPECT_EQ(r.get("inventory_preview").size(), 101u);
}

// --- Recent, takeout events, timeline ---------------------------------------------

TEST_F(ReadToolsTest, RecentStored) {
  struct Case {
    Value request;
    std::vector<std::int64_t> ids;
  };
  // Today is 2025-03-14; records 2-4 were stored on 2025-03-01, 13 days ago.
  const std::vector<Case> cases = {
      {Value(), {1, 2, 3, 4}},
      {vmap({{"count", 2}}), {1, 2}},
      {vmap({{"days", 12}}), {1}},
      {vmap({{"days", 13}}), {1, 2, 3, 4}},  // the first day of the window counts, at any hour
      {vmap({{"days", 0}}), {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(call_ok(tool_recent_stored, c.request).get("records")), c.ids) << c.request.debug_string();
  }
  // The older tool name takes the same request. The response gives both the limit asked for and
  // the number returned.
  Value r = call_ok(tool_recent_frozen, vmap({{"count", 1}}));
  EXPECT_EQ(r.get("limit"), Value(1));
  EXPECT_EQ(r.get("count"), Value(1));
  struct Bad {
    Value request;
    const char* message;
  } bad[] = {
      {vmap({{"days", "soon"}}), "days must be an integer >= 0"},
      {vmap({{"days", -1}}), "days must be an integer >= 0"},
      {vmap({{"count", 1.5}}), "count must be an integer >= 0"},
      {vmap({{"count", -1}}), "count must be an integer >= 0"},
  };
  for (const auto& b : bad) {
    Value out = tool_recent_stored(dataset(), b.request, context());
    EXPECT_EQ(out.get("error_code"), Value("invalid_tool_input")) << b.request.debug_string();
    EXPECT_EQ(out.get("message"), Value(b.message)) << b.request.debug_string();
  }
}

TEST_F(ReadToolsTest, TakeoutEvents) {
  struct Case {
    Value request;
    std::string mode;
    std::int64_t records, events;
  };
  // The dataset holds three events: a move (03-12) and a takeout (03-13) on record 2, and a
  // takeout (03-10) on record 4. The range up to 03-12 therefore takes one event from each record.
  // The mode tells which date filter was used, and an action filter alone leaves it at "all". With
  // max_records 2 both records are still counted but only two events, so the cap bears on events
  // and not just on records.
  const std::vector<Case> cases = {
      {Value(), "all", 2, 3},
      {vmap({{"action", "取出"}}), "all", 2, 2},
      {vmap({{"action", "Move"}}), "all", 1, 1},
      {vmap({{"date", "2025-03-13"}}), "single", 1, 1},
      {vmap({{"start_date", "2025-03-10"}, {"end_date", "2025-03-12"}}), "range", 2, 2},
      {vmap({{"days", 2}}), "days", 1, 2},  // 2025-03-12 .. today, both ends included
      {vmap({{"max_records", 2}}), "all", 2, 2},
  };
  for (const auto& c : cases) {
    Value r = call_ok(tool_query_takeout_events, c.request);
    EXPECT_EQ(r.get("mode"), Value(c.mode)) << c.request.debug_string();
    EXPECT_EQ(r.get("record_count").as_int(), c.records) << c.request.debug_string();
    EXPECT_EQ(r.get("event_count").as_int(), c.events) << c.request.debug_string();
  }
  // The cap: the first record's 2 events, and 1 event of the second.
  Value r = call_ok(tool_query_takeout_events, vmap({{"max_records", 3}}));
  EXPECT_EQ(r.get("records").at(0).get("events").size(), 2u);
  EXPECT_EQ(r.get("records").at(1).get("events").size(), 1u);
  // Positions inside events are turned into display text too: the stored number 9 comes back as
  // "9".
  EXPECT_EQ(r.get("records").at(0).get("events").at(0).get("positions"), vlist({"9"}));

  EXPECT_EQ(tool_query_takeout_events(dataset(), vmap({{"action", "thaw"}}), context()).get("message"),
            Value("Action must be takeout/move"));
  // Month 13 has the right shape but is no calendar date, and it must be refused instead of
  // matching nothing.
  EXPECT_EQ(tool_query_takeout_events(dataset(), vmap({{"date", "2025-13-01"}}), context()).get("error_code"),
            Value("invalid_date"));
}

TEST_F(ReadToolsTest, CollectTimeline) {
  Value r = call_ok(tool_collect_timeline, vmap({{"days", 3}}));
  // The dates run from the newest to the oldest. Each of the three days holds one operation:
  // record 1 stored, then the takeout and the move of record 2.
  EXPECT_EQ(r.get("sorted_dates"), vlist({"2025-03-14", "2025-03-13", "2025-03-12"}));
  EXPECT_EQ(r.get("summary"), vmap({{"active_days", 3}, {"total_ops", 3}, {"frozen", 1}, {"takeout", 1}, {"move", 1}}));
  EXPECT_EQ(r.get("timeline").get("2025-03-12").get("move").at(0).get("record").get("id"), Value(2));

  r = call_ok(tool_collect_timeline, vmap({{"all_history", true}}));
  // Seven is four dated storings (records 1 to 4) plus three events. Record 5 has no stored date
  // and adds nothing.
  EXPECT_EQ(r.get("summary").get("total_ops").as_int(), 7);
}

// --- Audit timeline -------------------------------------------------------------

class AuditTimelineTest : public ReadToolsTest {
 protected:
  // Writes the log by hand, one JSON object per line in the order given, so a test can set
  // sequence numbers, gaps and disorder freely. Any earlier log is replaced. The directory is
  // created first, because opening the file does not create it, and the stream is closed on
  // return, so the text is on file before a tool reads it.
  void write_events(const std::vector<Value>& events) {
    fs::path log = get_audit_log_path(inventories(), dataset());
    fs::create_directories(log.parent_path());
    std::ofstream out(log, std::ios::binary);
    for (const Value& e : events) out << dump_json(e) << "\n";
  }
  // The position in the details is a number on purpose, so that a test can see it come back as
  // text. An empty day leaves "T10:00:00" as the timestamp, so a test that wants a blank or
  // missing one must change the event afterwards.
  static Value event(int seq, std::string action, std::string day, std::string status = "success") {
    return vmap({{"audit_seq", seq}, {"action", action}, {"status", status}, {"timestamp", day + "T10:00:00"},
                 {"details", vmap({{"position", 5}})}});
  }
  static std::vector<std::int64_t> seqs(const Value& items) {
    std::vector<std::int64_t> out;
    for (const Value& e : items.as_list()) out.push_back(e.get("audit_seq").as_int());
    return out;
  }
};

TEST_F(AuditTimelineTest, PagesAndFilters) {
  write_events({event(1, "add_entry", "2025-03-01"), event(2, "takeout", "2025-03-02", ""),
                event(3, "move", "2025-03-03", "failed"), event(4, "takeout", "2025-03-04")});
  struct Case {
    Value request;
    std::vector<std::int64_t> seqs;
    std::int64_t total;
  };
  // Items come newest first. The total counts the events that pass the filters, before paging:
  // limit 2 with offset 1 skips event 4 and returns 3 and 2, yet the total stays 4. A null or
  // empty limit means none was given, and the action "ALL" filters nothing out.
  const std::vector<Case> cases = {
      {Value(), {4, 3, 2, 1}, 4},
      {vmap({{"limit", ""}}), {4, 3, 2, 1}, 4},
      {vmap({{"limit", 2}, {"offset", 1}}), {3, 2}, 4},
      {vmap({{"limit", Value()}}), {4, 3, 2, 1}, 4},
      {vmap({{"action_filter", "takeout"}}), {4, 2}, 2},
      {vmap({{"status_filter", "success"}, {"action_filter", "ALL"}}), {4, 2, 1}, 3},  // empty status reads as success
      {vmap({{"start_date", "2025-03-02"}, {"end_date", "2025-03-03"}}), {3, 2}, 2},
  };
  for (const auto& c : cases) {
    Value r = call_ok(tool_list_audit_timeline, c.request);
    EXPECT_EQ(seqs(r.get("items")), c.seqs) << c.request.debug_string();
    EXPECT_EQ(r.get("total").as_int(), c.total) << c.request.debug_string();
  }
  Value r = call_ok(tool_list_audit_timeline, vmap({{"limit", 1}}));
  EXPECT_EQ(r.get("items").at(0).get("details").get("position"), Value("5"));
}

TEST_F(AuditTimelineTest, RefusesBadPaging) {
  struct Case {
    Value request;
    std::string code, message;
  };
  // An explicit 0 is refused, while a null limit is allowed. A date must have the dashed form and
  // also exist: 2025-02-30 gets the same answer as the one with slashes. Two valid dates in the
  // wrong order have a code of their own.
  const std::vector<Case> cases = {
      {vmap({{"limit", 0}}), "invalid_limit", "limit must be null or an integer >= 1"},
      {vmap({{"limit", 2.5}}), "invalid_limit", "limit must be null or an integer >= 1"},
      {vmap({{"limit", "ten"}}), "invalid_limit", "limit must be null or an integer >= 1"},
      {vmap({{"offset", -1}}), "invalid_offset", "offset must be an integer >= 0"},
      {vmap({{"start_date", "2025/03/01"}}), "invalid_date", "start_date must be YYYY-MM-DD"},
      {vmap({{"end_date", "2025-02-30"}}), "invalid_date", "end_date must be YYYY-MM-DD"},
      {vmap({{"start_date", "2025-03-05"}, {"end_date", "2025-03-01"}}), "invalid_date_range",
       "start_date must be <= end_date"},
  };
  for (const auto& c : cases) {
    Value out = tool_list_audit_timeline(dataset(), c.request, context());
    EXPECT_EQ(out.get("error_code").text(), c.code) << c.request.debug_string();
    EXPECT_EQ(out.get("message").text(), c.message) << c.request.debug_string();
  }
}

TEST_F(AuditTimelineTest, EdgesOfBoundsAndPages) {
  // Events 1 and 2 cover the two ways of having no time: a timestamp that is there but empty, and
  // a key that is absent.
  Value blank = event(1, "a", "");
  blank.set("timestamp", "");
  Value missing = event(2, "a", "");
  missing.erase("timestamp");
  write_events({blank, missing, event(3, "a", "2025-03-01"), event(4, "a", "2025-03-02")});
  // Adding an offset to this limit would overflow a signed 64-bit integer, which is undefined
  // behavior in C++. The paging must therefore get its end without that sum.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Value request;
    std::vector<std::int64_t> seqs;
  };
  const std::vector<Case> cases = {
      // An event without a (non-blank) timestamp fails every bound, an end bound alone too.
      {vmap({{"end_date", "2025-03-01"}}), {3}},
      {vmap({{"start_date", "2025-03-01"}}), {4, 3}},
      // The largest limit with an offset still gives the rest of the log.
      {vmap({{"limit", kMax}, {"offset", 1}}), {3, 2, 1}},
      {vmap({{"limit", kMax}, {"offset", 3}}), {1}},
  };
  for (const auto& c : cases) {
    Value r = call_ok(tool_list_audit_timeline, c.request);
    EXPECT_EQ(seqs(r.get("items")), c.seqs) << c.request.debug_string();
  }
}

TEST_F(AuditTimelineTest, OutOfOrderSequencesAreSortedWhenFiltered) {
  // In the file, event 2 comes after event 3 and also has the later date. Reading the lines
  // backwards or sorting by time would give 2, 3; the expected 3, 2 comes only from sorting by
  // sequence number.
  write_events({event(1, "add_entry", "2025-03-01"), event(3, "takeout", "2025-03-02"),
                event(2, "takeout", "2025-03-03")});
  Value r = call_ok(tool_list_audit_timeline, vmap({{"action_filter", "takeout"}}));
  EXPECT_EQ(seqs(r.get("items")), (std::vector<std::int64_t>{3, 2}));
}

TEST_F(AuditTimelineTest, UnfilteredPageTotalFromNewestSequence) {
  // The page stops reading early; the newest number stands for the total.
  write_events({event(1, "a", "2025-03-01"), event(2, "a", "2025-03-01"), event(10, "a", "2025-03-02")});
  // Three events are in the log but the newest is numbered 10, so an unfiltered page reports 10.
  // The total equals the number of events only when the numbering starts at 1 and has no gaps.
  Value r = call_ok(tool_list_audit_timeline, vmap({{"limit", 1}}));
  EXPECT_EQ(seqs(r.get("items")), std::vector<std::int64_t>{10});
  EXPECT_EQ(r.get("total").as_int(), 10);
}

// The scan's buffer-reusing blob must give exactly the shared blob.
TEST(ReadSearchBlob, SameAsSharedBlob) {
  // The records mix what text folding can treat differently: runs of separators, leading and
  // trailing spaces, wide and no-break spaces, a control character, non-ASCII letters, numbers,
  // dates, nulls and nested lists and maps. In "\x1fTab" the escape ends before the T, which is no
  // hex digit; a letter from a to f there would be taken into it.
  const std::vector<Value> records = {
      vmap({{"id", 1}, {"note", "  GFP__Reporter - line  "}, {"box", -5}, {"flag", true}}),
      vmap({{"id", 2}, {"note", "细胞\u3000株 HeLa"}, {"ratio", 1.5}, {"stored_at", Date{2025, 3, 1}}}),
      vmap({{"id", 3}, {"tags", vlist({"A-b", 7, Value(), vmap({{"x", 1}})})}, {"empty", ""}, {"blank", " \t "}}),
      vmap({{"record_id", 4}, {"storage_events", vlist({vmap({{"date", "2025-01-01"}}) })}, {"nbsp", "a\u00a0B"}}),
      vmap({{"id", 5}, {"x", "\x1fTab\tEnd_"}, {"mixed", "Ünïcode-Text"}}),
  };
  // Declared outside the loops so that the same buffer serves all ten calls. Text left over from
  // the previous record would then show up as a difference.
  std::string blob;
  for (const Value& r : records) {
    for (bool cs : {false, true}) {
      build_record_search_blob(blob, r, cs);
      EXPECT_EQ(blob, record_search_blob(r, cs)) << r.debug_string();
    }
  }
}

// --- Payloads -----------------------------------------------------------------------

TEST(ReadPayloads, DatasetSchema) {
  // A document that is not a map gives null and no error, unlike a map with an empty meta, which
  // below gives a payload with an empty box_layout.
  EXPECT_TRUE(build_inventory_dataset_schema_payload(Value("x")).is_null());
  Value d = doc_with(Value::make_list());
  Value p = build_inventory_dataset_schema_payload(d);
  EXPECT_EQ(p.get("box_layout"), layout());
  EXPECT_EQ(p.get("structural_fields").size(), 5u);
  EXPECT_EQ(p.get("structural_fields").at(2),
            vmap({{"key", "position"}, {"type", "integer-or-null"}, {"nullable", true}}));
  // Old field names point to the current ones, so a client can still understand datasets or
  // requests that use them.
  EXPECT_EQ(p.get("alias_map").get("frozen_at"), Value("stored_at"));
  EXPECT_EQ(p.get("alias_map").get("thaw_events"), Value("storage_events"));
  EXPECT_EQ(p.get("color_key"), Value("cell_line"));
  bool has_cell_line = false;
  // Each custom field may carry only the keys listed here, so a new key in the payload fails the
  // test until it is added. The flag is needed because an empty list would pass the inner loop
  // without checking anything.
  for (const Value& f : p.get("custom_fields").as_list()) {
    if (f.get("key") == Value("cell_line")) has_cell_line = true;
    for (const auto& e : f.as_map()) {
      const std::string k(e.key());
      EXPECT_TRUE(k == "key" || k == "label" || k == "type" || k == "required" || k == "default" || k == "options" ||
                  k == "multiline")
          << k;
    }
  }
  EXPECT_TRUE(has_cell_line);
  EXPECT_EQ(build_inventory_dataset_schema_payload(vmap({{"meta", vmap({})}})).get("box_layout"), Value::make_map());
}

// What a shape's type says a value may be.
bool value_has_shape_type(const Value& v, const std::string& type) {
  if (type == "string") return v.is_string();
  if (type == "string-or-null") return v.is_string() || v.is_null();
  if (type == "integer") return v.is_int();
  if (type == "integer-or-null") return v.is_int() || v.is_null();
  if (type == "boolean") return v.is_bool();
  if (type.rfind("object", 0) == 0) return v.is_map();
  if (type.rfind("array<", 0) == 0) {
    if (!v.is_list()) return false;
    // Strips "array<" (6 characters) and the closing ">", hence size minus 7: "array<string>" has
    // 13 characters, and 6 characters from index 6 give "string". The recursion handles nested
    // arrays. An empty list passes with any item type.
    const std::string item = type.substr(6, type.size() - 7);
    for (const Value& e : v.as_list())
      if (!value_has_shape_type(e, item)) return false;
    return true;
  }
  return false;
}

// A shape's fields describe a real result: the same names, in the result's
// order, optional ones only where the result may leave them out, and every
// value of the type the shape gives. Every field is described.
void expect_shape_describes(const Value& fields, const Value& result, const std::string& label) {
  // The label is added to each failure message below, which tells apart the several calls made
  // from one test.
  SCOPED_TRACE(label);
  std::vector<std::string> described, required;
  for (const Value& f : fields.as_list()) {
    const std::string name = f.get("name").text();
    EXPECT_FALSE(f.get("description").text().empty()) << name << " has no description";
    described.push_back(name);
    // A field is optional only if it says so with a true boolean; a missing or non-boolean flag
    // makes it required.
    if (!f.get("optional").is_bool() || !f.get("optional").as_bool()) required.push_back(name);
    // A field that is absent is skipped here and left to the required check, but an optional field
    // that is present must still have its type.
    if (const Value* v = result.find(name)) {
      EXPECT_TRUE(value_has_shape_type(*v, f.get("type").text()))
          << name << " is " << v->debug_string() << ", not " << f.get("type").text();
    }
  }
  std::vector<std::string> present;
  for (const auto& e : result.as_map()) present.push_back(std::string(e.key()));
  for (const std::string& name : required)
    EXPECT_NE(std::find(present.begin(), present.end(), name), present.end()) << name << " is missing from the result";
  for (const std::string& name : present)
    EXPECT_NE(std::find(described.begin(), described.end(), name), described.end()) << name << " is not described";
}

TEST_F(ReadToolsTest, ResponseShapesDescribeTheResultsOfTheTools) {
  Value p = build_inventory_response_shapes_payload();
  const Value& search = p.get("inventory_search");
  EXPECT_EQ(search.get("route"), Value("GET /api/v1/inventory/search"));
  const Value& filter = p.get("inventory_filter");
  EXPECT_EQ(filter.get("route"), Value("GET /api/v1/inventory/filter"));
  EXPECT_EQ(filter.get("notes").at(0), Value("rows[] returns Overview-table rows, not raw inventory records."));
  for (const Value* shape : {&search, &filter}) {
    // An ASSERT is used because the loop after it would pass on an empty list.
    ASSERT_GT(shape->get("notes").size(), 0u);
    for (const Value& note : shape->get("notes").as_list()) EXPECT_FALSE(note.text().empty());
  }

  // A search with and without a slot, and filters with and without rows.
  const Value slot_search = call_ok(tool_search_records, vmap({{"box", 1}, {"position", 1}}));
  ASSERT_TRUE(slot_search.contains("slot_lookup"));
  expect_shape_describes(search.get("result_fields"), slot_search, "search at a slot");
  expect_shape_describes(search.get("result_fields"), call_ok(tool_search_records, vmap({{"query", "hela"}})),
                         "text search");
  expect_shape_describes(search.get("nested_objects").get("applied_filters"), slot_search.get("applied_filters"),
                         "search filters");
  expect_shape_describes(search.get("nested_objects").get("slot_lookup"), slot_search.get("slot_lookup"), "slot");

  const Value rows = call_ok(tool_filter_records, Value::make_map());
  // A keyword that matches nothing brings out the suggestions, which the result with rows need not
  // have.
  const Value no_rows = call_ok(tool_filter_records, vmap({{"keyword", "no such text anywhere"}}));
  ASSERT_TRUE(no_rows.contains("suggestions"));
  expect_shape_describes(filter.get("result_fields"), rows, "filter with rows");
  expect_shape_describes(filter.get("result_fields"), no_rows, "filter without rows");
  expect_shape_describes(filter.get("nested_objects").get("applied_filters"), rows.get("applied_filters"),
                         "filter filters");
  // "rows[]" is the literal key of the nested shape and describes one element, so it is compared
  // with the first row and not with the list.
  expect_shape_describes(filter.get("nested_objects").get("rows[]"), rows.get("rows").at(0), "row");
}

// Adds nothing to the shared dataset; it only gives the table queries a suite name of their own.
class FilterRecordsTest : public ReadToolsTest {};

TEST_F(FilterRecordsTest, QueriesTheOverviewTable) {
  Value all = call_ok(tool_filter_records, Value::make_map());
  EXPECT_EQ(all.get("total_count"), Value(4));  // active records only by default
  EXPECT_EQ(all.get("applied_filters").get("sort_by"), Value("location"));
  // Text is accepted as a boolean in any case, and record 4 joins the count.
  Value with_inactive = call_ok(tool_filter_records, vmap({{"include_inactive", "YES"}}));
  EXPECT_EQ(with_inactive.get("total_count"), Value(5));
  Value box2 = call_ok(tool_filter_records, vmap({{"box", 2}}));
  EXPECT_EQ(box2.get("total_count"), Value(1));
  Value none = call_ok(tool_filter_records, vmap({{"keyword", "no such text anywhere"}}));
  EXPECT_EQ(none.get("total_count"), Value(0));
  EXPECT_EQ(none.get("suggestions"), vlist({"Try fewer filters or clear one column filter",
                                            "Check keyword spelling and current box/color filters",
                                            "Set include_inactive=true if the record may have been taken out"}));
}

TEST_F(FilterRecordsTest, RefusesBadInput) {
  struct Case {
    Value request;
    const char* code;
    const char* message;
  } cases[] = {
      {vmap({{"include_inactive", "maybe"}}), "invalid_tool_input", "include_inactive must be a boolean"},
      {vmap({{"include_inactive", 2}}), "invalid_tool_input", "include_inactive must be a boolean"},
      {vmap({{"box", "nine"}}), "invalid_box", "box must be a valid value: nine"},
      {vmap({{"box", 99}}), "invalid_box", "Validation failed"},
      {vmap({{"limit", -1}}), "invalid_tool_input", "limit must be null or an integer >= 1"},
      {vmap({{"limit", "ten"}}), "invalid_tool_input", "limit must be null or an integer >= 1"},
      {vmap({{"offset", -1}}), "invalid_tool_input", "offset must be an integer >= 0"},
      {vmap({{"offset", 1.5}}), "invalid_tool_input", "offset must be an integer >= 0"},
      {vmap({{"column_filters", vmap({{"colour", vmap({{"type", "text"}, {"text", "x"}})}})}}), "invalid_tool_input",
       "Unknown filter column: colour"},
      {vmap({{"sort_order", "up"}}), "invalid_tool_input", "sort_order must be one of: asc, desc"},
  };
  // Taken before the calls so that the comparison after the loop shows the dataset file unchanged
  // to the byte.
  const std::string before = read_file(dataset());
  for (const auto& c : cases) {
    Value out = tool_filter_records(dataset(), c.request, context());
    EXPECT_EQ(out.get("ok"), Value(false)) << c.request.debug_string();
    EXPECT_EQ(out.get("error_code"), Value(c.code)) << c.request.debug_string();
    EXPECT_EQ(out.get("message"), Value(c.message)) << c.request.debug_string();
  }
  EXPECT_EQ(read_file(dataset()), before);
  EXPECT_TRUE(audit().empty());
  // Kept out of the table because the message lists the sortable columns. Only its start and the
  // presence of the allowed list are checked, so that a new column does not break the test.
  Value bad_sort = tool_filter_records(dataset(), vmap({{"sort_by", "colour"}}), context());
  EXPECT_EQ(bad_sort.get("error_code"), Value("invalid_tool_input"));
  EXPECT_EQ(bad_sort.get("details").get("field"), Value("sort_by"));
  EXPECT_TRUE(bad_sort.get("details").get("allowed").is_list());
  EXPECT_EQ(std::string(bad_sort.get("message").as_string()).rfind("sort_by must be one of: ", 0), 0u);
}

}  // namespace
}  // namespace tundrel::test
