/*
 * Checks the steps an inventory document passes through: defaults, preparation after loading and
 * preparation before writing. Loading repairs garbled text and adds the twin name of each date or
 * event field, so records carry both old and new names in memory. Writing folds those twins back
 * to the canonical names and throws TundrelError when they disagree. The tests build documents in
 * memory with doc_with, and some chain load and write to show that the two steps undo each other.
 */
#include "lib/document/inventory_document.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "lib/base/errors.h"
#include "lib/platform/encoding.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::CerrCapture;

// Makes garbled text by reading the UTF-8 bytes of the input as if they were GBK, which is the
// damage the loader is expected to reverse. The input must be text whose bytes also decode as GBK,
// since value() needs a result.
std::string garble(const std::string& text) { return platform::decode_codepage_to_utf8(text, "GBK").value(); }

Value doc_with(Value records, Value meta = vmap({})) {
  return vmap({{"meta", std::move(meta)}, {"inventory", std::move(records)}});
}

TEST(InventoryDocumentTest, Constants) {
  EXPECT_EQ(DEFAULT_UNKNOWN_CELL_LINE, "Unknown");
  // The vectors are compared element by element, so moving an option fails the test just as adding
  // or removing one does.
  const std::vector<std::string_view> expected = {
      "Unknown", "K562", "HeLa", "NCCIT", "HEK293T", "HCT116", "U2OS", "A549", "MCF7",
      "HepG2", "Huh7", "SW480", "SW620", "HT29", "DLD1", "RKO", "PC3", "DU145",
      "LNCaP", "A375", "SK-MEL-28", "Jurkat", "Raji", "THP-1", "MDA-MB-231", "mESC"};
  EXPECT_EQ(std::vector<std::string_view>(DEFAULT_CELL_LINE_OPTIONS.begin(), DEFAULT_CELL_LINE_OPTIONS.end()),
            expected);
  EXPECT_EQ(ALIAS_COMPAT_END_DATE.to_string(), "2026-05-27");
}

TEST(InventoryDocumentTest, DefaultDocumentShapeAndKeyOrder) {
  // The version is text while the layout numbers are integers, and custom_fields is present as an
  // empty list, not left out.
  Value expected = vmap({{"meta", vmap({{"version", "1.0"},
                                       {"box_layout", vmap({{"rows", 9},
                                                            {"cols", 9},
                                                            {"box_count", 5},
                                                            {"box_numbers", vlist({1, 2, 3, 4, 5})}})},
                                       {"custom_fields", vlist({})}})},
                         {"inventory", vlist({})}});
  EXPECT_TRUE(default_inventory_document().identical(expected)) << default_inventory_document().debug_string();
}

TEST(InventoryDocumentTest, LoadRepairsGarbledTextAndSaysWhere) {
  const std::string g = garble("样本取出");
  // The damaged record with id 17 sits at index 3, behind three records with nothing to repair, so
  // its position and its id differ and a warning that mixed them up would show. The last record
  // has no id at all.
  Value doc = doc_with(vlist({vmap({{"id", 1}, {"note", "fine"}}), vmap({{"id", 2}}), vmap({{"id", 3}}),
                              vmap({{"id", 17}, {"note", g}, {"storage_events", vlist({vmap({{"action", g}})})}}),
                              vmap({{"note", g}})}),
                       vmap({{"custom_fields", vlist({vmap({{"key", "a"}, {"label", g}})})}}));
  std::vector<std::string> warnings;
  Value loaded = prepare_loaded_document(doc, &warnings);
  EXPECT_EQ(loaded.get("inventory").at(3).get("note"), Value("样本取出"));
  EXPECT_EQ(loaded.get("meta").get("custom_fields").at(0).get("label"), Value("样本取出"));
  // Metadata repairs are listed before record repairs. Records are numbered from 1, so index 3
  // becomes #4, while list positions inside a path count from 0, as in storage_events.0.action. A
  // record without an id is shown as id=N/A.
  const std::vector<std::string> expected = {
      "warning: repaired garbled text in meta.custom_fields.0.label",
      "warning: repaired garbled text in record #4 (id=17) field 'note'",
      "warning: repaired garbled text in record #4 (id=17) field 'storage_events.0.action'",
      "warning: repaired garbled text in record #5 (id=N/A) field 'note'",
  };
  EXPECT_EQ(warnings, expected);
}

TEST(InventoryDocumentTest, LoadWarningsGoToStandardErrorWhenNotCollected) {
  Value doc = doc_with(vlist({vmap({{"id", 8}, {"note", garble("样本取出")}})}));
  // The capture must exist before the load, because without a warnings vector the messages are
  // printed during that call.
  CerrCapture cap;
  Value loaded = prepare_loaded_document(doc);
  EXPECT_EQ(cap.text(), "warning: repaired garbled text in record #1 (id=8) field 'note'\n");
  EXPECT_EQ(loaded.get("inventory").at(0).get("note"), Value("样本取出"));
}

TEST(InventoryDocumentTest, LoadBuildsTheRuntimeView) {
  const Date d{2024, 1, 2};
  Value doc = doc_with(vlist({vmap({{"id", 1}, {"frozen_at", d}}), vmap({{"id", 2}, {"stored_at", "2024-01-05"},
                                                                          {"storage_events", vlist({})}})}));
  std::vector<std::string> warnings;
  Value loaded = prepare_loaded_document(doc, &warnings);
  EXPECT_TRUE(warnings.empty());
  // Only the date gets its twin here. The record has no event list under either name, so none is
  // invented for it.
  EXPECT_TRUE(loaded.get("inventory").at(0).identical(vmap({{"id", 1}, {"frozen_at", d}, {"stored_at", d}})));
  // The twin is added whichever name the file used: here the new names are given and the old ones
  // are filled in, with the date still text and the empty event list carried over.
  EXPECT_TRUE(loaded.get("inventory").at(1).identical(vmap({{"id", 2},
                                                            {"stored_at", "2024-01-05"},
                                                            {"storage_events", vlist({})},
                                                            {"frozen_at", "2024-01-05"},
                                                            {"thaw_events", vlist({})}})));
}

TEST(InventoryDocumentTest, LoadThenWriteGivesCanonicalNamesOnly) {
  const Date d{2024, 1, 2};
  Value file = doc_with(vlist({vmap({{"id", 1}, {"box", 1}, {"frozen_at", d}, {"position", 3}, {"note", "n"}})}));
  Value loaded = prepare_loaded_document(file);
  Value written = prepare_document_for_write(loaded);
  // After loading, the record holds the date under both names. Writing drops frozen_at and keeps
  // stored_at, which the load had appended, so it now stands last.
  EXPECT_TRUE(written.get("inventory").at(0).identical(
      vmap({{"id", 1}, {"box", 1}, {"position", 3}, {"note", "n"}, {"stored_at", d}})))
      << written.get("inventory").at(0).debug_string();
  // A file that needs nothing keeps its shape.
  Value canonical = doc_with(vlist({vmap({{"id", 1}, {"stored_at", "2024-01-02"}})}), vmap({{"custom_fields", vlist({})}}));
  // Loading adds frozen_at to this record and writing removes it again, so the round trip must end
  // exactly where it began.
  EXPECT_TRUE(prepare_document_for_write(prepare_loaded_document(canonical)).identical(canonical));
}

TEST(InventoryDocumentTest, WriteRefusesConflictingStructuralAliases) {
  // Only the third record is in conflict, and it is so twice, in its date and in its events. That
  // shows both problems are gathered before the exception is thrown, not just the first.
  const Value doc = doc_with(vlist({vmap({{"id", 1}}), vmap({{"id", 2}}),
                                    vmap({{"id", 17}, {"stored_at", "2024-01-02"}, {"frozen_at", "2024-01-03"},
                                          {"storage_events", vlist({1})}, {"thaw_events", vlist({2})}})}));
  // Taken before the call, so the last check can show that a refused write leaves its input as it
  // was.
  const Value before = doc;
  try {
    prepare_document_for_write(doc);
    // Reached only if nothing was thrown; FAIL then ends the test at once.
    FAIL() << "expected a conflict";
  } catch (const TundrelError& e) {
    const std::string a = "Record #3 (id=17): conflicting structural aliases 'stored_at' and legacy 'frozen_at'";
    const std::string b =
        "Record #3 (id=17): conflicting structural aliases 'storage_events' and legacy 'thaw_events'";
    EXPECT_EQ(e.code(), "structural_alias_conflict");
    // The message joins the conflicts with a semicolon, while the details carry them as separate
    // list items in the same order.
    EXPECT_EQ(std::string(e.what()), a + "; " + b);
    EXPECT_TRUE(e.details().identical(vmap({{"conflicts", vlist({Value(a), Value(b)})}})));
  }
  EXPECT_TRUE(doc.identical(before));
}

TEST(InventoryDocumentTest, WriteAcceptsEqualOrEmptyAliases) {
  // An unquoted date and the same date quoted are one value.
  Value doc = doc_with(vlist({vmap({{"id", 1}, {"frozen_at", Date{2024, 1, 2}}, {"stored_at", "2024-01-02"}}),
                              vmap({{"id", 2}, {"stored_at", ""}, {"frozen_at", "2024-01-03"}})}));
  Value out = prepare_document_for_write(doc);
  EXPECT_TRUE(out.get("inventory").at(0).identical(vmap({{"id", 1}, {"stored_at", "2024-01-02"}})));
  // An empty stored_at is no conflict: it takes the value of frozen_at, here 2024-01-03, before
  // the old name is dropped.
  EXPECT_TRUE(out.get("inventory").at(1).identical(vmap({{"id", 2}, {"stored_at", "2024-01-03"}})));
}

TEST(InventoryDocumentTest, WriteAppliesLegacyFieldCanonicalisation) {
  // Unlike the date and event twins, two differing cell line values do not stop the write: K562
  // under the canonical name wins and HeLa is dropped. The old cell_line_options entry turns into
  // a declared custom field.
  const Value doc = doc_with(vlist({vmap({{"id", 1}, {"parent_cell_line", "HeLa"}, {"cell_line", "K562"}})}),
                             vmap({{"cell_line_options", vlist({"K562"})}}));
  Value out = prepare_document_for_write(doc);
  EXPECT_TRUE(out.get("inventory").at(0).identical(vmap({{"id", 1}, {"cell_line", "K562"}})));
  EXPECT_TRUE(out.get("meta").identical(vmap({{"custom_fields", vlist({vmap({{"key", "cell_line"},
                                                                             {"label", "Cell Line"},
                                                                             {"type", "str"},
                                                                             {"options", vlist({"K562"})}})})}})));
  // The old key is still in the input, so the write preparation worked on a copy.
  EXPECT_TRUE(doc.get("inventory").at(0).contains("parent_cell_line"));
}

TEST(InventoryDocumentTest, WriteRefusesMalformedDocuments) {
  struct Case {
    Value doc;
    const char* code;
    const char* message;
  };
  // The first two cases fail at the root; the third has a proper root but keeps its records in a
  // mapping, which gets its own error code.
  const Case cases[] = {
      {vlist({1}), "invalid_data", "YAML root must be a mapping."},
      {Value("text"), "invalid_data", "YAML root must be a mapping."},
      {vmap({{"meta", vmap({})}, {"inventory", vmap({{"id", 1}})}}), "invalid_inventory",
       "YAML inventory must be a list."},
  };
  for (const auto& c : cases) {
    try {
      prepare_document_for_write(c.doc);
      // Does not end the test, so the remaining cases still run after one is wrongly accepted.
      ADD_FAILURE() << "accepted " << c.doc.debug_string();
    } catch (const TundrelError& e) {
      EXPECT_EQ(e.code(), c.code);
      // Wrapping one side in std::string makes this compare the characters; two plain char
      // pointers would be compared by address.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace tundrel
