/*
 * Checks the helpers that treat stored_at/frozen_at and storage_events/thaw_events as two names
 * for one field, the first of each pair being canonical. Readers pick a value out of a record, the
 * expand functions edit their argument in place so that both names exist, and the normalize and
 * canonicalize functions return a result holding the canonical names plus a list of conflicts. A
 * conflict is reported beside a usable value, so tests check both parts. Expected maps list their
 * keys in the order the result should have, because renaming a key can move it.
 */
#include "lib/document/schema_aliases.h"

#include <gtest/gtest.h>

namespace tundrel {
namespace {

// Typed as Date, not text, so that cases can pair it with the string "2024-01-02" and cover
// records holding either form.
const Date kJan2{2024, 1, 2};

// A value counts as absent when its key is missing, null or an empty string, and the lookup then
// moves on to the next source. Whitespace is not trimmed here: a stored_at of " " is returned even
// though frozen_at holds a date.
TEST(SchemaAliasesTest, AliasValuePrefersPresentCanonicalThenLegacyThenDefault) {
  struct Case {
    const char* name;
    Value record;
    Value expected;
  };
  const Case cases[] = {
      {"canonical", vmap({{"stored_at", "2024-01-02"}, {"frozen_at", "2023-01-01"}}), Value("2024-01-02")},
      {"empty canonical", vmap({{"stored_at", ""}, {"frozen_at", kJan2}}), Value(kJan2)},
      {"null canonical", vmap({{"stored_at", Value()}, {"frozen_at", "2024-01-03"}}), Value("2024-01-03")},
      {"legacy only", vmap({{"frozen_at", "2024-01-03"}}), Value("2024-01-03")},
      {"blank is present", vmap({{"stored_at", " "}, {"frozen_at", "2024-01-03"}}), Value(" ")},
      {"neither", vmap({{"stored_at", ""}, {"frozen_at", Value()}}), Value("dflt")},
      {"not a mapping", vlist({1}), Value("dflt")},
  };
  // The three readers must agree on every record, including the list, which has no keys and so
  // yields the default.
  for (const auto& c : cases) {
    EXPECT_EQ(get_stored_at(c.record, "dflt"), c.expected) << c.name;
    EXPECT_EQ(get_alias_value(c.record, "stored_at", "dflt"), c.expected) << c.name;
    EXPECT_EQ(get_input_stored_at(c.record, "dflt"), c.expected) << c.name;
  }
  EXPECT_TRUE(get_stored_at(vmap({})).is_null());
  // A key without an alias reads only itself.
  EXPECT_EQ(get_alias_value(vmap({{"box", 3}}), "box"), Value(3));
  // The empty-string rule holds for keys without an alias too: box is "" here, so the default 9
  // comes back.
  EXPECT_EQ(get_alias_value(vmap({{"box", ""}}), "box", 9), Value(9));
}

TEST(SchemaAliasesTest, StorageEventsFallBackToThawEventsAndDefaultToNull) {
  Value events = vlist({vmap({{"action", "takeout"}})});
  EXPECT_EQ(get_storage_events(vmap({{"thaw_events", events}})), events);
  // The empty legacy list is not consulted, since the canonical key already has a value.
  EXPECT_EQ(get_storage_events(vmap({{"storage_events", events}, {"thaw_events", vlist({})}})), events);
  EXPECT_TRUE(get_storage_events(vmap({{"id", 1}})).is_null());
}

// Applies the same presence rule to two loose values instead of a record. The canonical value goes
// first, and null results when neither is present, as there is no default argument.
TEST(SchemaAliasesTest, CoalesceGivesFirstPresent) {
  EXPECT_EQ(coalesce_stored_at_value("2024-01-02", "2024-01-03"), Value("2024-01-02"));
  EXPECT_EQ(coalesce_stored_at_value("", kJan2), Value(kJan2));
  EXPECT_EQ(coalesce_stored_at_value(Value(), "2024-01-03"), Value("2024-01-03"));
  EXPECT_TRUE(coalesce_stored_at_value("", Value()).is_null());
}

TEST(SchemaAliasesTest, FieldLabelNamesBothKeysOfAnAliasPair) {
  EXPECT_EQ(structural_field_label("stored_at"), "stored_at/frozen_at");
  EXPECT_EQ(structural_field_label("storage_events"), "storage_events/thaw_events");
  EXPECT_EQ(structural_field_label("box"), "box");
  EXPECT_EQ(structural_field_label("cell_line"), "cell_line");
}

// Names are trimmed, lower-cased and then mapped from legacy to canonical, so " Frozen_AT "
// becomes "stored_at". Null and blank names take the default. An unknown name such as "color"
// passes through, so normalizing alone does not prove that a field can be sorted on.
TEST(SchemaAliasesTest, SortFieldNormalisation) {
  struct Case {
    Value name;
    const char* expected;
  };
  const Case cases[] = {
      {" Frozen_AT ", "stored_at"}, {"STORED_AT", "stored_at"}, {"Box", "box"},     {" id", "id"},
      {Value(), "stored_at"},       {"  ", "stored_at"},        {"color", "color"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_record_sort_field(c.name), c.expected) << c.name.debug_string();
  // A caller's default goes through the same steps as a name: "Box" is lower-cased and "frozen_at"
  // becomes "stored_at".
  EXPECT_EQ(normalize_record_sort_field(Value(), "Box"), "box");
  EXPECT_EQ(normalize_record_sort_field(Value(), "frozen_at"), "stored_at");
  for (const char* ok : {"box", "position", "stored_at", "id"}) EXPECT_TRUE(is_valid_record_sort_field(ok)) << ok;
  // The validity check knows canonical names only, so a legacy name has to be normalized before it
  // is checked.
  EXPECT_FALSE(is_valid_record_sort_field("frozen_at"));
  EXPECT_FALSE(is_valid_record_sort_field("note"));
}

// The first argument is the field in use, the second the name the caller asked for, and the third
// chooses the legacy name when nothing was asked for. The requested name is matched after trimming
// and ignoring case.
TEST(SchemaAliasesTest, PresentedSortFieldEchoesTheLegacyNameWhenAskedFor) {
  EXPECT_EQ(present_record_sort_field("stored_at", " FROZEN_AT"), "frozen_at");
  EXPECT_EQ(present_record_sort_field("stored_at", "stored_at"), "stored_at");
  EXPECT_EQ(present_record_sort_field("stored_at"), "stored_at");
  EXPECT_EQ(present_record_sort_field("stored_at", Value(), true), "frozen_at");
  // An explicit request wins over the legacy default.
  EXPECT_EQ(present_record_sort_field("stored_at", "stored_at", true), "stored_at");
  // box has no legacy name, so neither the request nor the flag changes it.
  EXPECT_EQ(present_record_sort_field("box", "frozen_at", true), "box");
}

TEST(SchemaAliasesTest, RecordLabel) {
  EXPECT_EQ(record_label(3, vmap({{"id", 17}})), "Record #3 (id=17)");
  EXPECT_EQ(record_label(1, vmap({{"box", 1}})), "Record #1 (id=N/A)");
  // A null id is labelled like a missing one.
  EXPECT_EQ(record_label(2, vmap({{"id", Value()}})), "Record #2 (id=N/A)");
}

TEST(SchemaAliasesTest, InputMapKeepsOnlyCanonicalKeys) {
  // The renamed key is added after the existing ones, so stored_at follows cell_line although
  // frozen_at came before it.
  auto r = normalize_structural_alias_input_map(vmap({{"frozen_at", "2024-01-03"}, {"cell_line", "K562"}}));
  EXPECT_TRUE(r.conflicts.empty());
  EXPECT_TRUE(r.value.identical(vmap({{"cell_line", "K562"}, {"stored_at", "2024-01-03"}})));

  // When the canonical key exists but is empty, it takes the legacy value and keeps its place
  // ahead of x.
  r = normalize_structural_alias_input_map(vmap({{"stored_at", ""}, {"frozen_at", "2024-01-03"}, {"x", 1}}));
  EXPECT_TRUE(r.value.identical(vmap({{"stored_at", "2024-01-03"}, {"x", 1}})));

  // On a conflict the canonical value wins and the legacy key is still dropped. The other pair is
  // handled independently: thaw_events is renamed even though its list is empty.
  r = normalize_structural_alias_input_map(
      vmap({{"stored_at", "2024-01-02"}, {"frozen_at", "2024-01-03"}, {"thaw_events", vlist({})}}));
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_EQ(r.conflicts[0], "fields.stored_at conflicts with fields.frozen_at");
  EXPECT_TRUE(r.value.identical(vmap({{"stored_at", "2024-01-02"}, {"storage_events", vlist({})}})));

  // The second argument replaces "fields" as the prefix of both names in the message.
  r = normalize_structural_alias_input_map(vmap({{"storage_events", vlist({1})}, {"thaw_events", vlist({2})}}),
                                           "payload");
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_EQ(r.conflicts[0], "payload.storage_events conflicts with payload.thaw_events");

  r = normalize_structural_alias_input_map(Value("text"));
  EXPECT_EQ(r.value, Value("text"));
  EXPECT_TRUE(r.conflicts.empty());
}

// Works in either direction: whichever name is missing is appended at the end with the other's
// value, and existing keys keep their order.
TEST(SchemaAliasesTest, ExpandAddsTheMissingNameWithACopy) {
  Value rec = vmap({{"id", 1}, {"frozen_at", kJan2}, {"note", "x"}});
  expand_record_structural_aliases(rec);
  EXPECT_TRUE(rec.identical(vmap({{"id", 1}, {"frozen_at", kJan2}, {"note", "x"}, {"stored_at", kJan2}})));

  Value events = vlist({vmap({{"action", "move"}})});
  rec = vmap({{"stored_at", "2024-01-02"}, {"storage_events", events}});
  expand_record_structural_aliases(rec);
  EXPECT_TRUE(rec.identical(vmap({{"stored_at", "2024-01-02"},
                                  {"storage_events", events},
                                  {"frozen_at", "2024-01-02"},
                                  {"thaw_events", events}})));

  // Both keys already there (even with different values): left alone.
  rec = vmap({{"stored_at", "2024-01-02"}, {"frozen_at", "2024-01-03"}});
  // Copied before the call because expansion changes rec itself; comparing rec with itself
  // afterwards would prove nothing.
  Value before = rec;
  expand_record_structural_aliases(rec);
  EXPECT_TRUE(rec.identical(before));

  Value scalar = 5;
  expand_record_structural_aliases(scalar);
  EXPECT_EQ(scalar, Value(5));
}

TEST(SchemaAliasesTest, ExpandDocumentAndSections) {
  Value doc = vmap({{"meta", vmap({})},
                    {"inventory", vlist({vmap({{"id", 1}, {"stored_at", "2024-01-02"}}), Value("junk")})}});
  expand_document_structural_aliases(doc);
  EXPECT_EQ(doc.get("inventory").at(0).get("frozen_at"), Value("2024-01-02"));
  EXPECT_EQ(doc.get("inventory").at(1), Value("junk"));

  // Here inventory is a mapping, not a list. It is not treated as a record, although it has a
  // stored_at key of its own.
  Value bad = vmap({{"inventory", vmap({{"stored_at", "2024-01-02"}})}});
  Value bad_before = bad;
  expand_document_structural_aliases(bad);
  EXPECT_TRUE(bad.identical(bad_before));

  Value result = vmap({{"before", vmap({{"frozen_at", "2024-01-02"}})},
                       {"after", vmap({{"stored_at", "2024-01-05"}})},
                       {"other", vmap({{"stored_at", "2024-01-06"}})}});
  // Without a list of names, before and after are expanded and other is left alone; the second
  // call names other explicitly.
  expand_structural_aliases_in_sections(result);
  EXPECT_EQ(result.get("before").get("stored_at"), Value("2024-01-02"));
  EXPECT_EQ(result.get("after").get("frozen_at"), Value("2024-01-05"));
  EXPECT_FALSE(result.get("other").contains("frozen_at"));
  expand_structural_aliases_in_sections(result, {"other"});
  EXPECT_EQ(result.get("other").get("frozen_at"), Value("2024-01-06"));
}

TEST(SchemaAliasesTest, CanonicalRecordMovesLegacyValueToTheEnd) {
  // frozen_at sits between box and position, so the expected map shows that the renamed key goes
  // last and does not take over the old slot.
  const Value rec = vmap({{"id", 1}, {"box", 2}, {"frozen_at", kJan2}, {"position", 5}});
  auto r = canonicalize_record_structural_aliases(rec, "Record #1 (id=1)");
  EXPECT_TRUE(r.conflicts.empty());
  EXPECT_TRUE(r.value.identical(vmap({{"id", 1}, {"box", 2}, {"position", 5}, {"stored_at", kJan2}})));
  // The input is untouched.
  EXPECT_TRUE(rec.contains("frozen_at"));
  EXPECT_FALSE(rec.contains("stored_at"));
}

// Covers how two values of a pair are merged. Equal values, or an empty side, merge silently;
// differing values keep the canonical one and add a message.
TEST(SchemaAliasesTest, CanonicalRecordCases) {
  struct Case {
    const char* name;
    Value record;
    Value expected;
    std::vector<std::string> conflicts;
  };
  // Messages begin with the label passed to the call. When both pairs conflict, the date message
  // comes before the event message.
  const std::string date_conflict = "Record #3 (id=17): conflicting structural aliases 'stored_at' and legacy 'frozen_at'";
  const std::string event_conflict =
      "Record #3 (id=17): conflicting structural aliases 'storage_events' and legacy 'thaw_events'";
  // A Date and its ISO text count as equal, also inside event lists, so kJan2 against "2024-01-02"
  // gives no conflict. The canonical side's form is the one kept: text stays text in the date
  // case, and the Date stays a Date in the events case.
  const Case cases[] = {
      {"different dates conflict", vmap({{"stored_at", "2024-01-02"}, {"frozen_at", "2024-01-03"}}),
       vmap({{"stored_at", "2024-01-02"}}), {date_conflict}},
      {"empty canonical takes legacy in place", vmap({{"stored_at", ""}, {"id", 17}, {"frozen_at", "2024-01-03"}}),
       vmap({{"stored_at", "2024-01-03"}, {"id", 17}}), {}},
      {"null canonical takes legacy", vmap({{"stored_at", Value()}, {"frozen_at", kJan2}}),
       vmap({{"stored_at", kJan2}}), {}},
      {"date and its text are equal", vmap({{"frozen_at", kJan2}, {"stored_at", "2024-01-02"}}),
       vmap({{"stored_at", "2024-01-02"}}), {}},
      {"empty legacy dropped", vmap({{"stored_at", "2024-01-02"}, {"frozen_at", ""}}),
       vmap({{"stored_at", "2024-01-02"}}), {}},
      {"events conflict", vmap({{"storage_events", vlist({1})}, {"thaw_events", vlist({2})}}),
       vmap({{"storage_events", vlist({1})}}), {event_conflict}},
      {"events equal", vmap({{"storage_events", vlist({vmap({{"date", kJan2}})})}, {"thaw_events", vlist({vmap({{"date", "2024-01-02"}})})}}),
       vmap({{"storage_events", vlist({vmap({{"date", kJan2}})})}}), {}},
      {"both pairs conflict", vmap({{"stored_at", "2024-01-02"}, {"frozen_at", "2024-01-03"},
                                    {"storage_events", vlist({1})}, {"thaw_events", vlist({2})}}),
       vmap({{"stored_at", "2024-01-02"}, {"storage_events", vlist({1})}}), {date_conflict, event_conflict}},
      {"no alias", vmap({{"id", 17}}), vmap({{"id", 17}}), {}},
  };
  for (const auto& c : cases) {
    auto r = canonicalize_record_structural_aliases(c.record, "Record #3 (id=17)");
    EXPECT_TRUE(r.value.identical(c.expected)) << c.name << ": " << r.value.debug_string();
    EXPECT_EQ(r.conflicts, c.conflicts) << c.name;
  }
}

TEST(SchemaAliasesTest, CanonicalDocumentLabelsRecordsByPositionAndId) {
  // The label number is the entry's place in the list counted from 1, and entries that are not
  // records count too. The conflicting record is third, after the text entry, and has no id, hence
  // "Record #3 (id=N/A)".
  const Value doc = vmap(
      {{"meta", vmap({{"box_layout", vmap({{"rows", 9}})}})},
       {"inventory", vlist({vmap({{"id", 5}, {"frozen_at", "2024-01-01"}}), Value("not a record"),
                            vmap({{"stored_at", "2024-01-02"}, {"frozen_at", "2024-01-03"}}),
                            vmap({{"id", 17}, {"thaw_events", vlist({})}})})}});
  auto r = canonicalize_inventory_document(doc);
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_EQ(r.conflicts[0], "Record #3 (id=N/A): conflicting structural aliases 'stored_at' and legacy 'frozen_at'");
  const Value& inv = r.value.get("inventory");
  EXPECT_TRUE(inv.at(0).identical(vmap({{"id", 5}, {"stored_at", "2024-01-01"}})));
  EXPECT_EQ(inv.at(1), Value("not a record"));
  EXPECT_TRUE(inv.at(3).identical(vmap({{"id", 17}, {"storage_events", vlist({})}})));
  EXPECT_TRUE(r.value.get("meta").identical(doc.get("meta")));
  // The input is untouched.
  EXPECT_TRUE(doc.get("inventory").at(0).contains("frozen_at"));
}

// Covers a scalar, a bare list, an inventory that is a mapping and a document without inventory.
// Each comes back identical and without conflicts, so an empty conflict list does not mean that
// the document is well formed.
TEST(SchemaAliasesTest, CanonicalDocumentLeavesMalformedDocumentsAlone) {
  for (const Value& doc : {Value("text"), vlist({1}), vmap({{"inventory", vmap({{"frozen_at", "x"}})}}),
                           vmap({{"meta", vmap({})}})}) {
    auto r = canonicalize_inventory_document(doc);
    EXPECT_TRUE(r.value.identical(doc)) << doc.debug_string();
    EXPECT_TRUE(r.conflicts.empty());
  }
}

}  // namespace
}  // namespace tundrel
