/*
 * Checks how the old field name parent_cell_line and the old cell line settings in the metadata
 * are carried over to the canonical cell_line field. One group of tests covers the policy result,
 * which decides per phase which fields exist and adds a synthetic cell_line definition where old
 * data calls for one. Another covers incoming fields, whose aliases are accepted up to an end
 * date. The rest rewrite stored records and whole documents in place, where both the changed
 * argument and the returned report are checked.
 */
#include "lib/document/legacy_field_policy.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "lib/document/inventory_document.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::CerrCapture;

// Collects what the code under test prints on standard error.
Value strings(std::initializer_list<const char*> items) {
  Value out = Value::make_list();
  for (const char* s : items) out.push_back(Value(s));
  return out;
}

// Built from the constant itself, so these tests check that the default list is used and leave its
// contents to be checked elsewhere.
Value default_options() {
  Value out = Value::make_list();
  for (auto o : DEFAULT_CELL_LINE_OPTIONS) out.push_back(Value(o));
  return out;
}

TEST(LegacyFieldPolicyTest, FieldKeyNormalisation) {
  EXPECT_EQ(normalize_legacy_field_key("parent_cell_line"), "cell_line");
  // Blanks around the alias are ignored when it is looked up, but a key that is no alias comes
  // back untouched, as \" sample \" in the next check shows.
  EXPECT_EQ(normalize_legacy_field_key(" parent_cell_line "), "cell_line");
  EXPECT_EQ(normalize_legacy_field_key(" sample "), "sample");
  EXPECT_EQ(normalize_legacy_field_key("cell_line"), "cell_line");
  // Null becomes an empty key, and a number becomes its text, so the result is text in either
  // case.
  EXPECT_EQ(normalize_legacy_field_key(Value()), "");
  EXPECT_EQ(normalize_legacy_field_key(7), "7");
}

TEST(LegacyFieldPolicyTest, PhasesOutsideTheFiveCountAsRuntime) {
  for (const char* p : {"runtime", "schema", "staging", "import", "write"}) EXPECT_EQ(normalize_legacy_policy_phase(p), p);
  // Phase names are matched with their case, so \"Write\" is as unknown as an empty name and falls
  // back to runtime.
  EXPECT_EQ(normalize_legacy_policy_phase("Write"), "runtime");
  EXPECT_EQ(normalize_legacy_policy_phase(""), "runtime");
  // The resolver puts its phase argument through the same fallback and reports the phase it really
  // used.
  EXPECT_EQ(resolve_legacy_field_policy(vmap({}), Value(), Value(), "bogus").get("phase"), Value("runtime"));
}

TEST(LegacyFieldPolicyTest, AliasRuleYieldsToARealFieldOfThatName) {
  EXPECT_TRUE(get_active_legacy_alias_map(vmap({})).identical(vmap({{"parent_cell_line", "cell_line"}})));
  EXPECT_TRUE(get_active_legacy_alias_map(Value()).identical(vmap({{"parent_cell_line", "cell_line"}})));
  // Once a dataset declares parent_cell_line as a field of its own, the name is no longer an
  // alias, and mapping it would move real data into another field.
  Value meta = vmap({{"custom_fields", vlist({vmap({{"key", "parent_cell_line"}})})}});
  EXPECT_EQ(get_active_legacy_alias_map(meta).size(), 0u);
}

TEST(LegacyFieldPolicyTest, CustomFieldDefsRenameAliasKeys) {
  // The list mixes an ordinary definition, an alias and an item that is no mapping, to show that
  // only the alias is touched and the others keep their places.
  const Value defs = vlist({vmap({{"key", "a"}}), vmap({{"key", "parent_cell_line"}, {"label", "Parent"}}), Value(3)});
  auto r = normalize_legacy_custom_field_defs(defs);
  EXPECT_TRUE(r.defs.identical(vlist({vmap({{"key", "a"}}), vmap({{"key", "cell_line"}, {"label", "Parent"}}), Value(3)})));
  // The index is the position in the list, counted from 0, so the second definition is reported as
  // 1.
  EXPECT_TRUE(r.renames.identical(vlist({vmap({{"index", 1}, {"alias", "parent_cell_line"}, {"canonical", "cell_line"}})})));
  // The argument still has the old key: the renamed definitions are a new value.
  EXPECT_EQ(defs.at(1).get("key"), Value("parent_cell_line"));

  // Anything but a list yields an empty list, so callers can go through the result without
  // checking its type.
  auto none = normalize_legacy_custom_field_defs(Value("x"));
  EXPECT_TRUE(none.defs.is_list());
  EXPECT_EQ(none.defs.size(), 0u);
  EXPECT_EQ(none.renames.size(), 0u);
}

TEST(LegacyFieldPolicyTest, OptionTextDropsEmptyItemsButKeepsZero) {
  EXPECT_FALSE(field_option_text(Value()).has_value());
  EXPECT_FALSE(field_option_text("").has_value());
  EXPECT_FALSE(field_option_text("  ").has_value());
  // False is dropped like an empty item, whereas the number 0 is a real option and becomes \"0\".
  // A plain test for truth would lose both.
  EXPECT_FALSE(field_option_text(false).has_value());
  EXPECT_EQ(field_option_text(0), "0");
  EXPECT_EQ(field_option_text("0"), "0");
  EXPECT_EQ(field_option_text("A"), "A");
  EXPECT_EQ(field_option_text(1.5), "1.5");
}

TEST(LegacyFieldPolicyTest, PolicyResultHasExactlyItsKeys) {
  // custom_fields is there but empty, which differs from being absent: the dataset has said that
  // it has no fields, so neither runtime nor staging offers a cell line.
  Value p = resolve_legacy_field_policy(vmap({{"custom_fields", vlist({})}}));
  std::vector<std::string> expected = {"phase",
                                       "declared_fields",
                                       "declared_keys",
                                       "effective_fields",
                                       "effective_keys",
                                       "explicit_cell_line",
                                       "runtime_cell_line",
                                       "schema_cell_line",
                                       "staging_cell_line",
                                       "write_cell_line",
                                       "has_legacy_meta",
                                       "has_legacy_inventory",
                                       "custom_fields_missing",
                                       "synthetic_reason",
                                       "staging_input_keys",
                                       "hidden_staging_input_keys",
                                       "alias_map"};
  // The keys are compared as an ordered list, so a new, missing or moved key fails here.
  EXPECT_EQ(p.as_map().keys(), expected);
  EXPECT_EQ(p.get("runtime_cell_line"), Value(false));
  EXPECT_EQ(p.get("staging_cell_line"), Value(false));
  EXPECT_TRUE(p.get("synthetic_reason").is_null());
  EXPECT_TRUE(p.get("explicit_cell_line").is_null());
  EXPECT_EQ(p.get("effective_fields").size(), 0u);
  EXPECT_EQ(p.get("hidden_staging_input_keys").size(), 0u);
}

TEST(LegacyFieldPolicyTest, MissingCustomFieldsOpensStagingToCellLineKeys) {
  // The metadata has no custom_fields key at all. That opens cell_line for staging only; the
  // runtime view still has no such field.
  Value p = resolve_legacy_field_policy(vmap({{"box_layout", vmap({})}}));
  EXPECT_EQ(p.get("custom_fields_missing"), Value(true));
  EXPECT_EQ(p.get("staging_cell_line"), Value(true));
  EXPECT_EQ(p.get("runtime_cell_line"), Value(false));
  EXPECT_EQ(p.get("staging_input_keys"), strings({"cell_line", "parent_cell_line"}));
  // Both names are accepted as staging input, yet both are hidden because no declared or synthetic
  // field stands for them.
  EXPECT_EQ(p.get("hidden_staging_input_keys"), strings({"cell_line", "parent_cell_line"}));
}

TEST(LegacyFieldPolicyTest, LegacyMetaGivesSyntheticCellLineFirstInEveryPhase) {
  // The six options reduce to two: \" A \" is trimmed and then repeats \"A\", and the empty text,
  // the null and the blanks are dropped.
  Value meta = vmap({{"custom_fields", vlist({vmap({{"key", "a"}})})},
                     {"cell_line_options", vlist({"A", " A ", "", Value(), "B", "  "})},
                     {"cell_line_required", true}});
  // A required field also gets the default \"Unknown\", which the optional form does without.
  Value expected_def = vmap({{"key", "cell_line"},
                             {"label", "Cell Line"},
                             {"type", "str"},
                             {"options", strings({"A", "B"})},
                             {"required", true},
                             {"default", "Unknown"}});
  // Old metadata has the same effect whatever the phase, unlike old values in records, which the
  // schema phase ignores.
  for (const char* phase : {"runtime", "schema", "staging", "import", "write"}) {
    Value p = resolve_legacy_field_policy(meta, Value(), Value(), phase);
    EXPECT_EQ(p.get("synthetic_reason"), Value("legacy_meta")) << phase;
    EXPECT_TRUE(p.get("effective_fields").at(0).identical(expected_def)) << phase;
    EXPECT_EQ(p.get("effective_keys"), strings({"cell_line", "a"})) << phase;
    // The synthetic field appears among the effective keys only; the declared keys keep to what
    // the dataset itself defines.
    EXPECT_EQ(p.get("declared_keys"), strings({"a"})) << phase;
    EXPECT_EQ(p.get("schema_cell_line"), Value(true)) << phase;
    EXPECT_EQ(p.get("has_legacy_meta"), Value(true)) << phase;
    EXPECT_EQ(p.get("staging_input_keys"), strings({"cell_line", "a", "parent_cell_line"})) << phase;
    // cell_line is now an effective field and no longer hidden. Just the alias stays accepted
    // without being shown.
    EXPECT_EQ(p.get("hidden_staging_input_keys"), strings({"parent_cell_line"})) << phase;
  }
}

TEST(LegacyFieldPolicyTest, LegacyMetaOptionsAndRequiredFlag) {
  // Not a list: the default cell-line list.
  Value def = legacy_meta_cell_line_definition(vmap({{"cell_line_options", "HeLa"}}));
  EXPECT_EQ(def.get("options"), default_options());
  EXPECT_FALSE(def.contains("required"));
  EXPECT_FALSE(def.contains("default"));
  // An empty list gives no options key.
  def = legacy_meta_cell_line_definition(vmap({{"cell_line_options", vlist({"", Value()})}, {"cell_line_required", false}}));
  EXPECT_FALSE(def.contains("options"));
  // Only cell_line_required present: options absent means not a list.
  def = legacy_meta_cell_line_definition(vmap({{"cell_line_required", "yes"}}));
  EXPECT_EQ(def.get("options").size(), 26u);
  EXPECT_EQ(def.get("required"), Value(true));

  // Pairs a flag value with the two outcomes that matter: whether the field becomes required and
  // whether a warning is printed.
  struct Case {
    Value flag;
    bool required;
    bool warns;
  };
  // Text is read without regard to case or outer blanks, so \" On \" counts as true. Null is false
  // without a warning. The number 1 is not taken as true: it warns and counts as false, just like
  // \"maybe\".
  const Case cases[] = {{true, true, false},     {"true", true, false}, {" On ", true, false}, {"false", false, false},
                        {"NO", false, false},    {false, false, false}, {Value(), false, false},
                        {"maybe", false, true},  {1, false, true}};
  for (const auto& c : cases) {
    // A new capture for each case keeps the output of one flag from being counted against the
    // next.
    CerrCapture cap;
    Value d = legacy_meta_cell_line_definition(vmap({{"cell_line_options", vlist({"A"})}, {"cell_line_required", c.flag}}));
    // An absent key compares unequal to true, so this also covers the cases in which the
    // definition has no required entry.
    EXPECT_EQ(d.get("required") == Value(true), c.required) << c.flag.debug_string();
    EXPECT_EQ(d.get("default") == Value("Unknown"), c.required) << c.flag.debug_string();
    if (c.warns) {
      EXPECT_EQ(cap.text(), "warning: meta.cell_line_required invalid value=" + c.flag.text() + ", treating as false\n");
    } else {
      EXPECT_EQ(cap.text(), "") << c.flag.debug_string();
    }
  }
}

TEST(LegacyFieldPolicyTest, LegacyInventoryGivesBareCellLineExceptInSchemaPhase) {
  Value meta = vmap({{"custom_fields", vlist({vmap({{"key", "a"}})})}});
  // Only the third item is evidence of old data. The first has a blank cell_line, the second is no
  // record, and the third has a real value under the alias.
  Value records = vlist({vmap({{"id", 1}, {"cell_line", "  "}}), Value("x"), vmap({{"id", 2}, {"parent_cell_line", "HeLa"}})});
  // The schema phase is left out because it gives a different result, checked after the loop.
  for (const char* phase : {"runtime", "staging", "import", "write"}) {
    Value p = resolve_legacy_field_policy(meta, records, Value(), phase);
    EXPECT_EQ(p.get("synthetic_reason"), Value("legacy_inventory")) << phase;
    EXPECT_TRUE(p.get("effective_fields").at(0).identical(legacy_inventory_cell_line_definition()));
    EXPECT_EQ(p.get("runtime_cell_line"), Value(true));
    EXPECT_EQ(p.get("write_cell_line"), Value(true));
    // The schema flag stays false in these phases too, because record values alone do not put
    // cell_line into the schema.
    EXPECT_EQ(p.get("schema_cell_line"), Value(false));
  }
  // With the same records the schema phase adds no synthetic field and leaves just the declared
  // one.
  Value p = resolve_legacy_field_policy(meta, records, Value(), "schema");
  EXPECT_TRUE(p.get("synthetic_reason").is_null());
  EXPECT_EQ(p.get("effective_keys"), strings({"a"}));

  // Blank values only: no legacy inventory.
  p = resolve_legacy_field_policy(meta, vlist({vmap({{"cell_line", " "}, {"parent_cell_line", Value()}})}));
  EXPECT_EQ(p.get("has_legacy_inventory"), Value(false));
  EXPECT_TRUE(p.get("synthetic_reason").is_null());
}

TEST(LegacyFieldPolicyTest, ExplicitCellLineNeedsNoSynthetic) {
  // The dataset declares cell_line itself and still carries old options. The declared definition
  // must win, or the field would appear twice.
  Value meta = vmap({{"custom_fields", vlist({vmap({{"key", "x"}}), vmap({{"key", "cell_line"}, {"label", "Line"}})})},
                     {"cell_line_options", vlist({"A"})}});
  Value p = resolve_legacy_field_policy(meta, vlist({vmap({{"cell_line", "A"}})}));
  EXPECT_TRUE(p.get("synthetic_reason").is_null());
  EXPECT_EQ(p.get("explicit_cell_line").get("label"), Value("Line"));
  // The declared order is kept: an explicit cell_line is not moved to the front as a synthetic one
  // would be.
  EXPECT_EQ(p.get("effective_keys"), strings({"x", "cell_line"}));
  EXPECT_EQ(p.get("hidden_staging_input_keys"), strings({"parent_cell_line"}));
}

TEST(LegacyFieldPolicyTest, DeclaredFieldsDeduplicateWithCanonicalWinningOverAlias) {
  // The alias takes the first place as cell_line, and the later canonical definition replaces its
  // contents there, giving the label \"new\". The second \"a\" loses to the first, and the blank
  // key and the item that is no mapping are dropped.
  Value alias_first = vlist({vmap({{"key", "parent_cell_line"}, {"label", "old"}}), vmap({{"key", "a"}}),
                             vmap({{"key", "cell_line"}, {"label", "new"}}), vmap({{"key", "a"}, {"label", "dup"}}),
                             vmap({{"key", " "}}), Value("junk")});
  Value p = resolve_legacy_field_policy(vmap({}), Value(), alias_first);
  EXPECT_EQ(p.get("declared_keys"), strings({"cell_line", "a"}));
  EXPECT_EQ(p.get("declared_fields").at(0).get("label"), Value("new"));
  EXPECT_FALSE(p.get("declared_fields").at(1).contains("label"));

  // The reverse order: the canonical definition is already there, so the alias that follows adds
  // and changes nothing.
  Value canonical_first = vlist({vmap({{"key", "cell_line"}, {"label", "new"}}), vmap({{"key", "parent_cell_line"}, {"label", "old"}})});
  p = resolve_legacy_field_policy(vmap({}), Value(), canonical_first);
  EXPECT_EQ(p.get("declared_keys"), strings({"cell_line"}));
  EXPECT_EQ(p.get("declared_fields").at(0).get("label"), Value("new"));

  // Without an explicit list the metadata's definitions are read.
  p = resolve_legacy_field_policy(vmap({{"custom_fields", vlist({vmap({{"key", "parent_cell_line"}})})}}));
  EXPECT_EQ(p.get("declared_keys"), strings({"cell_line"}));
  EXPECT_TRUE(p.get("declared_fields").at(0).identical(vmap({{"key", "cell_line"}})));
}

TEST(LegacyFieldPolicyTest, InputAliasesMappedOrIgnored) {
  // The end date itself, on which aliases are still accepted.
  const Date today{2026, 5, 27};
  Value r = normalize_legacy_input_fields(vmap({{"parent_cell_line", "HeLa"}, {"note", "n"}}), vmap({}), today);
  EXPECT_EQ(r.as_map().keys(), (std::vector<std::string>{"ok", "fields", "warnings", "alias_hits"}));
  EXPECT_EQ(r.get("ok"), Value(true));
  // The alias is taken out and cell_line is added after the fields that remain, hence the new
  // order.
  EXPECT_TRUE(r.get("fields").identical(vmap({{"note", "n"}, {"cell_line", "HeLa"}})));
  EXPECT_EQ(r.get("warnings"), strings({"deprecated_field_alias: parent_cell_line -> cell_line; support ends 2026-05-27"}));
  EXPECT_TRUE(r.get("alias_hits").identical(
      vlist({vmap({{"alias", "parent_cell_line"}, {"canonical", "cell_line"}, {"behavior", "mapped"}})})));

  // An empty canonical value is filled; a real one wins.
  r = normalize_legacy_input_fields(vmap({{"cell_line", " "}, {"parent_cell_line", "HeLa"}}), vmap({}), today);
  // A blank canonical value counts as empty, so the alias value fills it.
  EXPECT_TRUE(r.get("fields").identical(vmap({{"cell_line", "HeLa"}})));
  r = normalize_legacy_input_fields(vmap({{"cell_line", "K562"}, {"parent_cell_line", "HeLa"}}), vmap({}), today);
  // With two real values the canonical K562 stays. HeLa is discarded, and the hit is recorded as
  // ignored so the caller can still tell.
  EXPECT_TRUE(r.get("fields").identical(vmap({{"cell_line", "K562"}})));
  EXPECT_EQ(r.get("alias_hits").at(0).get("behavior"), Value("ignored"));

  // The date is long past the end, but without an alias in the input there is nothing to refuse.
  r = normalize_legacy_input_fields(vmap({{"note", "n"}}), vmap({}), Date{2030, 1, 1});
  EXPECT_EQ(r.get("ok"), Value(true));
  EXPECT_EQ(r.get("alias_hits").size(), 0u);
  EXPECT_EQ(r.get("warnings").size(), 0u);
}

TEST(LegacyFieldPolicyTest, InputAliasesRefusedAfterTheEndDate) {
  Value fields = vmap({{"parent_cell_line", "HeLa"}});
  // One day after the end date, the first day on which the same input fails.
  Value r = normalize_legacy_input_fields(fields, vmap({}), Date{2026, 5, 28});
  EXPECT_EQ(r.as_map().keys(),
            (std::vector<std::string>{"ok", "error_code", "message", "fields", "warnings", "alias_hits"}));
  EXPECT_EQ(r.get("ok"), Value(false));
  EXPECT_EQ(r.get("error_code"), Value("deprecated_field_alias_removed"));
  EXPECT_EQ(r.get("message"), Value("Deprecated field aliases are no longer accepted: parent_cell_line->cell_line. "
                                    "Support ended on 2026-05-27."));
  // Even a refused input comes back with its fields mapped, so callers must look at ok before they
  // use them.
  EXPECT_TRUE(r.get("fields").identical(vmap({{"cell_line", "HeLa"}})));

  // A dataset with a real parent_cell_line field takes the key as that field.
  Value meta = vmap({{"custom_fields", vlist({vmap({{"key", "parent_cell_line"}})})}});
  r = normalize_legacy_input_fields(fields, meta, Date{2026, 5, 28});
  EXPECT_EQ(r.get("ok"), Value(true));
  EXPECT_TRUE(r.get("fields").identical(fields));
  EXPECT_EQ(r.get("alias_hits").size(), 0u);
}

TEST(LegacyFieldPolicyTest, StoredRecordCanonicalisation) {
  // Each case pairs a record with the form it must take afterwards and with the report expected
  // for that change.
  struct Case {
    const char* name;
    Value record;
    Value expected;
    const char* action;  // nullptr: nothing to do
    int conflicts;
  };
  // Three rules decide the action. An alias with a value moves over if the canonical value is
  // empty; two different values keep the canonical one and count as a conflict; an empty alias or
  // one with an equal value is just removed. The last two share the name dropped_empty_alias, even
  // where the alias holds K562.
  const Case cases[] = {
      {"mapped, in place", vmap({{"id", 1}, {"parent_cell_line", "HeLa"}, {"note", "n"}}),
       vmap({{"id", 1}, {"cell_line", "HeLa"}, {"note", "n"}}), "mapped", 0},
      {"fills empty canonical", vmap({{"cell_line", ""}, {"id", 1}, {"parent_cell_line", "HeLa"}}),
       vmap({{"cell_line", "HeLa"}, {"id", 1}}), "mapped", 0},
      {"conflict keeps canonical", vmap({{"parent_cell_line", "HeLa"}, {"cell_line", "K562"}}),
       vmap({{"cell_line", "K562"}}), "dropped_conflict", 1},
      {"same value", vmap({{"parent_cell_line", "K562"}, {"cell_line", "K562"}}), vmap({{"cell_line", "K562"}}),
       "dropped_empty_alias", 0},
      {"empty alias", vmap({{"parent_cell_line", " "}, {"cell_line", "K562"}}), vmap({{"cell_line", "K562"}}),
       "dropped_empty_alias", 0},
      {"both empty", vmap({{"parent_cell_line", Value()}}), vmap({}), "dropped_empty_alias", 0},
      {"no alias", vmap({{"cell_line", "K562"}}), vmap({{"cell_line", "K562"}}), nullptr, 0},
  };
  for (const auto& c : cases) {
    // The call changes its argument, so each case works on its own copy.
    Value rec = c.record;
    Value r = canonicalize_record_legacy_fields(rec);
    EXPECT_TRUE(rec.identical(c.expected)) << c.name << ": " << rec.debug_string();
    // Removing an empty alias also counts as a change, so only the record without an alias reports
    // false.
    EXPECT_EQ(r.get("changed"), Value(c.action != nullptr)) << c.name;
    EXPECT_EQ(r.get("conflicts"), Value(c.conflicts)) << c.name;
    if (c.action) {
      EXPECT_TRUE(r.get("alias_changes").identical(
          vlist({vmap({{"alias", "parent_cell_line"}, {"canonical", "cell_line"}, {"action", c.action}})})))
          << c.name;
    } else {
      EXPECT_EQ(r.get("alias_changes").size(), 0u);
    }
  }
  // Something that is no mapping is accepted and reported as unchanged.
  Value scalar = 3;
  EXPECT_EQ(canonicalize_record_legacy_fields(scalar).get("changed"), Value(false));
}

TEST(LegacyFieldPolicyTest, DocumentRootMustBeAMapping) {
  Value doc = vlist({1});
  Value r = canonicalize_legacy_document(doc);
  // A refusal has just these three keys, with neither data nor a summary.
  EXPECT_TRUE(r.identical(vmap({{"ok", false}, {"error_code", "invalid_data"}, {"message", "YAML root must be a mapping."}})));
  EXPECT_EQ(doc, vlist({1}));
}

TEST(LegacyFieldPolicyTest, DocumentWithNonListInventoryIsRefusedNotEmptied) {
  // Replacing the records with an empty list would write a dataset without them.
  Value inventory = vmap({{"1", vmap({{"id", 1}, {"box", 1}})}});
  // The metadata holds an old setting that would normally be converted, so the final comparison
  // also shows that the refusal leaves the metadata alone.
  Value doc = vmap({{"meta", vmap({{"cell_line_options", vlist({"A"})}})}, {"inventory", inventory}});
  const Value before = doc;
  Value r = canonicalize_legacy_document(doc);
  EXPECT_EQ(r.get("ok"), Value(false));
  EXPECT_EQ(r.get("error_code"), Value("invalid_inventory"));
  EXPECT_EQ(r.get("message"), Value("YAML inventory must be a list."));
  EXPECT_TRUE(doc.identical(before));
}

TEST(LegacyFieldPolicyTest, DocumentShapeIsRepaired) {
  // Neither part has a usable shape: metadata that is no mapping becomes an empty one, and a null
  // inventory becomes an empty list. Null is thus repaired, whereas a mapping in its place is
  // refused.
  Value doc = vmap({{"meta", "junk"}, {"inventory", Value()}});
  Value r = canonicalize_legacy_document(doc);
  EXPECT_EQ(r.get("ok"), Value(true));
  EXPECT_EQ(r.get("changed"), Value(true));
  EXPECT_TRUE(doc.identical(vmap({{"meta", vmap({})}, {"inventory", vlist({})}})));

  doc = vmap({{"inventory", vlist({})}});
  canonicalize_legacy_document(doc);
  // The missing metadata is placed before the inventory, not appended behind it.
  EXPECT_EQ(doc.as_map().keys(), (std::vector<std::string>{"meta", "inventory"}));
}

TEST(LegacyFieldPolicyTest, LegacyMetaBecomesOneDeclaredField) {
  // Both old settings are merged into a single definition: the options lose the repeated A and the
  // blank, and the required flag brings the default with it. The two old keys are then gone, while
  // box_layout stays.
  Value doc = vmap({{"meta", vmap({{"box_layout", vmap({{"rows", 9}})},
                                   {"cell_line_options", vlist({"A", "A", " ", "B"})},
                                   {"cell_line_required", true}})},
                    {"inventory", vlist({})}});
  Value r = canonicalize_legacy_document(doc);
  EXPECT_EQ(r.as_map().keys(), (std::vector<std::string>{"ok", "data", "changed", "summary"}));
  EXPECT_EQ(r.get("changed"), Value(true));
  Value expected_meta = vmap({{"box_layout", vmap({{"rows", 9}})},
                              {"custom_fields", vlist({vmap({{"key", "cell_line"},
                                                             {"label", "Cell Line"},
                                                             {"type", "str"},
                                                             {"options", strings({"A", "B"})},
                                                             {"required", true},
                                                             {"default", "Unknown"}})})}});
  EXPECT_TRUE(doc.get("meta").identical(expected_meta)) << doc.get("meta").debug_string();
  // The report's data equals the document that was changed in place, so a caller may use either.
  EXPECT_TRUE(r.get("data").identical(doc));

  // Not a list: the 26 default options.
  doc = vmap({{"meta", vmap({{"cell_line_options", "x"}, {"custom_fields", vlist({vmap({{"key", "a"}})})}})},
              {"inventory", vlist({})}});
  canonicalize_legacy_document(doc);
  // A reference into the document, taken only after the conversion has finished, so it shows the
  // final list.
  const Value& fields = doc.get("meta").get("custom_fields");
  // Guards the two indexed reads that follow.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.at(0).get("options"), default_options());
  EXPECT_EQ(fields.at(1).get("key"), Value("a"));
  EXPECT_FALSE(doc.get("meta").contains("cell_line_options"));
}

TEST(LegacyFieldPolicyTest, RecordsWithCellLineValuesGetTheFieldDeclaredFirst) {
  // Covers each outcome at once: id 9 has two differing values, the first id 4 has only the alias,
  // id 5 has neither name, the second id 4 has an empty alias, and the last item is no record.
  Value doc = vmap({{"meta", vmap({{"custom_fields", vlist({vmap({{"key", "sample"}})})}})},
                    {"inventory", vlist({vmap({{"id", 9}, {"parent_cell_line", "HeLa"}, {"cell_line", "K562"}}),
                                         vmap({{"id", 4}, {"parent_cell_line", "HeLa"}}), vmap({{"id", 5}}),
                                         vmap({{"id", 4}, {"parent_cell_line", ""}}), Value("junk")})}});
  Value r = canonicalize_legacy_document(doc);
  const Value& inv = doc.get("inventory");
  EXPECT_TRUE(inv.at(0).identical(vmap({{"id", 9}, {"cell_line", "K562"}})));
  EXPECT_TRUE(inv.at(1).identical(vmap({{"id", 4}, {"cell_line", "HeLa"}})));
  // An empty alias is removed without leaving an empty cell_line in its place.
  EXPECT_TRUE(inv.at(3).identical(vmap({{"id", 4}})));
  EXPECT_EQ(inv.at(4), Value("junk"));
  // Some records hold cell line values but no definition covers them, so the plain definition is
  // put ahead of the dataset's own field.
  EXPECT_TRUE(doc.get("meta").get("custom_fields").identical(
      vlist({legacy_inventory_cell_line_definition(), vmap({{"key", "sample"}})})));

  const Value& s = r.get("summary");
  EXPECT_EQ(s.as_map().keys(), (std::vector<std::string>{"custom_field_alias_changes", "alias_records_changed",
                                                          "alias_changed_record_ids", "alias_conflict_count",
                                                          "alias_changes"}));
  EXPECT_EQ(s.get("alias_records_changed"), Value(3));
  // Three records changed, but two of them share id 4, so the ids are listed once each and in
  // rising order: 4, 9.
  EXPECT_EQ(s.get("alias_changed_record_ids"), vlist({4, 9}));
  EXPECT_EQ(s.get("alias_conflict_count"), Value(1));
  ASSERT_EQ(s.get("alias_changes").size(), 3u);
  // The changes themselves follow the order of the records, which is why id 9 comes first here
  // although it is last among the sorted ids.
  EXPECT_EQ(s.get("alias_changes").at(0).get("action"), Value("dropped_conflict"));
  EXPECT_EQ(s.get("alias_changes").at(0).get("record_id"), Value(9));
}

TEST(LegacyFieldPolicyTest, FieldDefinitionAliasesRenamedAndDeduplicated) {
  // Two definitions end up as cell_line and two are named \"a\". The one with the canonical name
  // replaces the renamed one in its first place, and the earlier \"a\" beats the later. The number
  // 5 has no key to compare and stays in the list.
  Value doc = vmap({{"meta", vmap({{"custom_fields", vlist({vmap({{"key", "parent_cell_line"}, {"label", "old"}}),
                                                            vmap({{"key", "a"}}), Value(5),
                                                            vmap({{"key", "cell_line"}, {"label", "new"}}),
                                                            vmap({{"key", "a"}, {"label", "dup"}})})}})},
                    {"inventory", vlist({})}});
  Value r = canonicalize_legacy_document(doc);
  EXPECT_TRUE(doc.get("meta").get("custom_fields").identical(
      vlist({vmap({{"key", "cell_line"}, {"label", "new"}}), vmap({{"key", "a"}}), Value(5)})));
  // Index 0 is the alias's place in the list as given, before duplicates were removed. The rename
  // is reported even though its contents were then replaced.
  EXPECT_TRUE(r.get("summary").get("custom_field_alias_changes").identical(
      vlist({vmap({{"index", 0}, {"alias", "parent_cell_line"}, {"canonical", "cell_line"}})})));
}

TEST(LegacyFieldPolicyTest, CanonicalDocumentIsLeftUnchanged) {
  Value doc = vmap({{"meta", vmap({{"custom_fields", vlist({vmap({{"key", "cell_line"}})})}})},
                    {"inventory", vlist({vmap({{"id", 1}, {"cell_line", "A"}})})}});
  // The copy lets the test compare the document itself and not rely on the changed flag alone.
  const Value before = doc;
  Value r = canonicalize_legacy_document(doc);
  // A document already in canonical form must not be marked as changed, even though its records
  // hold cell line values, because the field is declared.
  EXPECT_EQ(r.get("changed"), Value(false));
  EXPECT_TRUE(doc.identical(before));
  EXPECT_EQ(r.get("summary").get("alias_records_changed"), Value(0));
}

}  // namespace
}  // namespace tundrel
