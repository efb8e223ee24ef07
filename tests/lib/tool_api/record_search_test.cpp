/*
 * Checks the text side of record search: values are normalized, gathered from a record, joined or
 * split into tokens, and matched against keywords. The same sample record runs through these
 * steps, so the expected values, blob and tokens describe one another. Two further tests cover
 * helpers that depend on the layout: reading a typed "box:position" as a location, and describing
 * the permitted boxes as a short text.
 */
#include "lib/tool_api/record_search.h"

#include <gtest/gtest.h>

#include "lib/store/file_store_fixture.h"

namespace tundrel {
namespace {

using test::layout;

TEST(RecordSearch, NormalizeSearchText) {
  // Hyphens, underscores and whitespace, Unicode spaces included, all count as separators; a run
  // of them becomes one space and those at the ends are dropped. "  A  -_ B  " therefore gives "a
  // b". The dot in 1.5 is kept, while a date loses its hyphens like any other text.
  struct Case {
    Value raw;
    bool case_sensitive;
    std::string want;
  } cases[] = {
      {"NT-sg_2", false, "nt sg 2"},
      {"NT-sg_2", true, "NT sg 2"},
      {"  A  -_ B  ", false, "a b"},
      {"--x--", false, "x"},
      {"a\tb\nc", false, "a b c"},
      {"HeLa\xE3\x80\x80" "Cells", false, "hela cells"},  // ideographic space
      {"a\xC2\xA0" "b", false, "a b"},                   // no-break space
      {"细胞-株", false, "细胞 株"},
      {Value(), false, ""},
      {"   ", false, ""},
      {5, false, "5"},
      {1.5, false, "1.5"},
      {true, false, "true"},
      {Date{2024, 1, 2}, false, "2024 01 02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.debug_string());
    EXPECT_EQ(normalize_search_text(c.raw, c.case_sensitive), c.want);
  }
}

Value sample_record() {
  // The ids, the empty note, the null passage and the mappings, whether direct or inside a list,
  // must add nothing to the search text. False is a real value and must appear.
  return vmap({{"id", 42},
               {"record_id", 77},
               {"box", 2},
               {"position", 15},
               {"cell_line", "NT-sg2"},
               {"short_name", "Clone_A"},
               {"note", ""},
               {"passage", Value()},
               {"tags", vlist({"Frozen Stock", 3, vmap({{"x", "nested"}}), Value()})},
               {"extra", vmap({{"hidden", "text"}})},
               {"storage_events", vlist({vmap({{"action", "takeout"}, {"date", "2024-02-02"}})})},
               {"viable", false}});
}

TEST(RecordSearch, ValuesBlobAndTokens) {
  EXPECT_EQ(record_search_values(sample_record()),
            (std::vector<std::string>{"2", "15", "nt sg2", "clone a", "frozen stock", "3", "false"}));
  EXPECT_EQ(record_search_blob(sample_record()), "2 15 nt sg2 clone a frozen stock 3 false");
  EXPECT_EQ(record_search_tokens(sample_record()),
            (std::set<std::string>{"2", "15", "nt", "sg2", "clone", "a", "frozen", "stock", "3", "false"}));
  // Index 2 is cell_line, after box and position; case sensitivity keeps "NT" but still turns the
  // hyphen into a space.
  EXPECT_EQ(record_search_values(sample_record(), true)[2], "NT sg2");
  EXPECT_TRUE(record_search_values(Value()).empty());
}

// YAML reads an unquoted date as a date and a quoted one as text, so both forms have to be found
// by the same query.
TEST(RecordSearch, DatesAreSearchableAsTheirText) {
  Value quoted = vmap({{"stored_at", "2024-01-02"}});
  Value unquoted = vmap({{"stored_at", Date{2024, 1, 2}}});
  EXPECT_EQ(record_search_blob(quoted), record_search_blob(unquoted));
}

TEST(RecordSearch, KeywordsMatch) {
  const auto tokens = record_search_tokens(sample_record());
  using K = std::vector<std::string>;
  // All keywords must match, each against some token, and the start of a token is enough: "clo"
  // finds "clone". "42" fails because the record's id is not among its tokens. An empty keyword
  // list matches nothing.
  struct Case {
    K keywords;
    bool match;
  } cases[] = {
      {K{"nt", "sg"}, true},   {K{"sg2"}, true},        {K{"clo", "stock"}, true},
      {K{"nt", "xyz"}, false}, {K{"42"}, false},        {K{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keywords));
    EXPECT_EQ(keywords_match(tokens, c.keywords), c.match);
  }
  EXPECT_FALSE(keywords_match({}, K{"a"}));
}

// A shortcut needs a box, a separator and a position that all fit the layout; anything else gives
// nullopt, so the text can be treated as an ordinary search. "Rack:4" resolves through the labels:
// Rack is second, so box 2. "2:82" fails because a 9x9 box ends at 81, and "2:A5" because letters
// need alphanumeric indexing.
TEST(RecordSearch, LocationShortcut) {
  Value numeric = layout();
  Value alpha = layout();
  alpha.set("indexing", "alphanumeric");
  Value labelled = layout();
  labelled.set("box_labels", vlist({"Freezer", "Rack"}));
  struct Case {
    std::string text;
    const Value& layout;
    std::optional<SearchLocation> want;
  } cases[] = {
      {"2:15", numeric, SearchLocation{2, 15}},
      {"  2:15  ", numeric, SearchLocation{2, 15}},
      {"box 2 : A5", alpha, SearchLocation{2, 5}},
      {"Box2?15", numeric, SearchLocation{2, 15}},
      {"BOX 3: 81", numeric, SearchLocation{3, 81}},
      {"Rack:4", labelled, SearchLocation{2, 4}},
      {"2:82", numeric, std::nullopt},
      {"9:1", numeric, std::nullopt},
      {"0:1", numeric, std::nullopt},
      {"2:A5", numeric, std::nullopt},
      {"2:15:3", numeric, std::nullopt},
      {"2 15", numeric, std::nullopt},
      {"2:", numeric, std::nullopt},
      {"hela", numeric, std::nullopt},
      {"", numeric, std::nullopt},
      {"box:5", numeric, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_search_location_shortcut(c.text, c.layout), c.want);
  }
}

TEST(RecordSearch, FormatBoxConstraint) {
  // Box numbers are sorted before printing, and only an unbroken run is shortened: 1 to 5 gives
  // "1-5", but 4, 1, 3 gives "1,3,4". A count of 3 stands for boxes 1 to 3, and a null layout
  // falls back to the configured range.
  struct Case {
    const char* name;
    Value layout;
    std::string want;
  } cases[] = {
      {"1 to 5", vmap({{"box_numbers", vlist({1, 2, 3, 4, 5})}}), "1-5"},
      {"with gaps", vmap({{"box_numbers", vlist({4, 1, 3})}}), "1,3,4"},
      {"one box", vmap({{"box_numbers", vlist({2})}}), "2"},
      {"none", vmap({{"box_count", 0}}), "N/A"},
      {"by count", vmap({{"box_count", 3}}), "1-3"},
      {"configured range", Value(), "1-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_box_constraint(c.layout), c.want);
  }
}

}  // namespace
}  // namespace tundrel
