/*
 * Tests the strict check of whole inventory documents and the import that turns a candidate YAML
 * file into a new dataset. The validation tests start from a small valid document built in memory,
 * break it at dotted paths and compare message texts in order, so a changed, added or reordered
 * message fails. The later tests write YAML text below a temporary root, run the candidate check
 * or the import on it, and look at the returned code, message and report and at what is left on
 * disk. Refused or failed imports must leave the data root as it was.
 */
#include "lib/store/import_acceptance.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <iostream>
#include <sstream>

#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "lib/platform/local_time.h"
#include "lib/validation/validation.h"
#include "lib/io/yaml_io.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The five listed numbers agree with box_count, and 9 rows by 9 columns give positions 1 to 81.
// Expected texts such as "(1-81)", "1-5" and "1,2,3,4,5" depend on these values.
Value layout_1_to_5() {
  return vmap({{"rows", 9}, {"cols", 9}, {"box_count", 5}, {"box_numbers", vlist({1, 2, 3, 4, 5})}});
}

// One free text field and one field with options, so that tests can provoke both kinds of field
// rule. The second entry has no type.
Value base_meta() {
  return vmap({{"box_layout", layout_1_to_5()},
               {"custom_fields", vlist({vmap({{"key", "sample"}, {"type", "str"}}),
                                        vmap({{"key", "medium"}, {"options", vlist({"DMEM", "RPMI"})}})})}});
}

// A position of 0 stands for "use the id", so record(2) sits at position 2 and records with
// different ids do not collide in box 1. Pass a position to force a collision, as in record(2, 5).
Value record(std::int64_t id, std::int64_t position = 0) {
  return vmap({{"id", id},
               {"box", 1},
               {"position", position ? position : id},
               {"sample", "s"},
               {"medium", "DMEM"},
               {"stored_at", "2024-01-02"}});
}

// Default arguments are evaluated at each call, so each test gets a newly built document. Callers
// that pass an empty inventory keep record errors out of a test that is about meta.
Value document(Value meta = base_meta(), Value records = vlist({record(1)})) {
  return vmap({{"meta", std::move(meta)}, {"inventory", std::move(records)}});
}

// A copy with the value at a dotted path replaced (or removed when null is given
// with remove = true).
Value edited(Value doc, std::string_view path, Value v, bool remove = false) {
  // The walk moves a pointer through the by-value parameter, so edits land in this function's own
  // document, which is then returned. For "inventory.0.tube" it finds the list, takes element 0,
  // and sets "tube" on that record once no dot is left.
  Value* node = &doc;
  std::string_view rest = path;
  while (true) {
    std::size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (dot == std::string_view::npos) {
      // A list part must be a number below the list's size. An element is replaced even when
      // remove is set; removal works for mapping keys.
      if (node->is_list()) {
        node->as_list()[std::stoul(std::string(part))] = std::move(v);
      } else if (remove) {
        node->erase(part);
      } else {
        // The last key need not exist yet, which is how tests add undeclared fields such as
        // "tube".
        node->set(part, std::move(v));
      }
      return doc;
    }
    // Parts before the last must already be there, since the next round dereferences the pointer
    // found here. To add a nested value, put its parent in place first.
    node = node->is_list() ? &node->as_list()[std::stoul(std::string(part))] : node->find(part);
    rest = rest.substr(dot + 1);
  }
}

Value removed(Value doc, std::string_view path) { return edited(std::move(doc), path, Value(), true); }

class ImportAcceptanceTest : public ::testing::Test {
 protected:
  // The clock stands at noon on 15 June 2024, later than the valid dates used in these tests, so
  // results do not depend on the day of the run. The inventories directory is made here because
  // import targets lie one level below it.
  ImportAcceptanceTest()
      : override_(std::make_shared<platform::FixedClock>(platform::local_time_point(2024, 6, 15, 12))) {
    fs::create_directories(root_.path() / "inventories");
  }

  fs::path inventories() const { return root_.path() / "inventories"; }
  // Candidates go to "migrate", beside the inventories directory, so that checks on the
  // inventories see nothing but the import's own effects. With the default name, a later call in
  // the same test uses the same path again.
  fs::path candidate(const std::string& content, const std::string& name = "candidate.yaml") {
    fs::path p = root_.path() / "migrate" / name;
    fs::create_directories(p.parent_path());
    write_file(p, content);
    return p;
  }

  // Must stay declared before store_, whose initialiser reads the path; members are built in
  // declaration order and destroyed in reverse.
  TempDir root_;
  FileStore store_{root_.path()};
  platform::ScopedClockOverride override_;
};

TEST_F(ImportAcceptanceTest, ValidDocumentPasses) {
  // This is the baseline for the tables below: the unedited document gives no errors and no
  // warnings, so a message in another test comes from that test's edit.
  ValidationResult r = validate_inventory_document(document());
  EXPECT_TRUE(r.ok()) << format_validation_errors(r.errors);
  EXPECT_TRUE(r.warnings.empty());
}

// An empty errors list means that the document must be accepted. Warnings are not compared in the
// tests that use this type.
struct DocCase {
  const char* name;
  Value doc;
  std::vector<std::string> errors;  // every error, in order
};

// The std::string fill constructor repeats a single char, which cannot express a character of
// several UTF-8 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each case pins the full error list, which also shows where checking stops: an empty mapping
// reports both missing keys and the bad meta, yet has no separate line about the type of
// 'inventory'. Extra keys are added as notes, then extra, but come back sorted. The text "9" and
// the value true are both refused as integers.
std::vector<DocCase> layout_cases() {
  const std::string tags = "meta.box_layout.box_tags";
  // In "box_numbers items", 1, 0, "2", 1, 2 gives errors at indexes 1, 2 and 3, counted from zero;
  // the good distinct values 1 and 2 match box_count 2, so no mismatch is expected. The tag limit
  // counts characters: 40 letters plus 40 three-byte characters are 160 bytes but 80 characters,
  // and pass, while 81 letters fail. A null box_tags counts as absent, whereas a null inventory is
  // an error.
  return {
      {"root not a mapping", vlist({1}), {"YAML root must be an object"}},
      {"missing keys, sorted", Value::make_map(),
       {"Missing top-level key: 'inventory'", "Missing top-level key: 'meta'", "'meta' must be an object"}},
      {"extra keys", edited(edited(document(), "notes", "x"), "extra", 1),
       {"Unsupported top-level key(s): extra, notes"}},
      {"meta not a mapping", edited(document(), "meta", vlist({1})), {"'meta' must be an object"}},
      {"layout missing", removed(document(), "meta.box_layout"), {"meta.box_layout must be an object"}},
      {"rows and cols", edited(edited(document(), "meta.box_layout.rows", 0), "meta.box_layout.cols", "9"),
       {"meta.box_layout.rows must be a positive integer", "meta.box_layout.cols must be a positive integer"}},
      {"rows true", edited(document(), "meta.box_layout.rows", true), {"meta.box_layout.rows must be a positive integer"}},
      {"box_count missing", removed(document(), "meta.box_layout.box_count"),
       {"meta.box_layout.box_count is required and must be a positive integer"}},
      {"box_numbers empty", edited(document(), "meta.box_layout.box_numbers", Value::make_list()),
       {"meta.box_layout.box_numbers is required and must be a non-empty list of positive integers"}},
      {"box_numbers items",
       edited(edited(document(), "meta.box_layout.box_numbers", vlist({1, 0, "2", 1, 2})), "meta.box_layout.box_count", 2),
       {"meta.box_layout.box_numbers[1] must be a positive integer",
        "meta.box_layout.box_numbers[2] must be a positive integer", "meta.box_layout.box_numbers[3] duplicates value 1"}},
      {"count mismatch",
       edited(edited(document(), "meta.box_layout.box_numbers", vlist({1, 2})), "meta.box_layout.box_count", 3),
       {"meta.box_layout mismatch: box_count=3 but box_numbers has 2 item(s)"}},
      {"unsorted and mismatch",
       edited(edited(document(), "meta.box_layout.box_numbers", vlist({2, 1})), "meta.box_layout.box_count", 3),
       {"meta.box_layout.box_numbers must be sorted in ascending order",
        "meta.box_layout mismatch: box_count=3 but box_numbers has 2 item(s)"}},
      {"box_tags not a mapping", edited(document(), "meta.box_layout.box_tags", vlist({"a"})),
       {tags + " must be an object"}},
      {"box_tags entries",
       edited(document(), "meta.box_layout.box_tags",
              vmap({{"x", "a"}, {"0", "a"}, {"9", "a"}, {"1", "two\nlines"}, {"2", "  "}, {"3", std::string(81, 'a')},
                    {"4", std::string(80, 'a')}, {"5", "  Media  "}})),
       {tags + " key 'x' must be a positive integer", tags + " key '0' must be a positive integer",
        tags + " key '9' is not in declared box_numbers (1,2,3,4,5)", tags + "[1] must be a single-line string",
        tags + "[2] must be a non-empty string", tags + "[3] must be <= 80 characters"}},
      {"box tag length counts characters",
       edited(document(), "meta.box_layout.box_tags", vmap({{"1", std::string(40, 'a') + repeat("样", 40)}})),
       {}},
      {"null box_tags", edited(document(), "meta.box_layout.box_tags", Value()), {}},
      {"indexing", edited(document(), "meta.box_layout.indexing", "hex"),
       {"meta.box_layout.indexing must be 'numeric' or 'alphanumeric'"}},
      {"alphanumeric past Z",
       edited(edited(document(), "meta.box_layout.indexing", "alphanumeric"), "meta.box_layout.rows", 30),
       {"Alphanumeric indexing supports at most 26 rows; this layout has 30 rows."}},
      {"inventory not a list", edited(document(), "inventory", Value::make_map()), {"'inventory' must be a list"}},
      {"inventory null", edited(document(), "inventory", Value()), {"'inventory' must be a list"}},
  };
}

TEST_F(ImportAcceptanceTest, RootAndLayoutStage) {
  for (const auto& c : layout_cases()) {
    // All cases share the same assertion, so the trace is what names the failing case in the
    // output.
    SCOPED_TRACE(c.name);
    ValidationResult r = validate_inventory_document(c.doc);
    EXPECT_EQ(message_texts(r.errors), c.errors);
  }
}

TEST_F(ImportAcceptanceTest, LayoutErrorsEndTheCheckAfterAliasConflicts) {
  // The two dates differ, which makes the old and the new name conflict. The order of the expected
  // errors shows that aliases are examined before the layout.
  Value doc = edited(document(), "inventory.0.frozen_at", "2024-01-03");
  doc = edited(doc, "meta.box_layout.rows", 0);
  doc = edited(doc, "inventory.0.tube", "red");  // would be reported later, never reached
  ValidationResult r = validate_inventory_document(doc);
  EXPECT_EQ(message_texts(r.errors),
            (std::vector<std::string>{"Record #1 (id=1): conflicting structural aliases 'stored_at' and legacy 'frozen_at'",
                                      "meta.box_layout.rows must be a positive integer"}));
}

// The inventory is empty so that changing the declared fields cannot cause errors about a record's
// own fields.
Value with_fields(Value fields) { return document(edited(base_meta(), "custom_fields", std::move(fields)), vlist({})); }

TEST_F(ImportAcceptanceTest, FieldContract) {
  // The number in the brackets is the zero-based index in the list, counting bad entries too: the
  // second "a" is the seventh item and is reported as 6.
  const std::string at = "meta.custom_fields[";
  // In "items", the type " Date " brings no error, so blanks and letter case around a type are
  // forgiven, while "text" is not a known type. A blank key is treated like a missing one. The
  // alias case shows that renaming happens before the duplicate check, as the message names
  // cell_line for an entry written as parent_cell_line.
  const std::vector<DocCase> cases = {
      {"not a list", with_fields("sample"), {"meta.custom_fields must be a list"}},
      {"items",
       with_fields(vlist({"x", vmap({{"label", "no key"}}), vmap({{"key", " "}}), vmap({{"key", "1abc"}}),
                          vmap({{"key", "frozen_at"}}), vmap({{"key", "a"}}), vmap({{"key", "a"}}),
                          vmap({{"key", "b"}, {"type", "text"}}), vmap({{"key", "c"}, {"type", " Date "}})})),
       {at + "0] must be an object", at + "1] missing 'key'", at + "2] missing 'key'",
        at + "3] key='1abc' must be a valid identifier", at + "4] key='frozen_at' conflicts with structural field",
        at + "6] duplicate key='a'", at + "7] key='b' has unsupported type='text'"}},
      {"alias key is canonicalised and then repeats",
       with_fields(vlist({vmap({{"key", "cell_line"}}), vmap({{"key", "parent_cell_line"}})})),
       {at + "1] duplicate key='cell_line'"}},
      {"box_fields", document(edited(base_meta(), "box_fields", Value::make_map()), vlist({})),
       {"Unsupported dataset model: meta.box_fields is no longer supported. Use a single global meta.custom_fields "
        "schema."}},
      {"absent", document(removed(base_meta(), "custom_fields"), vlist({})), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_texts(validate_inventory_document(c.doc).errors), c.errors);
  }

  // Calls the contract check directly, because the normalised entries cannot be seen through the
  // document result.
  CustomFieldsContract contract = validate_custom_fields_contract(
      vmap({{"custom_fields", vlist({vmap({{"key", "note"}, {"required", true}, {"label", "N"}}),
                                     vmap({{"key", "tube"}, {"required", "yes"}, {"options", vlist({"A", "", Value(), false, 0})}}),
                                     vmap({{"key", "passage"}, {"type", "INT"}})})}}));
  EXPECT_TRUE(contract.errors.empty());
  // The field "note" stays optional even when declared as required, and its label is dropped.
  // "yes" becomes true, a missing type becomes str, and INT becomes int. Of the options "A", "",
  // null, false and 0, the blank, null and false ones vanish, while the number 0 survives as the
  // text "0".
  EXPECT_TRUE(contract.entries.identical(
      vlist({vmap({{"key", "note"}, {"required", false}, {"type", "str"}}),
             vmap({{"key", "tube"}, {"required", true}, {"type", "str"}, {"options", vlist({"A", "0"})}}),
             vmap({{"key", "passage"}, {"required", false}, {"type", "int"}})})));
}

TEST_F(ImportAcceptanceTest, SelectorKeys) {
  auto meta_with = [](std::string_view name, Value v) { return document(edited(base_meta(), name, std::move(v))); };
  // The allowed keys are listed with "note" first and then the declared fields in their declared
  // order, not sorted.
  const std::string allowed = "note, sample, medium";
  // A null selector is accepted like a missing one, but blank text is an error. A key that would
  // be valid after trimming is still refused, with the trimmed form suggested. In the last case
  // custom_fields is removed altogether, and cell_line is then an allowed key.
  const std::vector<DocCase> cases = {
      {"valid display key", meta_with("display_key", "sample"), {}},
      {"note is always allowed", meta_with("color_key", "note"), {}},
      {"null is absent", meta_with("display_key", Value()), {}},
      {"leading blank", meta_with("display_key", " sample"),
       {"meta.display_key=' sample' has leading/trailing whitespace; use 'sample'"}},
      {"unknown colour key", meta_with("color_key", "tube"),
       {"meta.color_key='tube' is invalid; allowed keys: " + allowed}},
      {"not text", meta_with("display_key", 5), {"meta.display_key must be a string key; allowed keys: " + allowed}},
      {"blank", meta_with("color_key", "  "), {"meta.color_key must not be empty; allowed keys: " + allowed}},
      {"cell_line is allowed while cell-line input is accepted",
       document(edited(removed(base_meta(), "custom_fields"), "display_key", "cell_line"), vlist({})), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_texts(validate_inventory_document(c.doc).errors), c.errors);
  }

  Value fields = Value::make_list();
  // Nine fields plus "note" make ten allowed keys. The message shows the first eight, note and f0
  // to f6, and then gives the total.
  for (int i = 0; i < 9; ++i) fields.push_back(vmap({{"key", "f" + std::to_string(i)}}));
  Value meta = edited(edited(base_meta(), "custom_fields", fields), "display_key", "zzz");
  EXPECT_EQ(message_texts(validate_inventory_document(document(meta, vlist({}))).errors),
            (std::vector<std::string>{"meta.display_key='zzz' is invalid; allowed keys: note, f0, f1, f2, f3, f4, f5, f6 "
                                      "... total 10"}));
}

TEST_F(ImportAcceptanceTest, UndeclaredRecordKeys) {
  // One undeclared key gives two errors: a summary for the whole inventory and a line for the
  // record.
  ValidationResult r = validate_inventory_document(document(base_meta(), vlist({edited(record(1), "tube_color", "red")})));
  EXPECT_EQ(message_texts(r.errors),
            (std::vector<std::string>{
                "Unsupported inventory field(s): tube_color. Declare them in meta.custom_fields first.",
                "Record #1 (id=1): unsupported field(s): tube_color"}));

  // Twenty records are named; the rest are counted. Legacy structural names are fine.
  Value records = Value::make_list();
  // Odd records get "zeta" and even ones "alpha", so the sorted summary differs from the order of
  // first appearance. The old date name repeats the stored_at value, so it raises no alias
  // conflict either.
  for (int i = 1; i <= 22; ++i) records.push_back(edited(edited(record(i), i % 2 ? "zeta" : "alpha", 1), "frozen_at", "2024-01-02"));
  r = validate_inventory_document(document(base_meta(), records));
  std::vector<std::string> texts = message_texts(r.errors);
  // One summary, twenty named records and one closing line make 22, which equals the number of
  // records only by chance.
  ASSERT_EQ(texts.size(), 22u);
  EXPECT_EQ(texts[0], "Unsupported inventory field(s): alpha, zeta. Declare them in meta.custom_fields first.");
  EXPECT_EQ(texts[1], "Record #1 (id=1): unsupported field(s): zeta");
  EXPECT_EQ(texts[20], "Record #20 (id=20): unsupported field(s): alpha");
  EXPECT_EQ(texts[21], "... and 2 more record(s) with unsupported field(s)");
}

TEST_F(ImportAcceptanceTest, UndeclaredBoxes) {
  // Box 7 is used twice but appears once in the summary. Each of the three records still gets its
  // own range error, hence four texts.
  Value records = vlist({edited(record(1), "box", 7), edited(record(2), "box", 9), edited(record(3), "box", 7)});
  ValidationResult r = validate_inventory_document(document(base_meta(), records));
  const std::vector<std::string> texts = message_texts(r.errors);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0],
            "Inventory uses undeclared boxes: 7,9. Declared boxes are: 1,2,3,4,5. Update "
            "meta.box_layout.box_numbers/box_count to match inventory.");
  // Never the short form 1-5 in this mode.
  EXPECT_EQ(texts[1], "Record #1 (id=1): 'box' out of range (1,2,3,4,5)");
  // The structured detail carries the same long form as the text, so both have to change together.
  EXPECT_EQ(r.errors[1].detail.get("expected"), Value("1,2,3,4,5"));
}

TEST_F(ImportAcceptanceTest, StrictAndSteadyStateDiffer) {
  // Makes both fields required and narrows the options to the value that record() uses, so the
  // unedited record satisfies both validators.
  Value meta = edited(base_meta(), "custom_fields",
                      vlist({vmap({{"key", "sample"}, {"required", true}}),
                             vmap({{"key", "medium"}, {"required", true}, {"options", vlist({"DMEM"})}})}));
  // One record with the four lists expected from running the same document through both
  // validators.
  struct Case {
    const char* name;
    Value record;
    std::vector<std::string> steady_errors, steady_warnings, strict_errors, strict_warnings;
  };
  const std::string L = "Record #1 (id=1)";
  // Neither validator is simply the harsher one. A missing required option field is a warning in
  // the steady state and an error plus that warning in strict mode, yet a blank required text is
  // refused only in the steady state. For box 6 both refuse, but strict mode adds a summary and
  // spells out the declared boxes where the other writes 1-5.
  const std::vector<Case> cases = {
      {"required option field missing", removed(record(1), "medium"),
       {}, {L + ": missing 'medium' (legacy-compatible warning)"},
       {L + ": missing required field 'medium'"}, {L + ": missing 'medium' (legacy-compatible warning)"}},
      {"blank strict-required text", edited(record(1), "sample", " "),
       {L + ": 'sample' must be a non-empty string"}, {}, {}, {}},
      {"整理 is a move only in the steady state",
       edited(edited(record(1), "position", Value()), "storage_events",
              vlist({vmap({{"date", "2024-02-01"}, {"action", "整理"}, {"positions", vlist({1})}}),
                     vmap({{"date", "2024-02-02"}, {"action", "Takeout"}, {"positions", vlist({1})}})})),
       {}, {}, {L + ": storage_events/thaw_events[1] has invalid action"}, {}},
      {"box rule text", edited(record(1), "box", 6),
       {L + ": 'box' out of range (1-5)"}, {},
       {"Inventory uses undeclared boxes: 6. Declared boxes are: 1,2,3,4,5. Update "
        "meta.box_layout.box_numbers/box_count to match inventory.",
        L + ": 'box' out of range (1,2,3,4,5)"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value doc = document(meta, vlist({c.record}));
    ValidationResult steady = validate_inventory(doc);
    EXPECT_EQ(message_texts(steady.errors), c.steady_errors);
    EXPECT_EQ(message_texts(steady.warnings), c.steady_warnings);
    ValidationResult strict = validate_inventory_document(doc);
    EXPECT_EQ(message_texts(strict.errors), c.strict_errors);
    EXPECT_EQ(message_texts(strict.warnings), c.strict_warnings);
  }
}

TEST_F(ImportAcceptanceTest, CrossRecordTextsArePlain) {
  // Records 1 and 2 share box 1 position 5, and records 1 and 3 share id 1. The last item is not a
  // mapping; its error comes first and does not stop the comparison between the other records.
  Value records = vlist({record(1, 5), record(2, 5), record(1, 6), "x"});
  ValidationResult r = validate_inventory_document(document(base_meta(), records));
  EXPECT_EQ(message_texts(r.errors),
            (std::vector<std::string>{"Record #4: must be an object", "Duplicate ID 1: Record #1 and Record #3",
                                      "Import data internal conflict: Box 1 Position 5 is occupied by multiple "
                                      "records within the import data: #1 (id=1), #2 (id=2)"}));
  for (const auto& m : r.errors) EXPECT_TRUE(m.detail.is_null()) << m.text;
}

TEST_F(ImportAcceptanceTest, SkipRecordValidation) {
  // The bad date, the repeated id 1 and the shared position go unreported here. Undeclared fields
  // and boxes are still checked against meta, but box 8 yields just the summary and no line for
  // its record.
  Value records = vlist({edited(edited(record(1), "stored_at", "bad"), "tube", 1), record(1), edited(record(3), "box", 8)});
  ValidationResult r = validate_inventory_document(document(base_meta(), records), /*skip_record_validation=*/true);
  EXPECT_EQ(message_texts(r.errors),
            (std::vector<std::string>{
                "Unsupported inventory field(s): tube. Declare them in meta.custom_fields first.",
                "Record #1 (id=1): unsupported field(s): tube",
                "Inventory uses undeclared boxes: 8. Declared boxes are: 1,2,3,4,5. Update "
                "meta.box_layout.box_numbers/box_count to match inventory."}));
}

TEST_F(ImportAcceptanceTest, LegacyCellLine) {
  // Legacy meta keys make cell_line required; parent_cell_line is read as cell_line.
  Value meta = edited(edited(base_meta(), "cell_line_options", vlist({"HeLa", "K562"})), "cell_line_required", true);
  // The three records cover the alias with a listed value, no value at all, and a value outside
  // the options. The missing value gives both an error and a warning, while the unlisted "Foo"
  // gives only a warning.
  Value records = vlist({edited(record(1), "parent_cell_line", "HeLa"), record(2), edited(record(3), "cell_line", "Foo")});
  ValidationResult r = validate_inventory_document(document(meta, records));
  EXPECT_EQ(message_texts(r.errors), (std::vector<std::string>{"Record #2 (id=2): missing required field 'cell_line'"}));
  EXPECT_EQ(message_texts(r.warnings),
            (std::vector<std::string>{
                "Record #2 (id=2): missing 'cell_line' (legacy-compatible warning)",
                "Record #3 (id=3): 'cell_line' not in configured options (HeLa, K562) (legacy-compatible warning)"}));
  // The rules saw a copy: the document itself still holds the alias.
  EXPECT_TRUE(records.at(0).contains("parent_cell_line"));
}

TEST_F(ImportAcceptanceTest, AliasConflictsAreErrorsAndCheckingGoesOn) {
  // Unlike a layout error, a conflict does not end the check: stored_at is still examined under
  // its own name and its bad value is reported second.
  Value records = vlist({edited(edited(record(1), "frozen_at", "2024-01-03"), "stored_at", "bad")});
  ValidationResult r = validate_inventory_document(document(base_meta(), records));
  EXPECT_EQ(message_texts(r.errors),
            (std::vector<std::string>{"Record #1 (id=1): conflicting structural aliases 'stored_at' and legacy 'frozen_at'",
                                      "Record #1 (id=1): 'stored_at' must be YYYY-MM-DD"}));
}

// --- Candidate files and the import ------------------------------------------

const char* const kCandidate = R"(meta:
  box_layout:
    rows: 9
    cols: 9
    box_count: 2
    box_numbers: [1, 2]
  custom_fields:
    - key: medium
      options: [DMEM, RPMI]
inventory:
  - id: 1
    box: 1
    position: 1
    medium: DMEM
    frozen_at: 2024-01-02
)";

TEST_F(ImportAcceptanceTest, CandidateMessages) {
  fs::path missing = root_.path() / "migrate" / "nope.yaml";
  Value r = validate_candidate_yaml(store_, missing);
  EXPECT_EQ(r.get("error_code"), Value("file_not_found"));
  EXPECT_EQ(r.get("message"), Value("Candidate YAML not found: " + missing.string()));

  r = validate_candidate_yaml(store_, candidate("meta: [\n"));
  EXPECT_EQ(r.get("error_code"), Value("load_failed"));
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // parser's own wording after "line " is left open.
  EXPECT_EQ(std::string(r.get("message").as_string()).rfind("Failed to load candidate YAML: line ", 0), 0u)
      << r.get("message").text();

  // A blank path gets its own code and is not reported as a missing file.
  EXPECT_EQ(validate_candidate_yaml(store_, "  ").get("error_code"), Value("invalid_path"));

  // One option warning refuses the candidate.
  std::string warned = kCandidate;
  // The count 12 is the length of "medium: DMEM". The search text includes the colon and value, so
  // it finds the record and not the field declaration.
  warned.replace(warned.find("medium: DMEM"), 12, "medium: MEM");
  r = validate_candidate_yaml(store_, candidate(warned));
  const std::string warning = "Record #1 (id=1): 'medium' not in configured options (DMEM, RPMI) (legacy-compatible warning)";
  EXPECT_EQ(r.get("error_code"), Value("validation_failed"));
  EXPECT_EQ(r.get("message"), Value("Import validation failed\n- Warning treated as error: " + warning));
  EXPECT_EQ(r.get("report").get("warnings"), vlist({warning}));
  // The same file passes once warnings are allowed, which shows that the warning was the sole
  // reason for the refusal.
  EXPECT_TRUE(validate_candidate_yaml(store_, candidate(warned), /*fail_on_warnings=*/false).get("ok").as_bool());

  r = validate_candidate_yaml(store_, candidate(kCandidate));
  EXPECT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("report").get("mode"), Value("document"));
}

TEST_F(ImportAcceptanceTest, ImportWritesANewDataset) {
  // The "lab" directory does not exist yet, so the import has to create it.
  const fs::path target = inventories() / "lab" / "inventory.yaml";
  Value r = import_validated_yaml(store_, candidate(kCandidate), target);
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("message"), Value("Imported validated YAML successfully."));
  EXPECT_EQ(r.get("target_path"), Value(target.string()));
  EXPECT_EQ(r.get("report").get("error_count"), Value(0));

  // Canonical names only, the date still unquoted, nothing else left beside it.
  Value written = load_yaml_file(target);
  // A missing path yields a null pointer, which becomes a null Value here, so the comparison fails
  // with a message and does not crash.
  EXPECT_EQ(written.at_path("inventory.0.stored_at") ? *written.at_path("inventory.0.stored_at") : Value(),
            Value(Date{2024, 1, 2}));
  EXPECT_FALSE(written.at_path("inventory.0")->contains("frozen_at"));
  // Exactly one entry in the directory means that no temporary or helper file stays behind next to
  // the dataset.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  EXPECT_NE(read_file(target).find("stored_at: 2024-01-02"), std::string::npos);
}

TEST_F(ImportAcceptanceTest, ImportReadsTheCandidateOnce) {
  // Each load repairs the garbled note and says so on standard error: one line means one load.
  std::string text = kCandidate;
  // The four blanks of indentation attach the note to the last record of the candidate, so the
  // text must be appended at the end.
  text += "    note: \"\xE9\x8F\x8D\xE9\x94\x8B\xE6\xB9\xB0\xE9\x8D\x99\xE6\xA0\xA7\xE5\x9A\xAD\"\n";
  fs::path source = candidate(text);
  std::ostringstream captured;
  std::streambuf* old = std::cerr.rdbuf(captured.rdbuf());
  Value r = import_validated_yaml(store_, source, inventories() / "lab" / "inventory.yaml");
  // Restored before the assertion below, because a failing ASSERT leaves the function and would
  // leave std::cerr pointing at a destroyed buffer.
  std::cerr.rdbuf(old);
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  const std::string err = captured.str();
  std::size_t lines = 0;
  for (std::size_t p = err.find("warning:"); p != std::string::npos; p = err.find("warning:", p + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  // Loaded after the capture has ended, so this read cannot add to the count. The file must hold
  // the repaired text.
  Value written = load_yaml_file(inventories() / "lab" / "inventory.yaml");
  EXPECT_EQ(*written.at_path("inventory.0.note"), Value("样本取出"));
}

TEST_F(ImportAcceptanceTest, ImportRefusals) {
  const fs::path source = candidate(kCandidate);
  const fs::path existing = inventories() / "old" / "inventory.yaml";
  fs::create_directories(existing.parent_path());
  // Not a valid inventory, just recognisable bytes that show later whether a refused import
  // touched the file.
  write_file(existing, "precious\n");
  struct Case {
    const char* name;
    fs::path target;
    std::string mode;
    bool overwrite;
    std::string code;
    std::string message;
  };
  const fs::path outside = root_.path() / "elsewhere" / "inventory.yaml";
  // The source is valid throughout, so each refusal comes from the target or the mode. "
  // Create_New " gets past the mode check and fails on the existing file, which shows that blanks
  // and case are ignored there. Asking to overwrite changes nothing: an existing target is refused
  // either way.
  const std::vector<Case> cases = {
      {"mode", inventories() / "a" / "inventory.yaml", "merge", false, "unsupported_mode", "Unsupported import mode: merge"},
      {"blank target", " ", "create_new", false, "invalid_target_path", "Target YAML path is required."},
      {"suffix", inventories() / "a" / "inventory.json", "create_new", false, "invalid_target_suffix",
       "Target path must end with .yaml or .yml"},
      {"existing", existing, "create_new", false, "target_exists", "Target YAML already exists: " + existing.string()},
      {"existing, overwrite asked", existing, " Create_New ", true, "target_exists",
       "Target YAML already exists: " + existing.string()},
      {"not a managed path", outside, "create_new", false, "invalid_target_path",
       "Target YAML path must be <inventories>/<dataset>/inventory.yaml of the data root: " + outside.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value r = import_validated_yaml(store_, source, c.target, c.mode, c.overwrite);
    EXPECT_FALSE(r.get("ok").as_bool());
    EXPECT_EQ(r.get("error_code"), Value(c.code));
    EXPECT_EQ(r.get("message"), Value(c.message));
    // Callers can read these four report fields after a refusal too, without first testing that
    // they are there.
    for (const char* k : {"error_count", "warning_count", "errors", "warnings"})
      EXPECT_TRUE(r.get("report").contains(k)) << k;
  }
  EXPECT_EQ(read_file(existing), "precious\n");
  // Checked after the whole loop, so no refused case may have created a parent directory for its
  // target.
  EXPECT_FALSE(fs::exists(inventories() / "a"));
  EXPECT_FALSE(fs::exists(outside.parent_path()));
}

TEST_F(ImportAcceptanceTest, InvalidCandidateWritesNothing) {
  std::string bad = kCandidate;
  // The count 11 is the length of "position: 1". Position 99 lies outside the 9 by 9 box, whose
  // last position is 81.
  bad.replace(bad.find("position: 1"), 11, "position: 99");
  Value r = import_validated_yaml(store_, candidate(bad), inventories() / "lab" / "inventory.yaml");
  EXPECT_EQ(r.get("error_code"), Value("validation_failed"));
  EXPECT_EQ(r.get("message"), Value("Import validation failed\n- Record #1 (id=1): 'position' 99 out of range (1-81)"));
  EXPECT_EQ(r.get("report").get("error_count"), Value(1));
  EXPECT_FALSE(fs::exists(inventories() / "lab"));

  r = import_validated_yaml(store_, root_.path() / "migrate" / "missing.yaml", inventories() / "lab" / "inventory.yaml");
  // The import reports a missing candidate under its general validation code, not as
  // file_not_found; the message keeps the specific reason.
  EXPECT_EQ(r.get("error_code"), Value("validation_failed"));
  EXPECT_EQ(std::string(r.get("message").as_string()).rfind("Candidate YAML not found: ", 0), 0u);
}

TEST_F(ImportAcceptanceTest, FailedWriteLeavesNoFileAndNoNewDirectory) {
  // Written before the limit is lowered, since the candidate itself is longer than 64 bytes.
  const fs::path source = candidate(kCandidate);
  const fs::path target = inventories() / "lab" / "inventory.yaml";
  // Writes past 64 bytes fail (EFBIG): the document cannot be written.
  std::signal(SIGXFSZ, SIG_IGN);
  // By default the signal for an oversized write ends the process; with it ignored, the write call
  // returns an error that the import can report.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Lowers just the soft limit. The hard limit stays as it was, so the process may raise the soft
  // one again without special rights.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Value r = import_validated_yaml(store_, source, target);
  // The limit applies to the whole process, so it is lifted before the checks, whose output may
  // also go to a file.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(r.get("error_code"), Value("write_failed")) << r.debug_string();
  EXPECT_EQ(std::string(r.get("message").as_string()).rfind("Failed to write imported YAML: ", 0), 0u);
  // The import would have created "lab" itself, so it must take the directory away again when the
  // write fails.
  EXPECT_FALSE(fs::exists(target.parent_path()));

  // A dataset directory that was there before stays, empty.
  fs::create_directories(target.parent_path());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  r = import_validated_yaml(store_, source, target);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(r.get("error_code"), Value("write_failed"));
  EXPECT_TRUE(fs::is_directory(target.parent_path()));
  // An empty directory also rules out a partly written or temporary file.
  EXPECT_TRUE(fs::is_empty(target.parent_path()));

  // With the normal limit back, the same source and target succeed, so the failed attempts left
  // nothing that blocks a retry.
  EXPECT_TRUE(import_validated_yaml(store_, source, target).get("ok").as_bool());
}

}  // namespace
}  // namespace tundrel
