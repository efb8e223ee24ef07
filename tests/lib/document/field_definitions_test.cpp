/*
 * Pins down how field definitions stored in a dataset's meta are parsed, completed with built-in
 * fields, used to read record values and written back in normal form. Small in-memory documents
 * are built as Value trees, passed to the library functions, and the returned trees, the warnings
 * on the error stream or the thrown errors are compared with exact expectations. The tests share
 * no mutable state, so they can run in any order. Inside a test the order matters where a
 * CerrCapture is used: it has to exist before the call whose warnings are checked. Many
 * expectations depend on key order, list positions and literal message text, so rewording a
 * warning or reordering fields in the library shows up here.
 */
#include "lib/document/field_definitions.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "lib/base/text_utils.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::CerrCapture;

// Turns string literals into a list Value, keeping order and duplicates, so expected option lists
// can be written in one line.
Value strings(std::initializer_list<const char*> items) {
  Value out = Value::make_list();
  for (const char* s : items) out.push_back(Value(s));
  return out;
}

// Reduces a parsed field list to its keys in list order, so a test can check which definitions
// survived and where they stand without spelling out their other attributes. The argument must be
// a list of maps that hold a string under "key".
std::vector<std::string> keys_of(const Value& fields) {
  std::vector<std::string> out;
  for (const Value& f : fields.as_list()) out.emplace_back(f.get("key").as_string());
  return out;
}

// Wraps a value as the custom_fields entry of an otherwise empty meta. The value need not be a
// list: the shape tests pass null and a map through here on purpose.
Value meta_with(Value fields) { return vmap({{"custom_fields", std::move(fields)}}); }

TEST(FieldDefinitionsTest, ReservedKeys) {
  // Seven names are accepted here while STRUCTURAL_FIELD_KEYS holds five, so the predicate covers
  // more than that array. The older names frozen_at and thaw_events must stay reserved along with
  // stored_at and storage_events.
  for (const char* k : {"id", "box", "position", "stored_at", "storage_events", "frozen_at", "thaw_events"})
    EXPECT_TRUE(is_structural_field_key(k)) << k;
  EXPECT_FALSE(is_structural_field_key("note"));
  EXPECT_FALSE(is_structural_field_key("cell_line"));
  EXPECT_EQ(std::size(STRUCTURAL_FIELD_KEYS), 5u);
  EXPECT_EQ(std::size(PROTECTED_CUSTOM_FIELD_RENAME_TARGET_KEYS), 8u);

  // The result is a reason code, and an empty string means the key may be used as a rename target.
  // The note is refused although it isn't structural, hence its separate code. Surrounding blanks
  // are ignored, so " box " is treated like "box".
  EXPECT_EQ(protected_custom_field_rename_target_reason("note"), "fixed_system_field");
  EXPECT_EQ(protected_custom_field_rename_target_reason("frozen_at"), "structural_field");
  EXPECT_EQ(protected_custom_field_rename_target_reason(" box "), "structural_field");
  EXPECT_EQ(protected_custom_field_rename_target_reason("sample"), "");

  EXPECT_TRUE(DEFAULT_NOTE_FIELD.identical(vmap({{"key", "note"},
                                                 {"label", "Note"},
                                                 {"type", "str"},
                                                 {"default", Value()},
                                                 {"required", false},
                                                 {"multiline", true}})));
}

TEST(FieldDefinitionsTest, IdentifierKeys) {
  // Letters from other scripts count, and a combining mark is fine after a base letter: x followed
  // by U+0301 passes.
  for (const char* ok : {"sample", "_x", "a1", "样本", "Zellé", "x\u0301y", "cell_line"})
    EXPECT_TRUE(is_unicode_identifier(ok)) << ok;
  // The same U+0301 is refused in first position, since a mark can't start an identifier. Digits
  // are likewise accepted inside a key but not at its start.
  for (const char* bad : {"", "1abc", "a-b", "a b", "a.b", "样本-1", "\u0301x", "é?"})
    EXPECT_FALSE(is_unicode_identifier(bad)) << bad;
}

TEST(FieldDefinitionsTest, ParseSkipsBadItemsWithWarnings) {
  // Nine items mix good and bad definitions. Positions 0, 4 and 5 survive; the other six are
  // dropped one by one without giving up on the rest of the list. The item at position 5 survives
  // under another key, because parent_cell_line is an alias of cell_line.
  Value meta = meta_with(vlist({vmap({{"key", "sample"}, {"label", "Sample"}}), vmap({{"key", "1abc"}}),
                                vmap({{"key", "id"}}), vmap({{"key", "sample"}}), vmap({{"key", "note"}}),
                                vmap({{"key", "parent_cell_line"}}), Value("x"), vmap({{"label", "no key"}}),
                                vmap({{"key", "frozen_at"}})}));
  CerrCapture cap;
  Value fields = parse_custom_fields(meta);
  EXPECT_EQ(keys_of(fields), (std::vector<std::string>{"sample", "note", "cell_line"}));
  // A bare note gets its key as label, so "note" in lower case, unlike the "Note" of the built-in
  // definition. Its multiline flag comes from the fixed note, as the item itself declares none.
  EXPECT_TRUE(fields.at(1).identical(vmap({{"key", "note"},
                                           {"label", "note"},
                                           {"type", "str"},
                                           {"default", Value()},
                                           {"required", false},
                                           {"multiline", true}})));
  // The missing label is filled from the resolved key, not from the alias that was written in the
  // definition.
  EXPECT_TRUE(fields.at(2).identical(vmap({{"key", "cell_line"},
                                           {"label", "cell_line"},
                                           {"type", "str"},
                                           {"default", Value()},
                                           {"required", false}})));
  // The bracketed numbers are positions in the source list, not in the result, so they still point
  // at the right item after earlier ones were skipped. Comparing the whole text also proves that
  // the alias at position 5 and the bare note raise no warning. A missing key is reported like an
  // empty one, as key=''.
  EXPECT_EQ(cap.text(),
            "warning: meta.custom_fields[1] has invalid key='1abc', skipping\n"
            "warning: meta.custom_fields[2] key='id' conflicts with structural field, skipping\n"
            "warning: meta.custom_fields[3] duplicate key='sample', skipping\n"
            "warning: meta.custom_fields[6] is not a dict, skipping\n"
            "warning: meta.custom_fields[7] has invalid key='', skipping\n"
            "warning: meta.custom_fields[8] key='frozen_at' conflicts with structural field, skipping\n");
}

TEST(FieldDefinitionsTest, ParseListShapes) {
  {
    // A missing entry, an empty list and a null all mean "no definitions" and must stay silent.
    CerrCapture cap;
    EXPECT_EQ(parse_custom_fields(vmap({})).size(), 0u);
    EXPECT_EQ(parse_custom_fields(meta_with(vlist({}))).size(), 0u);
    EXPECT_EQ(parse_custom_fields(meta_with(Value())).size(), 0u);
    EXPECT_EQ(cap.text(), "");
  }
  {
    CerrCapture cap;
    // A map in place of the list is a mistake by the user, so it yields no fields but does warn. A
    // single definition is not accepted as a shorthand for a list of one.
    EXPECT_EQ(parse_custom_fields(meta_with(vmap({{"key", "a"}}))).size(), 0u);
    EXPECT_EQ(cap.text(), "warning: meta.custom_fields must be a list, got dict\n");
  }
  // The explicit list wins over the metadata's.
  Value fields = parse_custom_fields(meta_with(vlist({vmap({{"key", "a"}})})), vlist({vmap({{"key", "b"}})}));
  EXPECT_EQ(keys_of(fields), (std::vector<std::string>{"b"}));
}

TEST(FieldDefinitionsTest, ParseTypesAndDefaults) {
  CerrCapture cap;
  // Type names are trimmed and lower-cased before lookup, so "Date " and " INT" are known types.
  // An unknown name falls back to str with a warning, while a null type falls back silently.
  Value fields = parse_custom_fields(meta_with(vlist({vmap({{"key", "d"}, {"type", "Date "}, {"default", "2024-01-01"}}),
                                                      vmap({{"key", "t"}, {"type", "text"}}),
                                                      vmap({{"key", "n"}, {"type", " INT"}, {"label", " "}}),
                                                      vmap({{"key", "f"}, {"type", Value()}, {"label", 5}})})));
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields.at(0).get("type"), Value("date"));
  // The default of a date field stays text after parsing.
  EXPECT_EQ(fields.at(0).get("default"), Value("2024-01-01"));
  EXPECT_EQ(fields.at(1).get("type"), Value("str"));
  EXPECT_EQ(fields.at(2).get("type"), Value("int"));
  // A blank label counts as missing and is replaced by the key, whereas the number 5 below becomes
  // the label "5".
  EXPECT_EQ(fields.at(2).get("label"), Value("n"));
  EXPECT_EQ(fields.at(3).get("type"), Value("str"));
  EXPECT_EQ(fields.at(3).get("label"), Value("5"));
  EXPECT_EQ(cap.text(), "warning: meta.custom_fields[1] unknown type='text', defaulting to str\n");
}

TEST(FieldDefinitionsTest, ParseOptionsDropEmptyItemsButKeepZero) {
  // Null, blank strings and false are dropped, but the number 0 is a real choice and becomes "0".
  // Testing items for plain truthiness would lose it. Duplicates survive parsing: the number 0 and
  // the string "0" both end up as "0" in the expected list.
  Value fields = parse_custom_fields(meta_with(vlist({vmap({{"key", "a"}, {"options", vlist({Value(), "", "A", 0, "B", false, "  ", "0"})}}),
                                                      vmap({{"key", "b"}, {"options", "A,B"}}),
                                                      vmap({{"key", "c"}, {"options", vlist({Value(), ""})}})})));
  EXPECT_EQ(fields.at(0).get("options"), strings({"A", "0", "B", "0"}));
  // A plain string is not split at its commas, and a list whose items were all dropped leaves no
  // options key behind rather than an empty list.
  EXPECT_FALSE(fields.at(1).contains("options"));
  EXPECT_FALSE(fields.at(2).contains("options"));
}

TEST(FieldDefinitionsTest, ParseFlagsWithTheStrictTable) {
  // The flag is the raw value stored in the definition, value is what it must parse to, and warns
  // tells whether parsing must complain about it.
  struct Case {
    Value flag;
    bool value;
    bool warns;
  };
  // Words are matched after trimming and without regard to case. Null means "not set" and is false
  // without a warning. The number 1 and the empty string are not in the table, so they are false
  // with a warning, even though looser rules would read 1 as true.
  const Case cases[] = {
      {true, true, false},     {"true", true, false},  {" YES ", true, false}, {"On", true, false},
      {false, false, false},   {"false", false, false}, {"No", false, false},  {" off", false, false},
      {Value(), false, false}, {"maybe", false, true}, {1, false, true},      {"", false, true},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps the warnings of one flag out of the comparison for the next.
    CerrCapture cap;
    Value fields = parse_custom_fields(meta_with(vlist({vmap({{"key", "a"}, {"required", c.flag}, {"multiline", c.flag}})})));
    EXPECT_EQ(fields.at(0).get("required"), Value(c.value)) << c.flag.debug_string();
    // The two flags are stored differently: required is present as true or false, while multiline
    // appears only when true. Code that reads a parsed field has to take a missing multiline as
    // false.
    EXPECT_EQ(fields.at(0).contains("multiline"), c.value) << c.flag.debug_string();
    if (c.value) {
      EXPECT_EQ(fields.at(0).get("multiline"), Value(true));
    }
    std::string expected;
    if (c.warns) {
      // The same bad flag is given twice in the definition, so two warnings are expected, with
      // required first.
      expected = "warning: meta.custom_fields[0] invalid required=" + c.flag.text() + ", treating as false\n" +
                 "warning: meta.custom_fields[0] invalid multiline=" + c.flag.text() + ", treating as false\n";
    }
    EXPECT_EQ(cap.text(), expected) << c.flag.debug_string();
  }
}

TEST(FieldDefinitionsTest, DeclaredNoteKeepsOnlyItsLabel) {
  // Each attribute here contradicts the fixed note, and the label is the one that gets through.
  // Type, required, multiline and options are discarded, so a dataset can rename the note on
  // screen but can't change how it behaves.
  Value fields = parse_custom_fields(meta_with(vlist({vmap({{"key", "note"},
                                                            {"label", "Remarks"},
                                                            {"type", "int"},
                                                            {"required", true},
                                                            {"multiline", false},
                                                            {"options", vlist({"A"})}})})));
  Value expected = DEFAULT_NOTE_FIELD;
  expected.set("label", "Remarks");
  EXPECT_TRUE(fields.at(0).identical(expected));
}

TEST(FieldDefinitionsTest, EffectiveFieldOrder) {
  // No definitions: the fixed note only.
  Value fields = get_effective_fields(vmap({}));
  EXPECT_EQ(keys_of(fields), (std::vector<std::string>{"note"}));
  EXPECT_TRUE(fields.at(0).identical(DEFAULT_NOTE_FIELD));
  // With nothing declared, the note is the last resort for both keys.
  EXPECT_EQ(get_display_key(vmap({})), "note");
  EXPECT_EQ(get_color_key(vmap({})), "note");

  // A cell_line_options entry in meta is enough to bring in a cell_line field without any
  // definition. The built-in fields go before the declared ones, cell_line first and then the
  // note.
  Value legacy = vmap({{"custom_fields", vlist({vmap({{"key", "a"}}), vmap({{"key", "b"}})})},
                       {"cell_line_options", vlist({"HeLa"})}});
  EXPECT_EQ(effective_field_keys(legacy), (std::vector<std::string>{"cell_line", "note", "a", "b"}));
  EXPECT_EQ(get_color_key(legacy), "cell_line");
  EXPECT_EQ(get_display_key(legacy), "cell_line");

  // A declared note keeps its place.
  Value declared = meta_with(vlist({vmap({{"key", "a"}}), vmap({{"key", "note"}}), vmap({{"key", "b"}})}));
  EXPECT_EQ(effective_field_keys(declared), (std::vector<std::string>{"a", "note", "b"}));
  EXPECT_EQ(get_display_key(declared), "a");
  EXPECT_EQ(get_color_key(declared), "a");

  // Records with cell-line values bring the synthetic field, except in the schema phase.
  Value records = vlist({vmap({{"id", 1}, {"cell_line", "K562"}})});
  // The same meta gives different fields depending on what is passed with it. K562 in a record
  // adds cell_line at the front; the "schema" phase ignores that record, and a call without
  // records can't see it. Callers that compare field lists must therefore pass the same records
  // and phase.
  Value plain = meta_with(vlist({vmap({{"key", "a"}})}));
  EXPECT_EQ(effective_field_keys(plain, records), (std::vector<std::string>{"cell_line", "note", "a"}));
  EXPECT_EQ(keys_of(get_effective_fields(plain, Value(), records, "schema")), (std::vector<std::string>{"note", "a"}));
  EXPECT_EQ(effective_field_keys(plain), (std::vector<std::string>{"note", "a"}));
}

TEST(FieldDefinitionsTest, DisplayAndColourKeysFromMeta) {
  Value meta = meta_with(vlist({vmap({{"key", "a"}}), vmap({{"key", "b"}})}));
  meta.set("display_key", " b ");
  meta.set("color_key", "b");
  EXPECT_EQ(get_display_key(meta), " b ");  // given as stored
  EXPECT_EQ(get_color_key(meta), "b");
  // A blank string and a number are not usable keys, so both getters fall back. The fallback gives
  // "a", the first declared field, and passes over the undeclared note even though that one stands
  // ahead of it in the effective order.
  meta.set("display_key", "  ");
  meta.set("color_key", 5);
  EXPECT_EQ(get_display_key(meta), "a");
  EXPECT_EQ(get_color_key(meta), "a");
}

TEST(FieldDefinitionsTest, ColourOptions) {
  // No color_key is set, so these calls reach "kind" through the fallback to the first declared
  // field.
  Value meta = meta_with(vlist({vmap({{"key", "kind"}, {"options", vlist({"X", "Y"})}})}));
  EXPECT_EQ(get_color_key_options(meta), strings({"X", "Y"}));

  // The field has none: the legacy "<key>_options" list of meta.
  meta = meta_with(vlist({vmap({{"key", "kind"}})}));
  // The legacy list is cleaned like declared options: the empty string and the null go, and the
  // number 3 becomes "3".
  meta.set("kind_options", vlist({"P", "", Value(), 3}));
  EXPECT_EQ(get_color_key_options(meta), strings({"P", "3"}));

  // With neither source the result is an empty list, not null, so callers can iterate over it
  // without a check.
  meta.erase("kind_options");
  EXPECT_EQ(get_color_key_options(meta), vlist({}));
}

TEST(FieldDefinitionsTest, OptionsAndRequiredOfOneField) {
  // The cell_line field is not declared; its options and required flag come from the two legacy
  // meta entries. The flag is the string "true" here, which counts just like the boolean.
  Value meta = vmap({{"custom_fields", vlist({vmap({{"key", "a"}, {"required", true}, {"options", vlist({"x"})}}),
                                              vmap({{"key", "b"}})})},
                     {"cell_line_options", vlist({"HeLa", "K562"})},
                     {"cell_line_required", "true"}});
  EXPECT_EQ(get_field_options(meta, "a"), strings({"x"}));
  // A field without options and a key that doesn't exist give the same empty list, so this call
  // can't be used to test whether a field exists.
  EXPECT_EQ(get_field_options(meta, "b"), vlist({}));
  EXPECT_EQ(get_field_options(meta, "missing"), vlist({}));
  // Lookups resolve the alias to cell_line first. The later check with a leading blank shows that
  // the key is trimmed as well.
  EXPECT_EQ(get_field_options(meta, "parent_cell_line"), strings({"HeLa", "K562"}));
  EXPECT_TRUE(is_field_required(meta, "a"));
  EXPECT_FALSE(is_field_required(meta, "b"));
  EXPECT_FALSE(is_field_required(meta, "note"));
  EXPECT_TRUE(is_field_required(meta, " parent_cell_line"));
  // The keys follow the effective field order, so the synthetic cell_line stands before the
  // declared "a".
  EXPECT_EQ(get_required_field_keys(meta), (std::vector<std::string>{"cell_line", "a"}));
}

TEST(FieldDefinitionsTest, CoerceValue) {
  struct Case {
    Value input;
    const char* type;
    Value expected;
  };
  // Text is trimmed before conversion, and blank text becomes null for int, date and str alike. A
  // whole number given for a float field turns into 7.0. A Date object is stored as its ISO text,
  // the same form as a date typed in as a string. An unknown type is handled like str.
  const Case cases[] = {
      {" 42 ", "int", 42},
      {"-7", "int", -7},
      {"+7", "int", 7},
      {7, "int", 7},
      {" 1.5 ", "float", 1.5},
      {"1e3", "float", 1000.0},
      {7, "float", 7.0},
      {"-0.25", "float", -0.25},
      {"2024-02-28", "date", "2024-02-28"},
      {Date{2024, 2, 28}, "date", "2024-02-28"},
      {"  text  ", "str", "text"},
      {5, "str", "5"},
      {" x ", "unknown", "x"},
      {Value(), "int", Value()},
      {"   ", "int", Value()},
      {"   ", "date", Value()},
      {"", "str", Value()},
  };
  for (const auto& c : cases) {
    Value got = coerce_value(c.input, c.type);
    EXPECT_TRUE(got.identical(c.expected)) << c.input.debug_string() << " as " << c.type << " gave " << got.debug_string();
  }
}

TEST(FieldDefinitionsTest, CoerceValueRefusals) {
  struct Case {
    Value input;
    const char* type;
    const char* message;
  };
  // The int type takes no value that would need rounding or guessing: 42.0 is refused although it
  // is whole, and so are booleans and digit separators. The twenty-digit number is refused instead
  // of wrapping around. Floats must be finite, which also rules out 1e999 because it overflows a
  // double. Dates must exist: February 2024 has 29 days, so the 30th fails. The message shows
  // trimmed input, as the date with blanks around it proves.
  const Case cases[] = {
      {"1.5", "int", "invalid int: 1.5"},
      {42.0, "int", "invalid int: 42.0"},
      {true, "int", "invalid int: True"},
      {"abc", "int", "invalid int: abc"},
      {"1_000", "int", "invalid int: 1_000"},
      {"99999999999999999999", "int", "invalid int: 99999999999999999999"},
      {"abc", "float", "invalid float: abc"},
      {"nan", "float", "invalid float: nan"},
      {"inf", "float", "invalid float: inf"},
      {"-Infinity", "float", "invalid float: -Infinity"},
      {"1e999", "float", "invalid float: 1e999"},
      {std::numeric_limits<double>::infinity(), "float", "invalid float: inf"},
      {false, "float", "invalid float: False"},
      {" 2024-02-30 ", "date", "invalid date: 2024-02-30"},
      {"2024/01/02", "date", "invalid date: 2024/01/02"},
  };
  for (const auto& c : cases) {
    try {
      coerce_value(c.input, c.type);
      // Reached only when nothing was thrown. Without this line an accepted bad value would pass
      // unnoticed; ADD_FAILURE doesn't leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.input.debug_string() << " accepted as " << c.type;
    } catch (const FieldValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.code(), "invalid_value");
    }
  }
}

TEST(FieldDefinitionsTest, UnsupportedBoxFields) {
  EXPECT_TRUE(unsupported_box_fields_issue(vmap({{"custom_fields", vlist({})}})).is_null());
  EXPECT_NO_THROW(ensure_supported_field_model(vmap({})));

  const std::string message =
      "Unsupported dataset model: meta.box_fields is no longer supported. Use a single global meta.custom_fields "
      "schema.";
  // The presence of the key is what counts, so even an empty map is refused. Its details carry the
  // type but neither boxes nor box_count, as there is no box to name.
  Value issue = unsupported_box_fields_issue(vmap({{"box_fields", vmap({})}}));
  EXPECT_TRUE(issue.identical(vmap({{"error_code", "unsupported_box_fields"},
                                    {"message", message},
                                    {"details", vmap({{"unsupported_meta_key", "box_fields"},
                                                      {"box_fields_type", "dict"}})}})));

  // Thirteen keys go in: "1" to "12" and a blank one. The blank is left out of the count, giving
  // 12, and the listing stops after ten names, so box_count can be larger than the length of
  // boxes. Plain text sorting would have put "10" right after "1".
  Value many = Value::make_map();
  for (int i = 1; i <= 12; ++i) many.set(std::to_string(i), vlist({}));
  many.set(" ", vlist({}));
  issue = unsupported_box_fields_issue(vmap({{"box_fields", many}}));
  EXPECT_EQ(issue.get("details").get("boxes"), strings({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_EQ(issue.get("details").get("box_count"), Value(12));

  // A null value still counts as present, and the type is reported under its Python name, like
  // "dict" and "list" elsewhere.
  issue = unsupported_box_fields_issue(vmap({{"box_fields", Value()}}));
  EXPECT_EQ(issue.get("details").get("box_fields_type"), Value("NoneType"));
  EXPECT_FALSE(issue.get("details").contains("boxes"));

  try {
    // The throwing form carries the same code, message and details as the issue map, so both ways
    // of reporting stay interchangeable.
    ensure_supported_field_model(vmap({{"box_fields", vlist({1})}}));
    FAIL() << "expected a refusal";
  } catch (const TundrelError& e) {
    EXPECT_EQ(e.code(), "unsupported_box_fields");
    EXPECT_EQ(std::string(e.what()), message);
    EXPECT_EQ(e.details().get("box_fields_type"), Value("list"));
  }
}

TEST(FieldDefinitionsTest, AliasHelpers) {
  EXPECT_TRUE(get_applicable_alias_map(vmap({})).identical(vmap({{"parent_cell_line", "cell_line"}})));
  Value r = normalize_input_fields(vmap({{"parent_cell_line", "HeLa"}}), vmap({}), Date{2026, 1, 1});
  EXPECT_TRUE(r.get("fields").identical(vmap({{"cell_line", "HeLa"}})));

  Value rec = vmap({{"id", 1}, {"parent_cell_line", "HeLa"}});
  // The record is changed in place and the returned map tells whether anything happened. The value
  // moves to the canonical key and the alias is removed.
  EXPECT_EQ(migrate_record_aliases(rec, vmap({})).get("changed"), Value(true));
  EXPECT_TRUE(rec.identical(vmap({{"id", 1}, {"cell_line", "HeLa"}})));

  // Not an alias in a dataset that has a real field of that name.
  rec = vmap({{"id", 1}, {"parent_cell_line", "HeLa"}});
  // ParseSkipsBadItemsWithWarnings shows the parser turning such a definition into cell_line.
  // Record migration nevertheless leaves the record alone here.
  Value meta = meta_with(vlist({vmap({{"key", "parent_cell_line"}})}));
  EXPECT_EQ(migrate_record_aliases(rec, meta).get("changed"), Value(false));
  EXPECT_TRUE(rec.contains("parent_cell_line"));
}

TEST(FieldDefinitionsTest, SplitRecordFields) {
  Value meta = meta_with(vlist({vmap({{"key", "sample"}}), vmap({{"key", "empty"}})}));
  // The record mixes structural keys, old and new, with declared, undeclared, blank and aliased
  // ones. Structural keys belong in neither output map, including the older frozen_at and
  // thaw_events.
  Value record = vmap({{"id", 3},
                       {"box", 1},
                       {"position", 4},
                       {"stored_at", "2024-01-02"},
                       {"frozen_at", "2024-01-02"},
                       {"thaw_events", vlist({})},
                       {"empty", "  "},
                       {"old_field", "kept"},
                       {"blank_old", ""},
                       {"sample", "S1"},
                       {"parent_cell_line", "HeLa"},
                       {"note", Value()}});
  Value split = split_record_fields(record, meta);
  EXPECT_EQ(split.as_map().keys(), (std::vector<std::string>{"fields", "legacy_fields", "field_order"}));
  // The order lists effective fields whether or not the record fills them, so "note" and "empty"
  // appear here but not in fields. The aliased value in the record is what brings cell_line to the
  // front.
  EXPECT_EQ(split.get("field_order"), strings({"cell_line", "note", "sample", "empty"}));
  EXPECT_TRUE(split.get("fields").identical(vmap({{"cell_line", "HeLa"}, {"sample", "S1"}})));
  // An undeclared key is kept as long as it has a value; blank_old is empty and disappears.
  EXPECT_TRUE(split.get("legacy_fields").identical(vmap({{"old_field", "kept"}})));

  // When the canonical key has its own value the alias shows as a legacy field.
  record = vmap({{"cell_line", "K562"}, {"parent_cell_line", "HeLa"}});
  split = split_record_fields(record, meta);
  // The value stored under cell_line itself wins over the one under the alias.
  EXPECT_TRUE(split.get("fields").identical(vmap({{"cell_line", "K562"}})));
  EXPECT_TRUE(split.get("legacy_fields").identical(vmap({})));
}

TEST(FieldDefinitionsTest, OrderedFieldItems) {
  Value m = vmap({{"z", 1}, {"b", 2}, {"a", 3}, {"c", 4}});
  // Requested keys come first in the requested order; "missing" is ignored and the second "c" adds
  // nothing. The remaining keys follow alphabetically: "a" before "b", although the map was filled
  // the other way round.
  auto items = ordered_field_items(m, {"c", "missing", "z", "c"});
  std::vector<std::string> keys;
  for (const auto& [k, v] : items) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "z", "a", "b"}));
  EXPECT_EQ(items[0].second, Value(4));
  EXPECT_TRUE(ordered_field_items(Value(3), {"a"}).empty());
}

// The fixed note field as a write spells it out.
Value written_note() { return vmap({{"key", "note"}, {"label", "Note"}, {"type", "str"}, {"multiline", true}}); }

// Builds a whole document with meta and inventory, the shape that normalisation expects at its
// root.
Value options_doc(Value fields, Value records) {
  return vmap({{"meta", vmap({{"box_layout", vmap({{"rows", 9}})}, {"custom_fields", std::move(fields)}})},
               {"inventory", std::move(records)}});
}

TEST(FieldDefinitionsTest, OptionsNormalisationJoinsOutsideValuesToOptions) {
  // "C " is trimmed and joins the options, "A" is already there, and the number 7 is rewritten as
  // text. The missing value and the blank one are left exactly as they are, because the field is
  // neither required nor given a value to join.
  const Value doc = options_doc(vlist({vmap({{"key", "kind"}, {"label", "Kind"}, {"options", vlist({"A", "B"})}})}),
                                vlist({vmap({{"id", 1}, {"kind", "C "}}), vmap({{"id", 2}, {"kind", "A"}}),
                                       vmap({{"id", 3}, {"kind", 7}}), vmap({{"id", 4}}), vmap({{"id", 5}, {"kind", " "}})}));
  // Kept for the last check, which proves that normalisation works on its own copy and leaves the
  // caller's document untouched.
  const Value before = doc;
  Value r = normalize_field_options_policy_data(doc);
  EXPECT_EQ(r.as_map().keys(), (std::vector<std::string>{"ok", "data"}));
  ASSERT_EQ(r.get("ok"), Value(true));
  const Value& data = r.get("data");
  const Value& inv = data.get("inventory");
  EXPECT_EQ(inv.at(0).get("kind"), Value("C"));
  EXPECT_EQ(inv.at(1).get("kind"), Value("A"));
  EXPECT_EQ(inv.at(2).get("kind"), Value("7"));
  EXPECT_FALSE(inv.at(3).contains("kind"));
  EXPECT_EQ(inv.at(4).get("kind"), Value(" "));
  // Written definitions leave out a null default and a false required. New options go after the
  // declared ones in the order the records bring them, so "C" comes before "7".
  EXPECT_TRUE(data.get("meta").get("custom_fields").identical(
      vlist({written_note(), vmap({{"key", "kind"}, {"label", "Kind"}, {"type", "str"},
                                                 {"options", strings({"A", "B", "C", "7"})}})})))
      << data.get("meta").get("custom_fields").debug_string();
  EXPECT_TRUE(doc.identical(before));
}

TEST(FieldDefinitionsTest, OptionsNormalisationFillsRequiredDefault) {
  // A null, a missing key and a blank string are three forms of "empty", and a required field
  // fills each with the trimmed default. The options list is cleaned too: " A" and the later "A"
  // merge into one, which parsing alone would not do.
  const Value doc = options_doc(
      vlist({vmap({{"key", "kind"}, {"required", true}, {"default", " Z "}, {"options", vlist({" A", "B", "A", ""})}})}),
      vlist({vmap({{"id", 1}, {"kind", Value()}}), vmap({{"id", 2}}), vmap({{"id", 3}, {"kind", "  "}}),
             vmap({{"id", 4}, {"kind", "Z"}}), vmap({{"id", 5}, {"kind", "B"}})}));
  Value r = normalize_field_options_policy_data(doc);
  ASSERT_EQ(r.get("ok"), Value(true));
  const Value& inv = r.get("data").get("inventory");
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(inv.at(i).get("kind"), Value("Z")) << i;
  EXPECT_EQ(inv.at(4).get("kind"), Value("B"));
  // The default joins the options first; the default is stored trimmed.
  EXPECT_TRUE(r.get("data").get("meta").get("custom_fields").at(1).identical(vmap({{"key", "kind"},
                                                                                    {"label", "kind"},
                                                                                    {"type", "str"},
                                                                                    {"default", "Z"},
                                                                                    {"required", true},
                                                                                    {"options", strings({"Z", "A", "B"})}})));

  // Not required: empty values stay empty.
  const Value optional = options_doc(vlist({vmap({{"key", "kind"}, {"default", "A"}, {"options", vlist({"A"})}})}),
                                     vlist({vmap({{"id", 1}})}));
  r = normalize_field_options_policy_data(optional);
  EXPECT_FALSE(r.get("data").get("inventory").at(0).contains("kind"));
}

TEST(FieldDefinitionsTest, OptionsNormalisationMakesDefinitionsExplicit) {
  // No definitions and no legacy cell-line data: exactly the note.
  Value r = normalize_field_options_policy_data(options_doc(vlist({}), vlist({vmap({{"id", 1}, {"note", "x"}})})));
  EXPECT_TRUE(r.get("data").get("meta").get("custom_fields").identical(vlist({written_note()})));

  // Skipped definitions disappear, unknown keys of definitions are not kept.
  CerrCapture cap;
  // The "1bad" definition is skipped with a warning, and the capture above keeps that out of the
  // test output. The word "yes" is written back as a real boolean.
  r = normalize_field_options_policy_data(options_doc(
      vlist({vmap({{"key", "1bad"}}), vmap({{"key", "n"}, {"type", "int"}, {"extra", 1}, {"multiline", "yes"}})}),
      vlist({})));
  EXPECT_TRUE(r.get("data").get("meta").get("custom_fields").identical(
      vlist({written_note(), vmap({{"key", "n"}, {"label", "n"}, {"type", "int"}, {"multiline", true}})})));

  // Legacy meta becomes a declared cell_line field; the legacy keys go.
  Value doc = options_doc(vlist({vmap({{"key", "a"}})}), vlist({vmap({{"id", 1}, {"parent_cell_line", "HeLa "}})}));
  doc["meta"].set("cell_line_options", vlist({"K562"}));
  doc["meta"].set("cell_line_required", true);
  r = normalize_field_options_policy_data(doc);
  ASSERT_EQ(r.get("ok"), Value(true));
  const Value& meta = r.get("data").get("meta");
  EXPECT_FALSE(meta.contains("cell_line_options"));
  EXPECT_FALSE(meta.contains("cell_line_required"));
  EXPECT_TRUE(meta.get("custom_fields").identical(vlist({vmap({{"key", "cell_line"},
                                                               {"label", "Cell Line"},
                                                               {"type", "str"},
                                                               {"default", "Unknown"},
                                                               {"required", true},
                                                               {"options", strings({"Unknown", "K562", "HeLa"})}}),
                                                         written_note(), vmap({{"key", "a"}, {"label", "a"}, {"type", "str"}})})))
      << meta.get("custom_fields").debug_string();
  // The alias is renamed in the record in the same pass, so the record matches the newly declared
  // field.
  EXPECT_TRUE(r.get("data").get("inventory").at(0).identical(vmap({{"id", 1}, {"cell_line", "HeLa"}})));
}

TEST(FieldDefinitionsTest, OptionsNormalisationRefusals) {
  // Refusals are returned as maps with ok set to false, not thrown. A missing inventory gets the
  // same code as one of the wrong type, so an empty dataset still needs an empty list.
  Value r = normalize_field_options_policy_data(vlist({}));
  EXPECT_TRUE(r.identical(vmap({{"ok", false}, {"error_code", "invalid_data"}, {"message", "YAML root must be a mapping."}})));
  r = normalize_field_options_policy_data(vmap({{"meta", vmap({})}, {"inventory", vmap({})}}));
  EXPECT_TRUE(r.identical(vmap({{"ok", false}, {"error_code", "invalid_inventory"}, {"message", "YAML inventory must be a list."}})));
  r = normalize_field_options_policy_data(vmap({{"meta", vmap({})}}));
  EXPECT_EQ(r.get("error_code"), Value("invalid_inventory"));

  // The box_fields refusal passes through with its details attached, a key the two simpler
  // refusals above don't have.
  r = normalize_field_options_policy_data(vmap({{"meta", vmap({{"box_fields", vmap({{"1", vlist({})}})}})}, {"inventory", vlist({})}}));
  EXPECT_EQ(r.as_map().keys(), (std::vector<std::string>{"ok", "error_code", "message", "details"}));
  EXPECT_EQ(r.get("error_code"), Value("unsupported_box_fields"));
  EXPECT_TRUE(r.get("details").identical(vmap({{"unsupported_meta_key", "box_fields"},
                                               {"box_fields_type", "dict"},
                                               {"boxes", strings({"1"})},
                                               {"box_count", 1}})));

  // A meta that is not a mapping is replaced, not refused.
  r = normalize_field_options_policy_data(vmap({{"meta", "junk"}, {"inventory", vlist({})}}));
  ASSERT_EQ(r.get("ok"), Value(true));
  EXPECT_TRUE(r.get("data").get("meta").identical(vmap({{"custom_fields", vlist({written_note()})}})));
}

}  // namespace
}  // namespace tundrel
