// The overview table's drafts and staged adds laid over empty-slot rows, and
// its sort and filter state.
#include "app_gui/overview/table_entry_drafts.h"

#include <gtest/gtest.h>

#include "app_gui/i18n.h"
#include "lib/io/yaml_io.h"
#include "lib/plan/plan_items.h"
#include "lib/plan/plan_store.h"

namespace tundrel {
// Googletest finds PrintTo by argument-dependent lookup, so it stands in tundrel and not in the
// nested namespace. Failed comparisons then print the value's debug string.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }

namespace overview {
namespace {

// One box of four positions with only position 1 taken, which leaves 2, 3 and 4 free for drafts
// and staged adds. cell_line is the colour key without being listed under custom_fields, yet it
// still has to appear as an entry column.
const char* const kDocument = R"(meta:
  box_layout: {rows: 2, cols: 2, box_count: 1, box_numbers: [1]}
  color_key: cell_line
  custom_fields:
  - {key: clone, label: Clone, type: str}
inventory:
- {id: 1, box: 1, position: 1, stored_at: '2024-01-02', cell_line: HeLa, clone: c1}
)";

// Joins a draft store to a live plan store. Tests stage adds in the plan, set drafts on slots, and
// check which of the two a slot reports and shows.
class TableEntryDraftsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    doc = parse_yaml(kDocument);
    // The draft store is given the plan store's address once; adds staged later are seen without
    // another call.
    drafts.set_plan_store(&store);
    drafts.set_field_context(doc.get("meta"), doc.get("inventory"));
  }
  // Fills only stored_at; frozen_at is left for the draft store to derive.
  Value entry(const char* stored, const char* line, const char* clone) {
    return vmap({{"stored_at", stored}, {"cell_line", line}, {"clone", clone}});
  }
  void stage_add(std::int64_t box, const Value& positions, const char* stored, const Value& fields) {
    store.add(vlist({build_add_plan_item(box, positions, stored, Value(), fields)}));
  }
  Value doc;
  // Declared before drafts, so it is destroyed after the object that was given its address.
  PlanStore store;
  TableEntryDraftStore drafts;
};

TEST_F(TableEntryDraftsTest, EntryColumnsAndNormalisedValues) {
  EXPECT_EQ(drafts.entry_columns(), (std::vector<std::string>{"stored_at", "frozen_at", "cell_line", "note", "clone"}));
  // Only two columns are given. The date is trimmed and copied to its twin stored_at, the number 7
  // becomes the text "7", and columns not given become empty text.
  const Value normalized = drafts.normalize_entry_values(vmap({{"frozen_at", " 2025-03-04 "}, {"clone", 7}}));
  EXPECT_EQ(normalized.as_map().keys(),
            (std::vector<std::string>{"cell_line", "clone", "frozen_at", "note", "stored_at"}));
  EXPECT_EQ(normalized.get("stored_at"), Value("2025-03-04"));
  EXPECT_EQ(normalized.get("frozen_at"), Value("2025-03-04"));
  EXPECT_EQ(normalized.get("clone"), Value("7"));
  EXPECT_EQ(normalized.get("note"), Value(""));
  // Both sides are normalised before they are compared, so neither the name of the date column nor
  // a trailing space makes a difference.
  EXPECT_TRUE(drafts.values_equal(vmap({{"stored_at", "2025-03-04"}}), vmap({{"frozen_at", "2025-03-04 "}})));
}

TEST_F(TableEntryDraftsTest, ADraftIsKeptOnlyWhenItSaysSomethingNew) {
  const CellKey free{1, 3};
  // The lone space in cell_line is trimmed away, so this entry counts as blank.
  drafts.set_draft(free, entry("", " ", ""));
  EXPECT_FALSE(drafts.has_draft(free)) << "blank on an unstaged slot";
  drafts.set_draft(free, entry("", "HeLa", ""));
  EXPECT_TRUE(drafts.has_draft(free));
  EXPECT_EQ(drafts.slot_state(free), "draft");

  const CellKey staged{1, 4};
  stage_add(1, vlist({4}), "2025-01-01", vmap({{"cell_line", "CHO"}}));
  // The staged item has no clone and the draft has an empty one; these count as equal, so no draft
  // is kept.
  drafts.set_draft(staged, entry("2025-01-01", "CHO", ""));
  EXPECT_FALSE(drafts.has_draft(staged)) << "equal to what is staged there";
  EXPECT_EQ(drafts.slot_state(staged), "staged");
  // The same blank entry that was dropped on the free slot is kept here, because the comparison is
  // with the staged values. Dropping it would bring CHO back after the user cleared it.
  drafts.set_draft(staged, entry("", "", ""));
  EXPECT_TRUE(drafts.has_draft(staged)) << "blanking a staged slot is a change";
  drafts.clear_draft(staged);
  EXPECT_FALSE(drafts.has_draft(staged));
}

TEST_F(TableEntryDraftsTest, StagedSlotsFromAddItemsWithLaterItemsWinning) {
  // Position 3 is given twice but must be listed once, and the null clone must read as empty text.
  stage_add(1, vlist({2, 3, 3}), "2025-01-01", vmap({{"cell_line", "CHO"}, {"clone", Value()}}));
  // Takes over slot 3 only. Slot 2 still belongs to the first item, whose positions stay 2 and 3.
  stage_add(1, vlist({3}), "2025-02-02", vmap({{"cell_line", "Vero"}}));
  store.add(vlist({build_record_plan_item("takeout", 1, 1, 1, "2025-01-01")}));
  const auto staged = drafts.staged_slot_map();
  ASSERT_EQ(staged.size(), 2u) << "only adds";
  const StagedSlot& two = staged.at(CellKey{1, 2});
  EXPECT_EQ(two.positions, (std::vector<std::int64_t>{2, 3}));
  // A slot is editable only if its add covers that one position; changing slot 2 alone would also
  // touch what the item stages for 3.
  EXPECT_FALSE(two.editable);
  EXPECT_EQ(two.values.get("clone"), Value(""));
  EXPECT_EQ(two.values.get("frozen_at"), Value("2025-01-01"));
  EXPECT_EQ(two.color_value, "CHO");
  EXPECT_EQ(drafts.slot_state(CellKey{1, 2}), "staged_locked");
  const StagedSlot& three = staged.at(CellKey{1, 3});
  // The winning item covers position 3 alone, so the earlier two-position add no longer locks it.
  EXPECT_TRUE(three.editable);
  EXPECT_EQ(three.values.get("cell_line"), Value("Vero"));
  EXPECT_EQ(drafts.slot_state(CellKey{1, 3}), "staged");
}

TEST_F(TableEntryDraftsTest, ReconcilingDropsDraftsThePlanNowHolds) {
  const CellKey slot{1, 2};
  drafts.set_draft(slot, entry("2025-01-01", "CHO", ""));
  // The return value tells whether a draft was dropped. Nothing is staged yet, so the draft stays.
  EXPECT_FALSE(drafts.reconcile_with_staged());
  stage_add(1, vlist({2}), "2025-01-01", vmap({{"cell_line", "CHO"}}));
  // The plan now holds the same values for slot 2, so the draft is redundant and the slot changes
  // from draft to staged.
  EXPECT_TRUE(drafts.reconcile_with_staged());
  EXPECT_FALSE(drafts.has_draft(slot));
  EXPECT_EQ(drafts.slot_state(slot), "staged");
}

TEST_F(TableEntryDraftsTest, RowsShowDraftsAndStagedAddsOverTheirSlots) {
  stage_add(1, vlist({2, 3}), "2025-01-01", vmap({{"cell_line", "CHO"}}));
  // Slot 3 has both a staged add and a draft, slot 2 only the add and slot 4 only a draft.
  drafts.set_draft(CellKey{1, 3}, entry("2025-05-05", "Vero", "k9"));
  drafts.set_draft(CellKey{1, 4}, entry("2025-06-06", "HeLa", ""));
  // Not const, because resolve_rows writes the overlaid values, colour and search text into these
  // rows.
  OverviewProjection projection =
      build_overview_table_projection(doc.get("inventory"), doc.get("meta"), doc.at_path("meta.box_layout") ? *doc.at_path("meta.box_layout") : Value(), true);
  // The overlays run parallel to the rows: the overlay at an index describes the row at that
  // index.
  const std::vector<RowOverlay> overlays = drafts.resolve_rows(projection);
  ASSERT_EQ(overlays.size(), projection.rows.size());
  // Uses EXPECT because a lambda that returns a value cannot use ASSERT. A missing column is
  // recorded as a failure and index 0 only lets the test go on.
  const auto column = [&](std::string_view name) {
    const auto index = projection.column_index(name);
    EXPECT_TRUE(index.has_value()) << name;
    return index.value_or(0);
  };
  std::map<std::int64_t, std::size_t> by_position;
  // Rows are looked up by position so that the test does not depend on their order; with a single
  // box the position is enough.
  for (std::size_t i = 0; i < projection.rows.size(); ++i) by_position[projection.rows[i].position.as_int()] = i;

  const std::size_t record = by_position.at(1);
  // An occupied slot has no slot state, and its record's values are left as they were.
  EXPECT_EQ(overlays[record].slot_state, "");
  EXPECT_EQ(projection.rows[record].values[column("cell_line")], "HeLa");

  const std::size_t locked = by_position.at(2);
  EXPECT_EQ(overlays[locked].slot_state, "staged_locked");
  EXPECT_TRUE(overlays[locked].confirmed);
  EXPECT_TRUE(overlays[locked].locked);
  EXPECT_EQ(projection.rows[locked].values[column("cell_line")], "CHO");
  EXPECT_EQ(projection.rows[locked].color_value, "CHO");
  // The search text is rebuilt from the staged values and is lower case, so CHO is found as "cho".
  EXPECT_NE(projection.rows[locked].search_text.find("cho"), std::string::npos);

  const std::size_t drafted_locked = by_position.at(3);
  // The draft decides the state and the values shown, while the lock still comes from the staged
  // add beneath it.
  EXPECT_EQ(overlays[drafted_locked].slot_state, "draft");
  EXPECT_FALSE(overlays[drafted_locked].confirmed);
  EXPECT_TRUE(overlays[drafted_locked].locked) << "part of a multi-position add";
  EXPECT_EQ(projection.rows[drafted_locked].values[column("clone")], "k9");

  const std::size_t drafted = by_position.at(4);
  EXPECT_EQ(overlays[drafted].slot_state, "draft");
  EXPECT_FALSE(overlays[drafted].locked);
  // The draft was set with stored_at only; the row shows the date under frozen_at as well.
  EXPECT_EQ(projection.rows[drafted].values[column("frozen_at")], "2025-06-06");
  EXPECT_EQ(projection.rows[drafted].color_value, "HeLa");
}

TEST_F(TableEntryDraftsTest, SortFallsBackToLocationAndHistoryFiltersNeedTakenOutRecords) {
  OverviewQueryState state;
  state.sort_by = "clone";
  state.reconcile_sort({"id", "location", "clone"});
  EXPECT_EQ(state.sort_by, "clone");
  // The chosen column is gone, so sorting falls back to location.
  state.reconcile_sort({"id", "location"});
  EXPECT_EQ(state.sort_by, "location");
  state.sort_by = "gone";
  // With no location column either, the sort goes to id, which is also the first column offered
  // here.
  state.reconcile_sort({"id", "note"});
  EXPECT_EQ(state.sort_by, "id");
  state.sort_by = "gone";
  // Even with no columns at all a sort column remains set.
  state.reconcile_sort({});
  EXPECT_EQ(state.sort_by, "location");
  state.sort_order = "desc";
  state.reset_sort();
  EXPECT_EQ(state.sort_order, "asc");

  state.column_filters = vmap({{"note", vmap({{"type", "text"}, {"text", "x"}})},
                               {"storage_events", vmap({{"type", "text"}, {"text", "y"}})}});
  // The storage_events filter is held back but not deleted: the next call, with true, returns both
  // filters.
  EXPECT_EQ(state.active_column_filters(false).as_map().keys(), (std::vector<std::string>{"note"}));
  EXPECT_EQ(state.active_column_filters(true).size(), 2u);
}

TEST(TableEntryStageTest, AConfirmedRowStagesOneAddOrNamesWhatStopsIt) {
  set_language("en");
  // One field for each kind of check: a required choice from options, a whole number and a date.
  const Value meta = parse_yaml(R"(box_layout: {rows: 2, cols: 2, box_count: 1, box_numbers: [1]}
custom_fields:
- {key: cell_type, label: Cell type, type: str, options: [HeLa, CHO], required: true}
- {key: passage, label: Passage, type: int}
- {key: thawed, label: Thawed, type: date}
)");
  // Only frozen_at gets a label here. A missing stored date is therefore reported as "Stored",
  // while an unlabelled column such as cell_type falls back to the field's own label, "Cell type".
  const auto label_of = [](std::string_view column) -> std::string {
    return column == "frozen_at" ? "Stored" : "";
  };
  struct Case {
    const char* name;
    Value values;
    Value box;
    Value position;
    std::string message;  // empty: staged
  } cases[] = {
      {"no stored date names the date column", vmap({{"cell_type", "HeLa"}}), 1, 3, "Missing required field: Stored"},
      {"a date that does not parse", vmap({{"stored_at", "2025-13-40"}, {"cell_type", "HeLa"}}), 1, 3,
       "Invalid date format. Use YYYY-MM-DD."},
      {"a required field left empty", vmap({{"stored_at", "2025-01-02"}}), 1, 3, "Missing required field: Cell type"},
      {"not one of the options", vmap({{"stored_at", "2025-01-02"}, {"cell_type", "Vero"}}), 1, 3,
       "Value is not in the allowed options for this field."},
      {"a number that is none", vmap({{"stored_at", "2025-01-02"}, {"cell_type", "CHO"}, {"passage", "many"}}), 1, 3,
       "*"},
      {"a bad date field", vmap({{"stored_at", "2025-01-02"}, {"cell_type", "CHO"}, {"thawed", "soon"}}), 1, 3,
       "Invalid date format. Use YYYY-MM-DD."},
      {"a slot that is no slot", vmap({{"stored_at", "2025-01-02"}, {"cell_type", "CHO"}}), Value(), 3,
       "Invalid position."},
  };
  // Each case breaks one rule and must give a message and no item.
  for (const Case& c : cases) {
    const TableEntryStage stage = build_table_entry_add_item(c.values, meta, Value::make_list(), c.box, c.position, label_of);
    EXPECT_FALSE(stage.item) << c.name;
    // The asterisk means that some message is required but its wording is not checked.
    if (c.message == "*")
      EXPECT_FALSE(stage.message.empty()) << c.name;
    else
      EXPECT_EQ(stage.message, c.message) << c.name;
  }

  // The values arrive as typed text: "hela" is matched to the option HeLa, "7" becomes a number,
  // the position "3" becomes 3, and the date given as frozen_at is staged as stored_at.
  const TableEntryStage ok = build_table_entry_add_item(
      vmap({{"frozen_at", "2025-01-02"}, {"cell_type", "hela"}, {"passage", "7"}, {"thawed", ""}}), meta,
      Value::make_list(), 1, "3", label_of);
  ASSERT_TRUE(ok.item) << ok.message;
  EXPECT_EQ(ok.item->get("action"), Value("add"));
  EXPECT_EQ(ok.item->get("source"), Value("overview_table"));
  EXPECT_EQ(ok.item->get("box"), Value(1));
  // A missing path falls back to a null value, so the comparison fails instead of dereferencing a
  // null pointer.
  EXPECT_EQ(ok.item->at_path("payload.positions") ? *ok.item->at_path("payload.positions") : Value(), vlist({3}));
  EXPECT_EQ(ok.item->at_path("payload.stored_at") ? *ok.item->at_path("payload.stored_at") : Value(), Value("2025-01-02"));
  const Value* fields = ok.item->at_path("payload.fields");
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(*fields, vmap({{"cell_type", "HeLa"}, {"passage", 7}})) << "the option's own spelling; empty left out";
}

}  // namespace
}  // namespace overview
}  // namespace tundrel
