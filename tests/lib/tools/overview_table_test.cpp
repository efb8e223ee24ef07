/*
 * Checks how stored records become the overview table, working on documents in memory.
 * build_overview_table_projection() orders the records and turns them into rows of display texts,
 * optionally with rows for free slots; query_overview_table() filters, sorts and pages such rows
 * and reports the filters it applied. Column lists, export rows and unique value counts are
 * checked as well. A projected row points back at its record, so the record list has to outlive
 * the projection.
 */
#include "lib/tools/overview_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/store/file_store_fixture.h"

namespace tundrel::test {
namespace {

// Boxes 1-2 of 9x9, cell_line (colour key) and passage (int) declared.
Value table_meta(Value lay = layout(9, 9, vlist({1, 2}))) {
  // The layout is part of the meta, but the projection and query functions also take it as an
  // argument. A test with a layout of its own must therefore pass the same one in both places.
  return vmap({{"box_layout", std::move(lay)},
               {"custom_fields", vlist({vmap({{"key", "cell_line"}, {"type", "str"}}),
                                        vmap({{"key", "passage"}, {"type", "int"}})})}});
}

// Both date names are filled with one value, so the frozen_at column has something to show. A null
// position makes a record that is no longer in its box.
Value rec(Value id, Value box, Value position, Value cell_line, Value note = "") {
  return vmap({{"id", std::move(id)}, {"box", std::move(box)}, {"position", std::move(position)},
               {"frozen_at", "2024-01-02"}, {"stored_at", "2024-01-02"}, {"cell_line", std::move(cell_line)},
               {"note", std::move(note)}});
}

// Takes one column's texts in row order, so a test can check filtering and sorting by comparing a
// list of ids. Values are turned to text, which is why numeric ids are expected as "1" and "2".
std::vector<std::string> col(const Value& result, const std::string& column) {
  std::vector<std::string> out;
  for (const Value& row : result.get("rows").as_list()) out.push_back(row.get("values").get(column).text());
  return out;
}

TEST(OverviewTableTest, ColumnsInOrderForTableAndCsv) {
  Value meta = table_meta();
  // The last argument chooses between the table, with a single location column, and the CSV, where
  // box and position stand apart. The other columns keep the same order.
  EXPECT_EQ(export_columns(meta, Value::make_list(), false),
            (std::vector<std::string>{"id", "location", "frozen_at", "cell_line", "note", "passage", "thaw_events"}));
  EXPECT_EQ(export_columns(meta, Value::make_list(), true),
            (std::vector<std::string>{"id", "box", "position", "frozen_at", "cell_line", "note", "passage",
                                      "thaw_events"}));
}

// Rows belong to the record they were built from, even when ids repeat or are missing.
TEST(OverviewTableTest, RowsArePairedWithTheirOwnRecordWhenIdsRepeatOrAreMissing) {
  Value records = vlist({rec(7, 2, 5, "HeLa"), rec(7, 1, 3, "K562"), rec(Value(), 1, 9, "Jurkat")});
  OverviewProjection p = build_overview_table_projection(records, table_meta(), layout(9, 9, vlist({1, 2})), false);
  // The rows are indexed directly below, so a wrong count has to end the test here.
  ASSERT_EQ(p.rows.size(), 3u);
  // Ordered box, position, id.
  EXPECT_EQ(p.rows[0].record, &records.as_list()[1]);
  EXPECT_EQ(p.rows[0].box, Value(1));
  EXPECT_EQ(p.rows[0].color_value, "K562");
  EXPECT_EQ(p.rows[1].record, &records.as_list()[2]);
  EXPECT_TRUE(p.rows[1].record_id.is_null());
  EXPECT_EQ(p.rows[1].color_value, "Jurkat");
  EXPECT_EQ(p.rows[2].record, &records.as_list()[0]);
  EXPECT_EQ(p.rows[2].box, Value(2));
  EXPECT_EQ(p.rows[2].color_value, "HeLa");
  // Index 1 is the location column, right after id; the other tests that use values[1] count on
  // the same order.
  EXPECT_EQ(p.rows[2].values[1], "2:5");
}

TEST(OverviewTableTest, CellTexts) {
  // In a 9 by 9 alphanumeric layout the letter is the row: position 1 is A1, 10 starts the second
  // row as B1 and 11 is B2. The tag is set for box 2 only.
  Value lay = layout(9, 9, vlist({1, 2}));
  lay.set("indexing", "alphanumeric");
  lay.set("box_tags", vmap({{"2", "Media"}}));
  // A record with a box but no position. The line break and the non-ASCII characters are there to
  // show up any loss in the cell texts.
  Value moved = rec(3, Value(), Value(), "细胞", "多行\n笔记");
  moved.set("box", 2);
  moved.set("tags", vlist({"a", "细"}));
  moved.set("thaw_events", vlist({vmap({{"date", "2024-03-01"}, {"action", "move"}, {"positions", vlist({1})},
                                        {"from_position", 1}, {"to_position", 10}}),
                                  vmap({{"date", "2024-04-01"}, {"action", "takeout"}, {"positions", vlist({10})}})}));
  Value live = rec(4, 2, 11, "HeLa");
  Value meta = table_meta(lay);
  Value records = vlist({moved, live});
  OverviewProjection p = build_overview_table_projection(records, meta, lay, false);
  ASSERT_EQ(p.rows.size(), 2u);
  // The live record is second in the input but first in the table, since a record without a
  // position sorts after the placed ones of its box.
  const OverviewRow& active = p.rows[0];
  EXPECT_EQ(active.row_kind, "active");
  EXPECT_EQ(active.values[1], "2 (Media):B2");
  const OverviewRow& gone = p.rows[1];
  EXPECT_EQ(gone.row_kind, "taken_out");
  EXPECT_FALSE(gone.active);
  EXPECT_EQ(gone.values[1], "");
  // Events are joined with "; ". A move shows both ends in the layout's own labels, 1 to 10
  // becoming A1->B1, while a takeout shows only its date and action.
  EXPECT_EQ(gone.values.back(), "2024-03-01 move A1->B1; 2024-04-01 takeout");
  // A list value is JSON with its characters kept.
  Value rows = build_export_rows(records, meta, true).get("rows");
  EXPECT_EQ(rows.at(1).get("tags"), Value::null_value());  // not a declared column
  // The export keeps the bare box number, without the "(Media)" tag that the table's location text
  // carries.
  EXPECT_EQ(rows.at(0).get("box"), Value(2));
  EXPECT_EQ(rows.at(0).get("position"), Value("B2"));
  EXPECT_EQ(rows.at(1).get("position"), Value(""));
  // The copy declares tags as a column; the records stay the same, so the declaration alone
  // decides whether the value is shown.
  Value meta2 = meta;
  meta2["custom_fields"].push_back(vmap({{"key", "tags"}, {"type", "str"}}));
  OverviewProjection p2 = build_overview_table_projection(records, meta2, lay, false);
  EXPECT_EQ(p2.rows[1].values[*p2.column_index("tags")], "[\"a\", \"细\"]");
  EXPECT_EQ(p2.rows[1].search_text.find("3 "), std::string::npos);  // the id is not searchable
}

TEST(OverviewTableTest, EmptySlotsFillEveryFreePosition) {
  Value records = vlist({rec(1, 1, 1, "A"), rec(2, 1, 2, "B"), rec(3, 1, 3, "C"), rec(4, 1, Value(), "D")});
  Value lay = layout(9, 9, vlist({1}));
  OverviewProjection p = build_overview_table_projection(records, table_meta(lay), lay, true);
  // Four records give four rows, the one without a position included. Three of the 81 positions
  // are held, which leaves 78 free slots.
  ASSERT_EQ(p.rows.size(), 4u + 78u);
  // Slot rows come after the record rows, so index 4 is the first of them, at the lowest free
  // position.
  const OverviewRow& slot = p.rows[4];
  EXPECT_EQ(slot.row_kind, "empty_slot");
  EXPECT_TRUE(slot.active);
  EXPECT_EQ(slot.record, nullptr);
  EXPECT_TRUE(slot.record_id.is_null());
  EXPECT_EQ(slot.position, Value(4));
  for (std::size_t i = 0; i < slot.values.size(); ++i) EXPECT_EQ(slot.values[i], i == 1 ? "1:4" : "") << i;

  // Without box_numbers or box_count: the records' own boxes.
  Value bare = vmap({{"rows", 2}, {"cols", 2}});
  // A 2 by 2 box holds four positions: one record and three free slots make four rows. Box 3 can
  // only be known from the record, because the layout names no boxes.
  OverviewProjection q = build_overview_table_projection(vlist({rec(1, 3, 1, "A")}), table_meta(bare), bare, true);
  ASSERT_EQ(q.rows.size(), 4u);
  EXPECT_EQ(q.rows[3].box, Value(3));
}

TEST(OverviewTableTest, ColumnTypesAreJudgedOnTheKeptRows) {
  // Builds as many records as there are distinct cell lines, each in a slot of its own, and
  // returns only the column types.
  auto type_with = [](int distinct) {
    Value records = Value::make_list();
    for (int i = 0; i < distinct; ++i) {
      Value r = rec(i + 1, 1, i + 1, "line" + std::to_string(i));
      r.set("passage", "x");  // declared int: number whatever it holds
      records.push_back(r);
    }
    return query_overview_table(records, table_meta(), layout(9, 9, vlist({1, 2})), Value::make_map())
        .get("column_types");
  };
  // Twenty distinct values are the most that still give a "list" column; with 21, checked at the
  // end, the column becomes "text".
  Value twenty = type_with(20);
  EXPECT_EQ(twenty.get("cell_line"), Value("list"));
  EXPECT_EQ(twenty.get("passage"), Value("number"));
  EXPECT_EQ(twenty.get("id"), Value("number"));
  EXPECT_EQ(twenty.get("frozen_at"), Value("date"));
  EXPECT_EQ(twenty.get("location"), Value("text"));
  EXPECT_EQ(twenty.get("thaw_events"), Value("text"));
  EXPECT_EQ(twenty.get("note"), Value("text"));  // no non-empty values
  EXPECT_EQ(type_with(21).get("cell_line"), Value("text"));
}

class OverviewQueryTest : public ::testing::Test {
 protected:
  // The records are chosen for their edge cases: 1 and 2 differ only in the case of the cell line,
  // 4 has no position and so is inactive, and 5 has an empty cell line. The notes "b" and "B" do
  // the same for text filters.
  Value records = vlist({rec(1, 1, 1, "hela", "b"), rec(2, 1, 2, "HeLa", ""), rec(3, 2, 1, "K562", "a"),
                         rec(4, 1, Value(), "Jurkat", "c"), rec(5, 2, 2, "", "B")});
  Value lay = layout(9, 9, vlist({1, 2}));
  Value query(Value q) { return query_overview_table(records, table_meta(lay), lay, q); }
  std::vector<std::string> ids(Value q) { return col(query(std::move(q)), "id"); }
};

TEST_F(OverviewQueryTest, SortsStablyWithMissingValuesLast) {
  using V = std::vector<std::string>;
  // Record 4 is missing because inactive rows are left out unless they are asked for.
  EXPECT_EQ(ids(Value::make_map()), (V{"1", "2", "3", "5"}));
  // The default sort is by location. Descending order reverses the placed records, but record 4,
  // having no location, stays last.
  EXPECT_EQ(ids(vmap({{"include_inactive", true}, {"sort_order", "desc"}})), (V{"5", "3", "2", "1", "4"}));
  // Case-folded texts, equal values in projection order, empty last both ways.
  EXPECT_EQ(ids(vmap({{"include_inactive", true}, {"sort_by", "cell_line"}})), (V{"1", "2", "4", "3", "5"}));
  // Padding and upper case in the sort options are accepted. Records 1 and 2 tie once case is
  // folded and keep the order 1, 2 here too, so descending order is not simply the ascending list
  // reversed.
  EXPECT_EQ(ids(vmap({{"include_inactive", true}, {"sort_by", " cell_line "}, {"sort_order", " DESC"}})),
            (V{"3", "4", "1", "2", "5"}));
  EXPECT_EQ(ids(vmap({{"sort_by", "id"}, {"sort_order", "desc"}})), (V{"5", "3", "2", "1"}));
}

TEST_F(OverviewQueryTest, FiltersAndAppliedFilters) {
  using V = std::vector<std::string>;
  // The ends are trimmed and inner runs of spaces shrink to one, so this searches for "he la",
  // which no row contains. The space is not removed, or "hela" would match.
  EXPECT_EQ(ids(vmap({{"keyword", "  HE   la "}})), V{});
  EXPECT_EQ(ids(vmap({{"keyword", "  HE"}})), (V{"1", "2"}));
  EXPECT_EQ(ids(vmap({{"keyword", "1:2"}})), (V{"2"}));
  EXPECT_EQ(ids(vmap({{"box", 2}})), (V{"3", "5"}));
  // Unlike the keyword, the colour value is compared exactly, so "hela" does not match.
  EXPECT_EQ(ids(vmap({{"color_value", "HeLa"}})), (V{"2"}));
  EXPECT_EQ(ids(vmap({{"include_inactive", true}, {"color_value", "Jurkat"}})), (V{"4"}));
  // The filter type ignores case, but the listed values do not: "hela" picks record 1 and not 2.
  // The empty value is dropped, so record 5 with its empty cell line is not picked.
  Value cf = vmap({{"cell_line", vmap({{"type", "List"}, {"values", vlist({"hela", "K562", ""})}})}});
  EXPECT_EQ(ids(vmap({{"column_filters", cf}})), (V{"1", "3"}));
  EXPECT_EQ(ids(vmap({{"column_filters", vmap({{"note", vmap({{"type", "text"}, {"text", "B"}})}})}})),
            (V{"1", "5"}));
  // Bounds may be texts or numbers, and both ends count: "2" to 3 keeps records 2 and 3.
  EXPECT_EQ(ids(vmap({{"column_filters", vmap({{"id", vmap({{"type", "number"}, {"min", "2"}, {"max", 3}})}})}})),
            (V{"2", "3"}));
  // A range of a single day keeps that day, so both ends of a date range are inclusive as well.
  Value dates = vmap({{"frozen_at", vmap({{"type", "date"}, {"from", "2024-01-02"}, {"to", "2024-01-02"}})}});
  EXPECT_EQ(ids(vmap({{"column_filters", dates}})).size(), 4u);
  dates = vmap({{"frozen_at", vmap({{"type", "date"}, {"from", "2024-01-03"}})}});
  EXPECT_EQ(ids(vmap({{"column_filters", dates}})), V{});

  Value r = query(vmap({{"keyword", " a  b "}, {"box", 1}, {"column_filters", cf}}));
  // The response repeats the query in the form that was used: spaces collapsed, the type in lower
  // case, the empty list value gone and defaults filled in.
  EXPECT_EQ(r.get("applied_filters"),
            vmap({{"keyword", "a b"}, {"box", 1}, {"color_value", Value()}, {"include_inactive", false},
                  {"column_filters", vmap({{"cell_line", vmap({{"type", "list"}, {"values", vlist({"hela", "K562"})}})}})},
                  {"sort_by", "location"}, {"sort_order", "asc"}, {"sort_nulls", "last"}}));
  Value all = query(Value::make_map());
  EXPECT_EQ(all.get("matched_boxes"), vlist({1, 2}));
  EXPECT_EQ(all.get("color_key"), Value("cell_line"));
  const Value& row = all.get("rows").at(0);
  // The values map is taken from the row itself, so this pins down the other keys and would notice
  // an extra one.
  EXPECT_EQ(row, vmap({{"row_kind", "active"}, {"record_id", 1}, {"box", 1}, {"position", 1}, {"active", true},
                       {"color_value", "hela"}, {"values", row.get("values")}}));
}

TEST_F(OverviewQueryTest, DroppedFiltersAskForNothing) {
  // After trimming, none of these filters holds a condition. They are dropped, not applied as
  // filters that match nothing, so the four active records all remain.
  Value cf = vmap({{"cell_line", vmap({{"type", "list"}, {"values", vlist({"", ""})}})},
                   {"note", vmap({{"type", "text"}, {"text", "   "}})},
                   {"id", vmap({{"type", "number"}, {"min", ""}, {"max", Value()}})},
                   {"frozen_at", vmap({{"type", "date"}, {"from", " "}})}});
  Value r = query(vmap({{"column_filters", cf}}));
  EXPECT_EQ(r.get("applied_filters").get("column_filters"), Value::make_map());
  EXPECT_EQ(r.get("total_count"), Value(4));
}

TEST_F(OverviewQueryTest, BadInputIsRefusedWithItsMessage) {
  struct Case {
    Value query;
    std::string message;
  };
  // Some inputs are close to valid ones: 2024-1-2 lacks the zero padding, 2024-02-30 has the shape
  // but is no day, true is not accepted as a number, and "2.5" is refused as a limit although "10"
  // is accepted.
  const std::vector<Case> cases = {
      {vmap({{"sort_by", "nope"}}),
       "sort_by must be one of: id, location, frozen_at, cell_line, note, passage, thaw_events"},
      {vmap({{"sort_order", "up"}}), "sort_order must be one of: asc, desc"},
      {vmap({{"column_filters", vlist({1})}}), "column_filters must be an object keyed by column name"},
      {vmap({{"column_filters", vmap({{" ", vmap({})}})}}), "column_filters must not contain empty column names"},
      {vmap({{"column_filters", vmap({{"colour", vmap({{"type", "text"}})}})}}), "Unknown filter column: colour"},
      {vmap({{"column_filters", vmap({{"note", "x"}})}}), "column_filters.note must be an object"},
      {vmap({{"column_filters", vmap({{"note", vmap({{"type", "regex"}})}})}}),
       "column_filters.note.type must be one of: list, text, number, date"},
      {vmap({{"column_filters", vmap({{"note", vmap({{"type", "list"}, {"values", "a"}})}})}}),
       "column_filters.note.values must be an array"},
      {vmap({{"column_filters", vmap({{"id", vmap({{"type", "number"}, {"min", "five"}})}})}}),
       "column_filters.id.min must be numeric when provided"},
      {vmap({{"column_filters", vmap({{"id", vmap({{"type", "number"}, {"max", true}})}})}}),
       "column_filters.id.max must be numeric when provided"},
      {vmap({{"column_filters", vmap({{"frozen_at", vmap({{"type", "date"}, {"from", "2024-1-2"}})}})}}),
       "column_filters.frozen_at.from must be YYYY-MM-DD when provided"},
      {vmap({{"column_filters", vmap({{"frozen_at", vmap({{"type", "date"}, {"to", "2024-02-30"}})}})}}),
       "column_filters.frozen_at.to must be YYYY-MM-DD when provided"},
      {vmap({{"offset", -1}}), "offset must be an integer >= 0"},
      {vmap({{"offset", 1.5}}), "offset must be an integer >= 0"},
      {vmap({{"offset", "x"}}), "offset must be an integer >= 0"},
      {vmap({{"limit", 0}}), "limit must be null or an integer >= 1"},
      {vmap({{"limit", "2.5"}}), "limit must be null or an integer >= 1"},
      {vmap({{"limit", true}}), "limit must be null or an integer >= 1"},
  };
  for (const auto& c : cases) {
    try {
      query(c.query);
      // Not fatal, so one accepted query does not keep the remaining cases from running.
      ADD_FAILURE() << "accepted: " << c.query.debug_string();
    } catch (const OverviewQueryError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.query.debug_string();
      EXPECT_EQ(e.code(), "invalid_tool_input");
    }
  }
  // The same query as the first case above, now caught by its more specific type to reach the
  // details: the refused value and the seven allowed columns.
  try {
    query(vmap({{"sort_by", "nope"}}));
    ADD_FAILURE() << "an unknown sort column was accepted";
  } catch (const InvalidSortColumn& e) {
    EXPECT_EQ(e.details().get("value"), Value("nope"));
    EXPECT_EQ(e.details().get("allowed").size(), 7u);
  }
}

TEST(OverviewPagingTest, PagesOverTheFilteredRows) {
  Value records = Value::make_list();
  for (int i = 1; i <= 25; ++i) records.push_back(rec(i, 1, i, "x"));
  Value lay = layout(9, 9, vlist({1}));
  auto page = [&](Value q) { return query_overview_table(records, table_meta(lay), lay, q); };
  // Offset 20 with 25 rows leaves five, records 21 to 25, and nothing after them. total_count
  // still counts the filtered rows, not the page.
  Value last = page(vmap({{"limit", 10}, {"offset", 20}}));
  EXPECT_EQ(last.get("display_count"), Value(5));
  EXPECT_EQ(last.get("total_count"), Value(25));
  EXPECT_EQ(last.get("has_more"), Value(false));
  EXPECT_EQ(col(last, "id").front(), "21");
  // Numbers sent as text are accepted and come back as integers. This page ends at row 20 of 25,
  // so has_more is true.
  Value middle = page(vmap({{"limit", "10"}, {"offset", "10"}}));
  EXPECT_EQ(middle.get("has_more"), Value(true));
  EXPECT_EQ(middle.get("limit"), Value(10));
  // An empty limit means no limit, reported as null: 25 rows less the 3 skipped gives 22.
  Value all = page(vmap({{"limit", ""}, {"offset", 3}}));
  EXPECT_EQ(all.get("display_count"), Value(22));
  EXPECT_EQ(all.get("has_more"), Value(false));
  EXPECT_TRUE(all.get("limit").is_null());
  // An offset past the end gives an empty page instead of an error.
  EXPECT_EQ(page(vmap({{"offset", 40}})).get("display_count"), Value(0));
}

TEST(OverviewUniqueValuesTest, MostFrequentFirstThenByValue) {
  Value records = vlist({rec(1, 1, 1, "b"), rec(2, 1, 2, "a"), rec(3, 1, 3, "b"), rec(4, 1, 4, ""), rec(5, 1, 5, "c")});
  Value lay = layout(9, 9, vlist({1}));
  OverviewProjection p = build_overview_table_projection(records, table_meta(lay), lay, false);
  // The function takes pointers to chosen rows, so a caller can count over a filtered subset. They
  // point into p.rows, which must not change while they are in use.
  std::vector<const OverviewRow*> rows;
  for (const auto& r : p.rows) rows.push_back(&r);
  // "b" leads with two occurrences, "a" and "c" tie and follow by value, and the empty cell line
  // of record 4 is not counted.
  EXPECT_EQ(get_unique_overview_table_values(rows, p, "cell_line"),
            vlist({vmap({{"value", "b"}, {"count", 2}}), vmap({{"value", "a"}, {"count", 1}}),
                   vmap({{"value", "c"}, {"count", 1}})}));
}

}  // namespace
}  // namespace tundrel::test
