// A dataset for the add and edit tools: boxes 1-5 of 9x9, a required option
// field cell_line (HeLa, HEK293), the note field, and two records (id 1 at
// box 1 position 1, id 2 taken out of box 1 position 2).
#pragma once

#include <string>
#include <vector>

#include "lib/store/file_store_fixture.h"
#include "lib/tools/entries.h"

namespace tundrel::test {

inline Value entries_document(std::string indexing = "numeric") {
  Value lay = layout();
  if (indexing != "numeric") lay.set("indexing", indexing);
  Value meta = vmap({{"version", "1.0"},
                     {"box_layout", std::move(lay)},
                     {"custom_fields", vlist({vmap({{"key", "cell_line"},
                                                    {"label", "Cell line"},
                                                    {"type", "str"},
                                                    {"required", true},
                                                    {"options", vlist({"HeLa", "HEK293"})}})})}});
  Value first = vmap({{"id", 1}, {"box", 1}, {"position", 1}, {"stored_at", "2024-01-02"}, {"cell_line", "HeLa"},
                      {"note", "first"}});
  Value gone = vmap({{"id", 2}, {"box", 1}, {"position", Value()}, {"stored_at", "2024-01-03"},
                     {"cell_line", "HEK293"}, {"note", ""},
                     {"storage_events", vlist({vmap({{"date", "2024-02-01"}, {"action", "takeout"},
                                                     {"positions", vlist({2})}})})}});
  return vmap({{"meta", std::move(meta)}, {"inventory", vlist({std::move(first), std::move(gone)})}});
}

class EntriesTest : public FileStoreTest {
 protected:
  EntriesTest() { put(dataset(), entries_document()); }

  // What a refused call must leave alone: the file's bytes and the backups.
  struct Snapshot {
    std::string file;
    std::vector<std::string> backups;
    std::size_t audit_count;
  };
  Snapshot snapshot() const { return {read_file(dataset()), backups(), audit().size()}; }
  void expect_unchanged(const Snapshot& before, std::size_t new_audit_events) const {
    EXPECT_EQ(read_file(dataset()), before.file);
    EXPECT_EQ(backups(), before.backups);
    EXPECT_EQ(audit().size(), before.audit_count + new_audit_events);
  }
  Value stored() const { return store.load_yaml_raw(dataset()); }
  const Value* stored_record(const Value& doc, std::int64_t id) const {
    for (const Value& r : doc.get("inventory").as_list())
      if (r.get("id") == Value(id)) return &r;
    return nullptr;
  }
};

}  // namespace tundrel::test
