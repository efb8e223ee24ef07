// The file store reads most files with the block reader, builds records'
// runtime view as they are read, repairs garbled text in one walk, reuses the
// document of an unchanged file version, and checks only the changed records
// of a write that starts from a document it validated whole. Whatever path a file takes, the
// document, the warnings and the written bytes must be what the library's
// parser and emitter with a separate repair and alias pass give.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "file_store_fixture.h"
#include "lib/document/inventory_document.h"
#include "lib/platform/encoding.h"
#include "lib/validation/validation.h"

namespace tundrel {
namespace {

using test::FileStoreTest;
using test::one_record_document;

// The reference: the library's parse, then the repair and the runtime view as
// separate passes.
Value reference_load(const std::string& text, std::vector<std::string>* warnings) {
  return prepare_loaded_document(parse_yaml_with_library(text), warnings);
}

std::string garbled(const char* text) { return platform::decode_codepage_to_utf8(text, "GBK").value(); }

struct LoadCase {
  const char* name;
  std::string text;
};

std::vector<LoadCase> load_cases() {
  const std::string g = garbled("样本取出");
  const std::string layout = "meta:\n  box_layout:\n    rows: 9\n    cols: 9\n    box_count: 2\n    box_numbers:\n    - 1\n    - 2\n";
  std::string long_note;
  for (int i = 0; i < 30; ++i) long_note += (i ? " " : "") + std::string("word") + std::to_string(i);
  return {
      {"garbled note and field label",
       "meta:\n  custom_fields:\n  - key: site\n    label: " + g + "\ninventory:\n- id: 1\n  box: 1\n  position: 1\n"
       "  stored_at: '2024-01-02'\n  note: " + g + "\n"},
      {"garbled text in the aliased date and events",
       layout + "inventory:\n- id: 1\n  box: 1\n  position: null\n  frozen_at: " + g +
           "\n  thaw_events:\n  - date: '2024-02-03'\n    action: " + g + "\n    positions:\n    - 1\n"},
      {"legacy structural keys",
       layout + "inventory:\n- id: 1\n  box: 1\n  position: 2\n  frozen_at: 2024-01-02\n- id: 2\n  box: 1\n"
       "  position: null\n  stored_at: '2024-01-02'\n  thaw_events:\n  - date: '2024-03-01'\n    action: takeout\n"
       "    positions: 3\n- id: 3\n  box: 2\n  position: 1\n  stored_at: '2024-01-02'\n  frozen_at: '2024-01-02'\n"},
      {"legacy cell line names",
       "meta:\n  cell_line_options:\n  - K562\n  cell_line_required: true\ninventory:\n- id: 1\n  box: 1\n"
       "  position: 1\n  stored_at: '2024-01-02'\n  parent_cell_line: HeLa\n"},
      {"texts that look like other YAML",
       layout + "inventory:\n- id: 1\n  box: 1\n  position: 1\n  stored_at: '2024-01-02'\n  a: '123'\n  b: 'yes'\n"
       "  c: 'null'\n  d: '~'\n  e: '2024-01-02'\n  f: '1e5'\n  g: '- x'\n  h: ': y'\n  i: '#c'\n  j: it's\n"
       "  k: ''\n  l: ' lead'\n  m: 'trail '\n  n: 'a: b'\n  '7': seven\n  o: '''quoted'''\n"},
      {"notes folded over lines",
       layout + "inventory:\n- id: 1\n  box: 1\n  position: 1\n  stored_at: '2024-01-02'\n  note: " +
           long_note.substr(0, 100) + "\n    " + long_note.substr(101) + "\n  other: '" + long_note.substr(0, 100) +
           "\n    " + long_note.substr(101) + "'\n"},
      {"comments, anchors and flow style (the library reads these)",
       "# a hand-edited file\nmeta: {box_layout: {rows: 9, cols: 9, box_count: 1, box_numbers: [1]}}\n"
       "inventory:\n- &r1 {id: 1, box: 1, position: 1, frozen_at: 2024-01-02, note: " + g + "}\n"
       "- id: 2\n  box: 1\n  position: 2\n  stored_at: '2024-01-02'\n  note: x #not part of the note\n"},
  };
}

TEST_F(FileStoreTest, EveryWayOfReadingGivesTheLibrarysDocumentAndWarnings) {
  for (const LoadCase& c : load_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want_lines;
    const Value want = reference_load(c.text, &want_lines);
    std::string want_warnings;
    for (const auto& l : want_lines) want_warnings += l + "\n";
    put(dataset(c.name), c.text.c_str());

    test::CerrCapture cap;
    const Value owned = store.load_yaml(dataset(c.name));
    EXPECT_TRUE(owned.identical(want)) << owned.debug_string() << "\n" << want.debug_string();
    // Again, read-only: the remembered version of the same bytes.
    ValuePtr first = store.load_yaml(dataset(c.name), READONLY);
    ValuePtr again = store.load_yaml(dataset(c.name), READONLY);
    EXPECT_TRUE(first->identical(want));
    EXPECT_TRUE(again->identical(want));
    EXPECT_EQ(cap.text(), want_warnings);

    Value raw_want = parse_yaml_with_library(c.text);
    repair_loaded_document(raw_want, nullptr);
    EXPECT_TRUE(store.load_yaml_raw(dataset(c.name)).identical(raw_want));
  }
}

// The remembered document of a version is used only for the very same bytes:
// a rewrite in place of the same size, with the old modification time put
// back, has the old fingerprint but not the old bytes.
TEST_F(FileStoreTest, ARewriteThatKeepsTheFingerprintIsStillReadAgain) {
  put(dataset(), one_record_document("aaaa"));
  ValuePtr before = store.load_yaml(dataset(), READONLY);
  ASSERT_EQ((*before)["inventory"].at(0)["note"], Value("aaaa"));
  struct stat st {};
  ASSERT_EQ(::stat(dataset().c_str(), &st), 0);
  const FileFingerprint fingerprint = file_fingerprint(dataset());

  std::string text = test::read_file(dataset());
  text.replace(text.find("aaaa"), 4, "bbbb");
  {
    std::FILE* f = std::fopen(dataset().c_str(), "r+b");  // same inode, same size
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, dataset().c_str(), times, 0), 0);
  ASSERT_EQ(file_fingerprint(dataset()), fingerprint);

  EXPECT_EQ((*store.load_yaml(dataset(), READONLY))["inventory"].at(0)["note"], Value("bbbb"));
  EXPECT_EQ(store.load_yaml(dataset())["inventory"].at(0)["note"], Value("bbbb"));
}

// What the store writes is what the library's emitter writes for the same
// document, whichever writer produced it.
TEST_F(FileStoreTest, WrittenFilesAreTheLibraryEmittersBytes) {
  std::string long_note;
  for (int i = 0; i < 40; ++i) long_note += (i ? " " : "") + std::string("word") + std::to_string(i);
  const std::vector<Value> notes = {Value("plain"), Value(long_note), Value("'" + long_note + "'"),
                                    Value("123"), Value(""), Value("复苏良好，细胞状态正常"), Value("two\nlines")};
  for (const Value& note : notes) {
    SCOPED_TRACE(note.debug_string());
    WriteOptions options;
    options.auto_backup = false;
    store.write_yaml(one_record_document(note), dataset(), options);
    const std::string bytes = test::read_file(dataset());
    YamlWriteOptions library;
    library.library_emitter = true;
    EXPECT_EQ(bytes, dump_yaml(parse_yaml_with_library(bytes), library));
    EXPECT_EQ(store.load_yaml(dataset())["inventory"].at(0)["note"], note);
  }
}

// A write from the document the store validated and wrote last checks the
// record rules of the changed records only; what it refuses, and how it says
// so, must be what checking the whole document gives.
TEST_F(FileStoreTest, AWriteFromTheLastValidatedDocumentRefusesAsAWholeCheckWould) {
  Value records = Value::make_list();
  for (int i = 1; i <= 30; ++i) records.push_back(test::record(i, 1 + i % 5, 1 + i / 5));
  WriteOptions quiet;
  quiet.auto_backup = false;
  store.write_yaml(test::document(records), dataset(), quiet);
  store.set_write_through_cache_entry(dataset(), store.load_yaml(dataset(), READONLY));
  store.write_yaml(*store.load_yaml(dataset(), READONLY), dataset(), quiet);  // now the last validated document
  const ValuePtr base = store.load_yaml(dataset(), READONLY);

  struct Change {
    const char* name;
    std::function<void(Value&)> apply;
  };
  const std::vector<Change> changes = {
      {"a bad date in a changed record", [](Value& d) { d["inventory"].as_list()[3].set("stored_at", "2024-02-30"); }},
      {"a changed record on another's slot",
       [](Value& d) { d["inventory"].as_list()[4].set("position", d["inventory"].at(9).get("position")),
                      d["inventory"].as_list()[4].set("box", d["inventory"].at(9).get("box")); }},
      {"a repeated id", [](Value& d) { d["inventory"].as_list()[7].set("id", 2); }},
      {"a new record without a box", [](Value& d) { d["inventory"].push_back(vmap({{"id", 99}, {"stored_at", "2024-01-02"}})); }},
      {"a new required field (the metadata changed)",
       [](Value& d) {
         d["meta"]["custom_fields"].push_back(vmap({{"key", "site"}, {"label", "Site"}, {"type", "str"}, {"required", true}}));
       }},
      {"a record made a mapping no more", [](Value& d) { d["inventory"].as_list()[5] = Value("oops"); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    Value candidate = *base;
    c.apply(candidate);
    const ValidationResult whole = validate_inventory(prepare_document_for_write(candidate));
    ASSERT_FALSE(whole.ok());
    WriteOptions from_base = quiet;
    from_base.before_data = base.get();
    try {
      store.write_yaml(candidate, dataset(), from_base);
      ADD_FAILURE() << "written";
    } catch (const WriteRefusedError& e) {
      EXPECT_EQ(std::string(e.what()), format_validation_errors(whole.errors));
    }
    EXPECT_EQ(store.load_yaml(dataset(), READONLY).get(), base.get());  // nothing written
  }
  // A good change goes through, and the next write starts from it.
  Value candidate = *base;
  candidate["inventory"].as_list()[2].set("note", "checked");
  WriteOptions from_base = quiet;
  from_base.before_data = base.get();
  store.write_yaml(candidate, dataset(), from_base);
  EXPECT_EQ(store.load_yaml(dataset())["inventory"].at(2)["note"], Value("checked"));
}

}  // namespace
}  // namespace tundrel
