/*
 * Runs a file store against real dataset files in a temporary root and compares the file's bytes,
 * the caches, the backups, the audit events and the notices after each step. A load may be
 * answered from a preflight entry, a read snapshot, a write-through entry or the disk, and its
 * `source` tells which. It also returns a fingerprint of the version read; handed back as
 * `expected_base`, this makes a write fail with "write_conflict" once the file has changed. The
 * tests put files in place behind the store's back to play another program, and use child
 * processes where a size limit, a kill or a real race is needed.
 */
#include "lib/store/file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <csignal>
#include <regex>
#include <set>
#include <thread>

#include "file_store_fixture.h"
#include "support/notice_log.h"
#include "lib/base/errors.h"
#include "lib/paths/inventory_paths.h"
#include "lib/io/json_io.h"
#include "lib/platform/encoding.h"
#include "lib/store/yaml_backup.h"
#include "lib/io/yaml_io.h"

namespace tundrel {
namespace {

using namespace std::chrono_literals;
using test::CapturedOutput;
using test::quiet_output_for_the_limit;
using test::document;
using test::FileStoreTest;
using test::one_record_document;
using test::read_file;
using test::record;
using test::runtime_view;
using test::write_file;

// Lowercase version 4 UUIDs: the third group starts with 4 and the fourth with 8, 9, a or b, so an
// id of another version does not match.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The document as written, without the identity the store adds.
Value without_identity(Value doc) {
  // `doc` is taken by value, so erasing here leaves the caller's document alone. It must hold a
  // "meta" mapping, because the result of find is used directly.
  Value* meta = doc.find("meta");
  for (const char* key : {"inventory_instance_id", "instance_origin_path", "instance_last_seen_at"}) meta->erase(key);
  return doc;
}

// Turns the outcome of a call into one string, so a test can compare a refusal in a single
// expectation. A call that succeeds gives "(no error)", and an exception that is not a
// TundrelError passes through and fails the test.
std::string code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const TundrelError& e) {
    return e.code();
  }
  return "(no error)";
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(FileStoreTest, LoadGivesTheRuntimeViewAndAnEmptyFileGivesNull) {
  // The file uses the old field name "frozen_at". The runtime view answers to both that name and
  // "stored_at" with the same date, while the raw load below shows the single name the file really
  // has.
  put(dataset(), "meta: {}\ninventory:\n- id: 1\n  frozen_at: '2024-01-02'\n  note: x\n");
  Value doc = store.load_yaml(dataset());
  const Value& rec = doc["inventory"].at(0);
  EXPECT_EQ(rec["frozen_at"], Value("2024-01-02"));
  EXPECT_EQ(rec["stored_at"], Value("2024-01-02"));

  Value raw = store.load_yaml_raw(dataset());
  EXPECT_TRUE(raw["inventory"].at(0).contains("frozen_at"));
  EXPECT_FALSE(raw["inventory"].at(0).contains("stored_at"));

  put(dataset("empty"), "");
  // An empty file is no error. The owned load gives a null Value, and the readonly load gives a
  // usable pointer to a null Value, so a caller may dereference it before asking is_null().
  EXPECT_TRUE(store.load_yaml(dataset("empty")).is_null());
  EXPECT_TRUE(store.load_yaml(dataset("empty"), READONLY)->is_null());
}

// Opening a dataset reads one version of its file several times; the user is
// told about a repaired text once per version, not once per read.
TEST_F(FileStoreTest, RepairedTextIsToldOncePerVersionOfTheFile) {
  // The UTF-8 bytes of the note are read as if they were GBK. Four characters of three bytes make
  // 12 bytes, which pair up into six wrong GBK characters; the store has to recognise and reverse
  // exactly this.
  const std::string garbled = platform::decode_codepage_to_utf8("样本取出", "GBK").value();
  put(dataset(), vmap({{"meta", vmap({{"box_layout", test::layout()}})}, {"inventory", vlist({test::record(8, 1, 1, garbled)})}}));
  const std::string line = "warning: repaired garbled text in record #1 (id=8) field 'note'\n";
  {
    // Three reads, the raw one among them, produce one line: the memory of which version was
    // already reported is shared between the two kinds of load.
    test::CerrCapture cap;
    EXPECT_EQ(store.load_yaml(dataset()).get("inventory").at(0).get("note"), Value("样本取出"));
    store.load_yaml(dataset());
    store.load_yaml_raw(dataset());
    EXPECT_EQ(cap.text(), line);
  }
  // Another version of the file is news again.
  put(dataset(), vmap({{"meta", vmap({{"box_layout", test::layout()}})},
                       {"inventory", vlist({test::record(8, 1, 1, garbled), test::record(9, 1, 2)})}}));
  {
    // Record 8 is as garbled as before and the expected line is the same text. What makes the
    // store speak again is the added record 9, which makes the file a new version.
    test::CerrCapture cap;
    store.load_yaml(dataset());
    EXPECT_EQ(cap.text(), line);
  }
  // A caller with a sink is told instead, with the file and the place repaired.
  put(dataset(), vmap({{"meta", vmap({{"box_layout", test::layout()}})},
                       {"inventory", vlist({test::record(8, 1, 1, garbled), test::record(9, 1, 3)})}}));
  // The file was changed a third time just above, because the previous version had already been
  // reported and would give no notice. Two loads with the sink must then yield one notice, and
  // nothing on standard error.
  test::NoticeLog notices;
  test::CerrCapture cap;
  store.load_yaml(dataset(), notices.sink());
  store.load_yaml(dataset(), notices.sink());
  EXPECT_EQ(cap.text(), "");
  ASSERT_EQ(notices.notices().size(), 1u);
  const Notice told = notices.notices()[0];
  EXPECT_EQ(told.code, notice_codes::TEXT_REPAIRED);
  EXPECT_EQ(told.level, NoticeLevel::warning);
  EXPECT_EQ(told.params, vmap({{"path", dataset().string()}, {"detail", "repaired garbled text in record #1 (id=8) field 'note'"}}));
  // The notice text is the line printed without a sink, minus its newline, so both ways of telling
  // the user stay word for word alike.
  EXPECT_EQ(told.text + "\n", line);
}

TEST_F(FileStoreTest, LoadAcceptsAnyPath) {
  // This path lies outside "inventories", where a write would be refused with
  // "inventory_path_error". Loading makes no such demand.
  fs::path elsewhere = root.path() / "candidates" / "draft.yaml";
  put(elsewhere, one_record_document());
  EXPECT_EQ(store.load_yaml(elsewhere), runtime_view(one_record_document()));
}

TEST_F(FileStoreTest, LoadFailuresCarryTheReason) {
  put(dataset("broken"), "meta: [\n");
  // A directory bearing the file's name exists but cannot be read as a file, which separates
  // "io_error" from "file_not_found".
  fs::create_directories(dataset_dir("dir") / "inventory.yaml");
  struct Case {
    fs::path path;
    std::string code;
    std::string text;
  } cases[] = {
      {dataset("missing"), "file_not_found", "File not found: " + dataset("missing").string()},
      {dataset("broken"), "yaml_error", "line "},
      {dataset("dir"), "io_error", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Owned and readonly loads have to fail with the same code and text, so each path is tried
    // both ways.
    for (bool readonly : {false, true}) {
      try {
        store.load_yaml_with_base(c.path, readonly);
        ADD_FAILURE() << "no error";
      } catch (const TundrelError& e) {
        EXPECT_EQ(e.code(), c.code);
        // Looks for the text anywhere in the message. For the broken YAML that means some line
        // number is reported, without tying the test to the parser's wording.
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(FileStoreTest, LoadGivesTheFingerprintOfTheVersionItRead) {
  put(dataset(), one_record_document());
  LoadedDocument first = store.load_yaml_with_base(dataset());
  EXPECT_EQ(first.source, "disk");
  EXPECT_TRUE(first.base.exists);
  // Compared with a fingerprint taken straight from the file: the base has to describe the very
  // version whose text was returned, or a later write would be checked against the wrong one.
  EXPECT_EQ(first.base, file_fingerprint(dataset()));
  EXPECT_EQ(first.base.size, static_cast<std::int64_t>(fs::file_size(dataset())));

  // Replaced the way every writer replaces it: a new file renamed over the old one.
  write_file(dataset_dir() / "next.tmp", dump_yaml(one_record_document("second")));
  // The rename swaps the whole file in one step, so a reader sees the old document or the new one
  // and no mixture.
  fs::rename(dataset_dir() / "next.tmp", dataset());
  LoadedDocument second = store.load_yaml_with_base(dataset());
  EXPECT_NE(second.base, first.base);
  EXPECT_EQ(second.document(), runtime_view(one_record_document("second")));

  // A missing file has a fingerprint too, equal to absent(), instead of raising an error. This is
  // what lets a writer demand that a file still does not exist.
  EXPECT_EQ(file_fingerprint(dataset("missing")), FileFingerprint::absent());
  EXPECT_FALSE(FileFingerprint::absent().exists);
  EXPECT_EQ(FileFingerprint::absent().describe(), "absent");
}

TEST_F(FileStoreTest, NonReadonlyLoadsAreOwnedCopiesAndReadonlyLoadsShareTheSnapshot) {
  put(dataset(), one_record_document());
  use_preflight(dataset(), one_record_document("cached"));

  ValuePtr a = store.load_yaml(dataset(), READONLY);
  ValuePtr b = store.load_yaml(dataset(), READONLY);
  EXPECT_EQ(a.get(), b.get());  // no copy on the hot path

  // An owned load is a deep enough copy that emptying its list leaves the cached document with its
  // one record. Handing out the shared one here would let a caller edit the cache.
  Value mine = store.load_yaml(dataset());
  mine["inventory"].as_list().clear();
  EXPECT_EQ((*store.load_yaml(dataset(), READONLY))["inventory"].size(), 1u);
}

// ---------------------------------------------------------------------------
// Caches

TEST_F(FileStoreTest, PreflightEntryServesLoadsAndTakesWritesWithoutTouchingAnything) {
  put(dataset(), one_record_document("on disk"));
  // Names and contents under the root are recorded first, so that the comparison after the write
  // would show a lock, backup, audit or temporary file as well as a changed dataset.
  const auto before = test::tree(root.path());
  use_preflight(dataset(), one_record_document("in memory"));

  LoadedDocument loaded = store.load_yaml_with_base(dataset());
  EXPECT_EQ(loaded.source, "preflight_cache");
  // The entry hides the file: the load returns the document put into memory although the disk
  // holds another one.
  EXPECT_EQ(loaded.document(), one_record_document("in memory"));
  EXPECT_EQ(store.load_yaml_raw(dataset()), one_record_document("on disk"));  // the raw load knows no cache

  // Not validated (two records share a slot), no lock, no backup, no audit: memory only.
  Value invalid = document(vlist({record(1, 1, 1), record(2, 1, 1, "same slot"), record(3, 1, 2)}));
  // The third record gets a legacy name to show that renaming still happens for a memory write.
  // This date is accepted, whereas 2023-05-05 in the next test contradicts "stored_at" and is
  // refused.
  invalid["inventory"].as_list()[2].set("frozen_at", "2024-01-02");
  WriteOptions options;
  // A write to disk would be refused for this scope with "invalid_validation_scope". Its
  // acceptance here shows that the preflight path returns before the scope is looked at.
  options.validation_scope = "not a scope";
  EXPECT_EQ(store.write_yaml(invalid, dataset(), options), std::nullopt);

  EXPECT_EQ(test::tree(root.path()), before);
  // The lock file has a path of its own from write_lock_path, so it is checked by itself and not
  // left to the tree comparison.
  EXPECT_FALSE(fs::exists(write_lock_path(dataset())));
  Value served = store.load_yaml(dataset());
  // What the store would write: canonical names only.
  EXPECT_EQ(served["inventory"].size(), 3u);
  EXPECT_FALSE(served["inventory"].at(2).contains("frozen_at"));

  // With the entry gone the next load falls back to the disk, which still holds the original
  // document: the write went into the entry alone.
  store.remove_preflight_cache_entry(dataset());
  EXPECT_EQ(store.load_yaml(dataset()), runtime_view(one_record_document("on disk")));
}

TEST_F(FileStoreTest, PreflightWriteStillRequiresAManagedPathAndCanonicalNames) {
  fs::path outside = root.path() / "work" / "inventory.yaml";
  // The entry is registered for the outside path on purpose. The write would otherwise be served
  // from memory, so the refusal proves that the path check comes before the cache lookup takes
  // over.
  use_preflight(outside, one_record_document());
  EXPECT_EQ(code_of([&] { store.write_yaml(one_record_document(), outside); }), "inventory_path_error");

  use_preflight(dataset(), one_record_document());
  Value conflict = one_record_document();
  // The record now says one date under "stored_at" and another under "frozen_at". The store cannot
  // choose between them and refuses, and the cached document stays as it was.
  conflict["inventory"].as_list()[0].set("frozen_at", "2023-05-05");
  EXPECT_EQ(code_of([&] { store.write_yaml(conflict, dataset()); }), "structural_alias_conflict");
  EXPECT_EQ(store.load_yaml(dataset()), one_record_document());
}

TEST_F(FileStoreTest, WriteThroughEntryServesLoadsAndFollowsWritesToDisk) {
  put(dataset(), one_record_document("disk"));
  // Loaded readonly so that `shared` is filled. The entry then takes both the document and the
  // fingerprint of the version it came from.
  LoadedDocument from_disk = store.load_yaml_with_base(dataset(), true);
  store.set_write_through_cache_entry(dataset(), from_disk.shared, from_disk.base);

  LoadedDocument cached = store.load_yaml_with_base(dataset(), true);
  EXPECT_EQ(cached.source, "write_through_cache");
  // Equal addresses, not just equal contents: a readonly load from this cache makes no copy.
  EXPECT_EQ(cached.shared.get(), from_disk.shared.get());
  EXPECT_EQ(cached.base, from_disk.base);

  WriteOptions options;
  // The base came out of the cache, so this write passes the conflict check only if the entry kept
  // the fingerprint it was given.
  options.expected_base = cached.base;
  store.write_yaml(one_record_document("written"), dataset(), options);

  // The file and the cache both hold the new document, and the cache knows the new version.
  LoadedDocument after = store.load_yaml_with_base(dataset(), true);
  EXPECT_EQ(after.source, "write_through_cache");
  EXPECT_EQ(without_identity(after.document()), one_record_document("written"));
  // The write has to move the entry's fingerprint on to the file it has just produced. With the
  // old one left in place, the second write below would be refused as a conflict with the run's
  // own first write.
  EXPECT_EQ(after.base, file_fingerprint(dataset()));
  EXPECT_EQ(without_identity(store.load_yaml_raw(dataset())), one_record_document("written"));

  // A second write in the same run, from the cached version, is no conflict.
  options.expected_base = after.base;
  EXPECT_NO_THROW(store.write_yaml(one_record_document("again"), dataset(), options));

  store.clear_write_through_cache();
  // After clearing, the load reads the disk again, which already holds the last write; nothing had
  // to be flushed.
  EXPECT_EQ(store.load_yaml_with_base(dataset()).source, "disk");
}

TEST_F(FileStoreTest, WriteThroughEntryWithoutABaseTakesTheFileAsItIsNow) {
  put(dataset(), one_record_document());
  // With no base given, the store takes the fingerprint of the file at this moment. The caller
  // therefore vouches that the document matches the file as it is now.
  store.set_write_through_cache_entry(dataset(), std::make_shared<const Value>(one_record_document()));
  EXPECT_EQ(store.load_yaml_with_base(dataset()).base, file_fingerprint(dataset()));
}

TEST_F(FileStoreTest, ReadSnapshotKeepsTheFirstLoadUntilCleared) {
  put(dataset(), one_record_document("v1"));
  std::string id;
  {
    // No id is passed, so the scope makes one up: "snapshot-" and 32 hex digits. It is kept in
    // `id` because the snapshot is opened again by name further down.
    ReadSnapshotScope scope(store);
    id = scope.id();
    EXPECT_TRUE(std::regex_match(id, std::regex("snapshot-[0-9a-f]{32}")));
    EXPECT_EQ(store.current_read_snapshot_id(), id);
    // Opening a scope reads nothing. The first load inside it still goes to the disk, and its
    // result is what the snapshot keeps.
    EXPECT_EQ(store.load_yaml_with_base(dataset()).source, "disk");

    put(dataset(), one_record_document("v2"));  // another program changes the file
    LoadedDocument again = store.load_yaml_with_base(dataset(), true);
    EXPECT_EQ(again.source, "read_snapshot_cache");
    EXPECT_EQ(again.document(), runtime_view(one_record_document("v1")));
  }
  EXPECT_EQ(store.current_read_snapshot_id(), "");
  EXPECT_EQ(store.load_yaml(dataset()), runtime_view(one_record_document("v2")));  // outside the scope: the disk

  {
    // Leaving a scope ends its being current but keeps its documents. Opening the same id again
    // therefore serves v1, although a load between the two scopes already saw v2.
    ReadSnapshotScope scope(store, id);  // the same snapshot again
    EXPECT_EQ(store.load_yaml(dataset()), runtime_view(one_record_document("v1")));
    // Without an argument the current snapshot is cleared, and the result is the number of
    // documents dropped. The scope itself stays current, so the next load reads v2 and stores it.
    EXPECT_EQ(store.clear_read_snapshot(), 1u);
    EXPECT_EQ(store.load_yaml(dataset()), runtime_view(one_record_document("v2")));
    // One document again, the v2 loaded just above. A second clear finds nothing and returns 0
    // instead of failing.
    EXPECT_EQ(store.clear_read_snapshot(id), 1u);
    EXPECT_EQ(store.clear_read_snapshot(id), 0u);
  }
}

TEST_F(FileStoreTest, ReadSnapshotScopesNestAndBelongToTheirThread) {
  put(dataset(), one_record_document("v1"));
  ReadSnapshotScope outer(store, "outer");
  {
    // This load fills "inner" and not "outer", which is why each of the two clears at the end
    // counts exactly one document.
    auto inner = read_snapshot_context(store, "inner");
    EXPECT_EQ(store.current_read_snapshot_id(), "inner");
    store.load_yaml(dataset());
  }
  EXPECT_EQ(store.current_read_snapshot_id(), "outer");
  // "outer" must hold v1 before the file changes. Without this load, the last read of the test
  // would go to the disk and find v2.
  store.load_yaml(dataset(), READONLY);
  put(dataset(), one_record_document("v2"));

  // Starts with a value the store would not return, so an empty string afterwards proves that the
  // thread ran and found no current snapshot.
  std::string other_thread_id = "unset";
  Value other_thread_doc;
  std::thread t([&] {
    other_thread_id = store.current_read_snapshot_id();
    other_thread_doc = store.load_yaml(dataset());
  });
  // The join comes before the captured variables are read, as nothing else orders the thread's
  // writes before these checks.
  t.join();
  EXPECT_EQ(other_thread_id, "");
  EXPECT_EQ(other_thread_doc, runtime_view(one_record_document("v2")));
  EXPECT_EQ(store.load_yaml(dataset()), runtime_view(one_record_document("v1")));
  // Snapshots can be cleared by name when they are not current; "inner" left its scope long before
  // this.
  EXPECT_EQ(store.clear_read_snapshot("inner"), 1u);
  EXPECT_EQ(store.clear_read_snapshot("outer"), 1u);
}

TEST_F(FileStoreTest, AWriteThroughTheStoreIsSeenByLaterReadsOfEverySnapshot) {
  put(dataset(), one_record_document("v1"));
  ReadSnapshotScope other(store, "other");
  // Puts v1 into "other", the outer snapshot, before the write happens inside "mine". Both
  // snapshots then hold an outdated document when the write succeeds.
  store.load_yaml(dataset());
  {
    ReadSnapshotScope scope(store, "mine");
    store.load_yaml(dataset(), READONLY);
    store.write_yaml(one_record_document("v2"), dataset());
    // The snapshot promise covers changes by other programs, not the store's own writes: a caller
    // reads back what it wrote. The identity fields are stripped because the write added them.
    EXPECT_EQ(without_identity(store.load_yaml(dataset())), runtime_view(one_record_document("v2")));
  }
  // "other" is current again. If the write had updated the current snapshot alone, this load would
  // still return v1.
  EXPECT_EQ(without_identity(store.load_yaml(dataset())), runtime_view(one_record_document("v2")));
  store.clear_read_snapshot("mine");
  store.clear_read_snapshot("other");
}

TEST_F(FileStoreTest, CacheKeyIsTheNormalisedPath) {
  // Spelled with ".." and ".", yet it leads to the same file. An entry set under this spelling
  // must be found under the plain one, or one dataset could have two cached documents.
  fs::path odd = root.path() / "inventories" / "cells" / ".." / "cells" / "." / "inventory.yaml";
  EXPECT_EQ(file_store_cache_key(odd), file_store_cache_key(dataset()));
  put(dataset(), one_record_document("disk"));
  use_preflight(odd, one_record_document("memory"));
  EXPECT_EQ(store.load_yaml(dataset()), one_record_document("memory"));
}

TEST_F(FileStoreTest, LoadsAndWritesAreTracedWithWhereTheyWereServedFrom) {
  // Moves the diagnostics file below the temporary root, so the events read back are those of this
  // test. Both variables are scoped objects and have to stay alive until the last store call.
  test::ScopedEnv config_root("TUNDREL_CONFIG_ROOT", (root.path() / "config").c_str());
  test::ScopedEnv on("TUNDREL_DIAGNOSTICS", "1");
  put(dataset(), one_record_document());
  store.load_yaml(dataset());
  {
    ReadSnapshotScope scope(store);
    store.load_yaml(dataset());
    store.load_yaml(dataset(), READONLY);
    // Drops the snapshot's document before the write-through part starts, keeping the expected
    // list of sources free of leftovers.
    store.clear_read_snapshot();
  }
  store.set_write_through_cache_entry(dataset(), std::make_shared<const Value>(one_record_document()));
  store.load_yaml(dataset());
  // This write also reads the existing document first, to carry its identity over. That is why the
  // expected list has two loads from "write_through_cache" before "yaml.write disk".
  store.write_yaml(one_record_document("x"), dataset());
  store.clear_write_through_cache();
  use_preflight(dataset("preflight"), one_record_document());
  store.load_yaml(dataset("preflight"));
  store.write_yaml(one_record_document("y"), dataset("preflight"));

  std::vector<std::string> seen;
  for (const auto& line : test::split_lines(read_file(root.path() / "config" / "Tundrel" / "dev_logs" /
                                                      "tundrel-diagnostics.jsonl"))) {
    Value e = parse_json(line);
    std::string event(e["event"].as_string());
    // Other diagnostics may share the log and are skipped, so the list compares just loads and
    // writes in their order.
    if (event != "yaml.load" && event != "yaml.write") continue;
    seen.push_back(event + " " + std::string(e["source"].as_string()));
    EXPECT_EQ(e["path"], Value("inventory.yaml"));  // paths are cut to their last part
    if (event == "yaml.write") {
      EXPECT_EQ(e["auto_backup"], Value(true));
      EXPECT_EQ(e["validation_scope"], Value("full"));
    }
  }
  // The order follows the calls: a plain load, two in the snapshot, one from the write-through
  // entry, the write's own load, the write, then the preflight pair. A write to a preflight entry
  // does no load of its own.
  EXPECT_EQ(seen, (std::vector<std::string>{"yaml.load disk", "yaml.load disk", "yaml.load read_snapshot_cache",
                                            "yaml.load write_through_cache", "yaml.load write_through_cache",
                                            "yaml.write disk", "yaml.load preflight_cache",
                                            "yaml.write preflight_cache"}));
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(FileStoreTest, FirstWriteCreatesTheFileWithAnIdentityAndOneAuditEvent) {
  Value doc = one_record_document();
  CapturedOutput output;
  EXPECT_EQ(store.write_yaml(doc, dataset()), std::nullopt);  // nothing to back up yet
  // Capturing ends before the two strings are read, so they hold what was printed during the write
  // and not the messages of the checks.
  output.stop();
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");

  Value written = store.load_yaml_raw(dataset());
  // Dumping the parsed file again gives its exact bytes, so the file is in the form dump_yaml
  // produces and loading loses nothing of it.
  EXPECT_EQ(read_file(dataset()), dump_yaml(written));
  const Value& meta = written["meta"];
  EXPECT_TRUE(std::regex_match(std::string(meta["inventory_instance_id"].as_string()), kUuid));
  EXPECT_EQ(meta["instance_origin_path"], Value(dataset().string()));
  // A fixed time can be expected only while the store's clock is pinned; with the real clock this
  // would differ on each run.
  EXPECT_EQ(meta["instance_last_seen_at"], Value("2025-03-14T09:30:15"));
  // Taking the three identity fields away has to leave exactly the caller's document, so the store
  // adds these and alters nothing else in an already canonical document.
  EXPECT_TRUE(without_identity(written).identical(doc));

  std::vector<Value> events = audit();
  // One write makes one event. Its backup_path and details are null because nothing was backed up
  // and the caller gave no details.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["action"], Value("write_yaml"));
  EXPECT_EQ(events[0]["source"], Value("lib.yaml_ops.write_yaml"));
  EXPECT_EQ(events[0]["backup_path"], Value());
  EXPECT_EQ(events[0]["inventory_instance_id"], meta["inventory_instance_id"]);
  EXPECT_EQ(events[0]["details"], Value());
  EXPECT_TRUE(backups().empty());

  // Nothing is left behind in the dataset directory.
  EXPECT_EQ(test::names_in(dataset_dir()), (std::vector<std::string>{"audit", "inventory.yaml"}));
}

TEST_F(FileStoreTest, LaterWritesBackUpTheOldFileAndKeepTheIdentity) {
  store.write_yaml(one_record_document("v1"), dataset());
  // The old bytes are kept because the backup must be a byte copy, not a document parsed and
  // dumped again.
  const std::string v1_bytes = read_file(dataset());
  const Value id = store.load_yaml_raw(dataset())["meta"]["inventory_instance_id"];

  Value meta_in = vmap({{"action", "edit_entry"}, {"source", "tests"}, {"details", vmap({{"op", "edit"}})}});
  WriteOptions options;
  options.audit_meta = meta_in;
  test::NoticeLog notices;
  options.notices = notices.sink();
  CapturedOutput output;
  std::optional<fs::path> backup = store.write_yaml(one_record_document("v2"), dataset(), options);
  output.stop();

  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(backup->parent_path(), backup_dir());
  // The backup holds v1, the state before this write. A backup taken after the replacement would
  // contain v2 and be of no use for going back.
  EXPECT_EQ(read_file(*backup), v1_bytes);
  ASSERT_EQ(notices.notices().size(), 1u);
  const Notice told = notices.notices()[0];
  EXPECT_EQ(told.code, notice_codes::BACKUP_CREATED);
  EXPECT_EQ(told.level, NoticeLevel::info);
  EXPECT_EQ(told.params, vmap({{"path", backup->string()}}));
  EXPECT_EQ(told.text, "backup created: " + backup->string());
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  // The v2 document carries no id of its own. It is the same as before because the store takes it
  // over from the file being replaced.
  EXPECT_EQ(store.load_yaml_raw(dataset())["meta"]["inventory_instance_id"], id);

  std::vector<Value> events = audit();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["action"], Value("edit_entry"));
  EXPECT_EQ(events[1]["source"], Value("tests"));
  EXPECT_EQ(events[1]["details"], vmap({{"op", "edit"}}));
  EXPECT_EQ(events[1]["backup_path"], Value());  // the write's backup goes to its caller
  // Numbering starts at 1 and goes on from the existing log: the first write has 1, this one 2.
  EXPECT_EQ(events[1]["audit_seq"], Value(2));

  // Within the throttle window the same backup stands for the next write too.
  EXPECT_EQ(store.write_yaml(one_record_document("v3"), dataset()), backup);
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(FileStoreTest, LegacyNamesAreReadButNeverWritten) {
  // A record with two legacy field names, plus a legacy option list in "meta". Writing has to
  // convert all three, since the text of the file is searched for the old names afterwards.
  Value doc = document(vlist({vmap({{"id", 1}, {"box", 1}, {"position", 2}, {"frozen_at", "2024-01-02"},
                                    {"parent_cell_line", "K562"}})}));
  doc["meta"].set("cell_line_options", vlist({"K562", "HeLa"}));
  store.write_yaml(doc, dataset());
  const std::string text = read_file(dataset());
  for (const char* legacy : {"frozen_at", "parent_cell_line", "cell_line_options", "cell_line_required"})
    EXPECT_EQ(text.find(legacy), std::string::npos) << legacy;
  Value written = store.load_yaml_raw(dataset());
  EXPECT_EQ(written["inventory"].at(0)["stored_at"], Value("2024-01-02"));
  EXPECT_EQ(written["inventory"].at(0)["cell_line"], Value("K562"));
  // The old option list turns into an ordinary custom field with the key "cell_line" at the front,
  // so its meaning is moved and not dropped.
  EXPECT_EQ(written["meta"]["custom_fields"].at(0)["key"], Value("cell_line"));
}

TEST_F(FileStoreTest, RefusedWritesTouchNothing) {
  store.write_yaml(one_record_document("kept"), dataset());
  // Loaded before the replacement below, so `loaded.base` belongs to a version that is gone by the
  // time the cases run.
  const LoadedDocument loaded = store.load_yaml_with_base(dataset());
  // Only a YAML comment is added. The document means the same, but the file is another version, so
  // a base taken earlier is stale.
  write_file(dataset_dir() / "replacement.tmp", read_file(dataset()) + "# changed by another writer\n");
  fs::rename(dataset_dir() / "replacement.tmp", dataset());

  Value conflict = one_record_document();
  conflict["inventory"].as_list()[0].set("frozen_at", "2023-05-05");
  Value not_a_list = one_record_document();
  not_a_list.set("inventory", vmap({{"id", 1}}));
  // Two different ids in box 1, position 1. Each record is fine alone; the error lies in the pair.
  Value shared_slot = document(vlist({record(1, 1, 1), record(2, 1, 1)}));
  Value no_stored_at = one_record_document();
  no_stored_at["inventory"].as_list()[0].erase("stored_at");
  fs::path outside = root.path() / "elsewhere" / "cells" / "inventory.yaml";
  // The outside file exists and is valid YAML, so its refusal can come only from where it lies.
  write_file(outside, "meta: {}\n");

  struct Case {
    const char* name;
    Value doc;
    fs::path path;
    std::string scope;
    bool stale_base;
    std::string code;
    std::string message;  // exact, or the beginning when it ends with "..."
  } cases[] = {
      {"outside the inventories root", one_record_document(), outside, "full", false, "inventory_path_error",
       "Inventory path must be <inventories>/<dataset>/inventory.yaml under " +
           (root.path() / "inventories").string() + "."},
      {"not named inventory.yaml", one_record_document(), dataset_dir() / "other.yaml", "full", false,
       "inventory_path_error", "Inventory path must be ..."},
      {"alias conflict", conflict, dataset(), "full", false, "structural_alias_conflict",
       "Integrity validation failed\n- Record #1 (id=1): conflicting structural aliases 'stored_at' and legacy "
       "'frozen_at'"},
      {"inventory not a list", not_a_list, dataset(), "full", false, "invalid_inventory",
       "YAML inventory must be a list."},
      {"root not a mapping", vlist({1}), dataset(), "full", false, "invalid_data", "YAML root must be a mapping."},
      {"validation errors", shared_slot, dataset(), "full", false, "validation_failed",
       "Integrity validation failed\n- ..."},
      {"record errors under the full scope", no_stored_at, dataset(), "full", false, "validation_failed",
       "Integrity validation failed\n- ..."},
      {"bad scope", one_record_document(), dataset(), "everything", false, "invalid_validation_scope",
       "invalid validation_scope='everything'; expected one of ['full', 'meta_only']"},
      {"stale base", one_record_document("lost update"), dataset(), "full", true, "write_conflict",
       "Dataset file changed on disk since it was loaded: " + dataset().string() + ". Reload and try again."},
  };
  const auto before = test::tree(root.path());
  // Held all along: a refusal that waited for the lock would print the time-out warning.
  set_write_lock_timeout_for_testing(1000ms);
  // The test holds the lock itself, so each case, the stale base included, has to be decided
  // before the writer asks for the lock.
  DatasetWriteLock held(dataset());
  ASSERT_TRUE(held.held());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteOptions options;
    options.validation_scope = c.scope;
    // Only the stale case names a base. The other cases leave it out, because the file was
    // replaced and a conflict would hide the reason they are there to show.
    if (c.stale_base) options.expected_base = loaded.base;
    CapturedOutput output;
    try {
      store.write_yaml(c.doc, c.path, options);
      ADD_FAILURE() << "written";
    } catch (const WriteRefusedError& e) {
      EXPECT_EQ(e.code(), c.code);
      std::string msg = e.what();
      if (c.message.size() > 3 && c.message.substr(c.message.size() - 3) == "...")
        EXPECT_EQ(msg.substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3)) << msg;
      else
        EXPECT_EQ(msg, c.message);
    }
    output.stop();
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    // Compared after each case against the same starting state, so the case that left something
    // behind is the one named in the trace.
    EXPECT_EQ(test::tree(root.path()), before);
  }
}

TEST_F(FileStoreTest, ValidationErrorsAreListedWithTheirDetails) {
  // The second record repeats id 1 and sits in box 9. At least two errors are expected, hence
  // three lines with the heading.
  Value doc = document(vlist({record(1, 1, 1), record(1, 9, 2)}));
  try {
    store.write_yaml(doc, dataset());
    FAIL() << "written";
  } catch (const WriteRefusedError& e) {
    std::vector<std::string> lines = test::split_lines(e.what());
    ASSERT_GE(lines.size(), 3u) << e.what();
    EXPECT_EQ(lines[0], "Integrity validation failed");
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, 2), "- ");
    // The structured details and the printed message list the same number of errors; the one line
    // more is the heading.
    EXPECT_EQ(e.details()["errors"].size(), lines.size() - 1);
    EXPECT_TRUE(e.details()["errors_detail"].at(0).contains("message"));
  }
  // The dataset never existed, and a refused first write must not leave even an empty one.
  EXPECT_FALSE(fs::exists(dataset()));
}

TEST_F(FileStoreTest, MetaOnlyScopeSkipsRecordRulesButNotTheLayout) {
  Value old_records = one_record_document();
  // A record without "stored_at" is refused with "validation_failed" under the full scope. Under
  // "meta_only" it passes, so metadata can be edited in a dataset whose old records are
  // incomplete.
  old_records["inventory"].as_list()[0].erase("stored_at");
  WriteOptions meta_only;
  meta_only.validation_scope = "meta_only";
  EXPECT_NO_THROW(store.write_yaml(old_records, dataset(), meta_only));

  Value bad_layout = old_records;
  // Zero rows leave no positions at all. The layout belongs to "meta", so the narrower scope still
  // checks it.
  bad_layout["meta"]["box_layout"].set("rows", 0);
  EXPECT_EQ(code_of([&] { store.write_yaml(bad_layout, dataset(), meta_only); }), "validation_failed");
}

TEST_F(FileStoreTest, WarningsDoNotRefuse) {
  Value doc = one_record_document();
  doc["meta"].set("custom_fields", vlist({vmap({{"key", "medium"}, {"options", vlist({"X", "Y"})}})}));
  doc["inventory"].as_list()[0].set("medium", "Z");  // not among the options: a warning
  EXPECT_NO_THROW(store.write_yaml(doc, dataset()));
  // The value outside the options is stored as given; it is neither removed nor replaced.
  EXPECT_EQ(store.load_yaml_raw(dataset())["inventory"].at(0)["medium"], Value("Z"));
}

TEST_F(FileStoreTest, CallerBackupAndAutoBackupOff) {
  store.write_yaml(one_record_document("v1"), dataset());
  WriteOptions given;
  // The ".." is there to show that the path is normalised before it is returned:
  // "backups/../backups/request.bak" comes back as "backups/request.bak".
  given.backup_path = dataset_dir() / "backups" / ".." / "backups" / "request.bak";
  EXPECT_EQ(store.write_yaml(one_record_document("v2"), dataset(), given), backup_dir() / "request.bak");
  given.backup_path = fs::path("  ");  // blank: as if none was given
  // With a blank path and automatic backups off, the write has no backup to name and returns
  // nullopt, yet it still replaces the file.
  given.auto_backup = false;
  EXPECT_EQ(store.write_yaml(one_record_document("v3"), dataset(), given), std::nullopt);
  EXPECT_TRUE(backups().empty());
  // Three writes, three events: leaving out the backup does not leave out the audit.
  EXPECT_EQ(audit().size(), 3u);
}

TEST_F(FileStoreTest, ABackupFailureIsReportedAndTheWriteGoesOn) {
  store.write_yaml(one_record_document("v1"), dataset());
  // A plain file takes the place of the backup directory, so creating a backup must fail while the
  // dataset directory itself remains writable.
  write_file(backup_dir(), "a file where the backup directory should be");
  CapturedOutput output;
  EXPECT_EQ(store.write_yaml(one_record_document("v2"), dataset()), std::nullopt);
  output.stop();
  // rfind with position 0 tests whether the text begins with the warning. The rest is the system's
  // reason, which is not fixed here.
  EXPECT_EQ(output.err.rfind("warning: failed to create backup: ", 0), 0u) << output.err;
  EXPECT_EQ(std::count(output.err.begin(), output.err.end(), '\n'), 1);
  EXPECT_EQ(without_identity(store.load_yaml_raw(dataset())), one_record_document("v2"));
  EXPECT_EQ(audit().size(), 2u);
}

TEST_F(FileStoreTest, AnAuditFailureIsReportedAndTheWriteStands) {
  fs::create_directories(dataset_dir());
  // The same trick as for backups, applied to the audit directory. The dataset can be replaced,
  // but its event cannot be recorded, and the replacement is not undone for that.
  write_file(dataset_dir() / "audit", "a file where the audit directory should be");
  CapturedOutput output;
  EXPECT_NO_THROW(store.write_yaml(one_record_document(), dataset()));
  output.stop();
  EXPECT_EQ(output.err.rfind("warning: failed to append audit log: ", 0), 0u) << output.err;
  EXPECT_EQ(without_identity(store.load_yaml_raw(dataset())), one_record_document());
}

// What a caller's sink hears of a safety step that failed: its own code, the
// reason, and the line the command line prints; standard error stays quiet.
TEST_F(FileStoreTest, FailedSafetyStepsAreToldToTheSinkWithTheirReason) {
  // Each case breaks one step in a different way. `prepare` receives the dataset's name, so the
  // cases work in separate directories and the damage of one does not reach the next.
  struct Case {
    const char* name;
    std::function<void(const std::string& dataset_name)> prepare;
    std::string_view code;
    std::string lead;
  } cases[] = {
      {"backup",
       [&](const std::string& n) {
         store.write_yaml(one_record_document("v1"), dataset(n));
         write_file(backup_dir(n), "a file where the backup directory should be");
       },
       notice_codes::BACKUP_FAILED, "warning: failed to create backup: "},
      {"audit",
       [&](const std::string& n) {
         fs::create_directories(dataset_dir(n));
         write_file(dataset_dir(n) / "audit", "a file where the audit directory should be");
       },
       notice_codes::AUDIT_APPEND_FAILED, "warning: failed to append audit log: "},
      {"before load", [&](const std::string& n) { put(dataset(n), "meta: [broken\n"); },
       notice_codes::BEFORE_LOAD_FAILED, "warning: failed to load existing YAML before write: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable is a reference into the array, so the pointer difference is the index: the
    // names are "step-0", "step-1" and "step-2".
    const std::string name = std::string("step-") + std::to_string(&c - cases);
    c.prepare(name);
    test::NoticeLog notices;
    WriteOptions options;
    options.notices = notices.sink();
    CapturedOutput output;
    EXPECT_NO_THROW(store.write_yaml(one_record_document("v2"), dataset(name), options));
    output.stop();
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    // The sink may hear other things as well. In the "before load" case the broken old file is
    // also backed up, which gives its own notice, so the expected code is picked out first.
    std::vector<Notice> matching;
    for (const Notice& n : notices.notices())
      if (n.code == c.code) matching.push_back(n);
    ASSERT_EQ(matching.size(), 1u) << testing::PrintToString(notices.codes());
    EXPECT_EQ(matching[0].level, NoticeLevel::warning);
    const Value& reason = matching[0].params.get("reason");
    ASSERT_TRUE(reason.is_string());
    EXPECT_FALSE(reason.as_string().empty());
    // The text is the fixed lead followed by the same reason that is passed in the parameters, so
    // a caller can show either without the two disagreeing.
    EXPECT_EQ(matching[0].text, c.lead + std::string(reason.as_string()));
    EXPECT_EQ(without_identity(store.load_yaml_raw(dataset(name))), one_record_document("v2"));
  }
}

TEST_F(FileStoreTest, AnUnreadableOldFileIsBackedUpAndReplaced) {
  put(dataset(), "meta: [broken\n");
  CapturedOutput output;
  std::optional<fs::path> backup = store.write_yaml(one_record_document(), dataset());
  output.stop();
  EXPECT_EQ(output.err.rfind("warning: failed to load existing YAML before write: ", 0), 0u) << output.err;
  ASSERT_TRUE(backup);
  // The backup copies bytes and does not need to understand them. The broken text is therefore
  // preserved even though it cannot be parsed and is about to be replaced.
  EXPECT_EQ(read_file(*backup), "meta: [broken\n");
  EXPECT_EQ(without_identity(store.load_yaml_raw(dataset())), one_record_document());
  EXPECT_EQ(audit().size(), 1u);
}

TEST_F(FileStoreTest, BeforeDataIsUsedInsteadOfLoading) {
  put(dataset(), "meta: [broken\n");
  Value before = one_record_document();
  // The id is padded with blanks to show that it is trimmed before it goes into the file and the
  // audit event.
  before["meta"].set("inventory_instance_id", "  id-from-caller  ");
  WriteOptions options;
  // A pointer is passed, not a copy, so `before` has to live until write_yaml returns.
  options.before_data = &before;
  test::NoticeLog notices;
  options.notices = notices.sink();
  CapturedOutput output;
  store.write_yaml(one_record_document("new"), dataset(), options);
  output.stop();
  // The backup notice is the sole one. A load of the broken file would have added the "before
  // load" failure, as the cases above show.
  EXPECT_EQ(notices.codes(), std::vector<std::string>{std::string(notice_codes::BACKUP_CREATED)});
  EXPECT_EQ(output.err, "");  // the broken file was never loaded
  EXPECT_EQ(store.load_yaml_raw(dataset())["meta"]["inventory_instance_id"], Value("id-from-caller"));
  EXPECT_EQ(audit().back()["inventory_instance_id"], Value("id-from-caller"));
}

TEST_F(FileStoreTest, ADocumentThatCannotBeWrittenLeavesTheOldFile) {
  store.write_yaml(one_record_document("v1"), dataset());
  const std::string old_bytes = read_file(dataset());
  // The bytes 0xff and 0xfe do not occur in UTF-8. The document is a well-formed structure and
  // passes validation, so the failure comes later, when the text is produced.
  Value bad = one_record_document(Value(std::string_view("\xff\xfe not text")));
  try {
    store.write_yaml(bad, dataset());
    FAIL() << "written";
  } catch (const TundrelError& e) {
    EXPECT_EQ(e.code(), "yaml_write_error");
  }
  EXPECT_EQ(read_file(dataset()), old_bytes);
  // The one event belongs to v1: a write that did not happen is not recorded, even though its
  // backup was already taken.
  EXPECT_EQ(audit().size(), 1u);
  for (const auto& name : test::names_in(dataset_dir())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  EXPECT_EQ(backups().size(), 1u);  // the backup taken before the replacement stays
  // The lock was released on the way out.
  DatasetWriteLock again(dataset());
  EXPECT_TRUE(again.held());
}

// A full disk, in a child process whose file size limit the new document exceeds.
TEST_F(FileStoreTest, AFullDiskLeavesTheOldFileAndNoTemporaryFile) {
  store.write_yaml(one_record_document("small"), dataset());
  const std::string old_bytes = read_file(dataset());
  Value big = document();
  // Fills positions in order, 81 to a box, so no two records share a slot. Record 81 goes to box
  // 1, position 81; record 82 to box 2, position 1; record 300 to box 4, position 57.
  for (int i = 1; i <= 300; ++i) big["inventory"].push_back(record(i, 1 + (i - 1) / 81, 1 + (i - 1) % 81, "padding"));

  // The size limit applies to a whole process and, lowered this way, could not be raised again
  // without privileges. A child takes it and leaves the test process unlimited.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal kills the process when the limit is passed. Ignored, the write call
    // returns an error instead, much as it does on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    // 4096 bytes is far below what 300 records need, so the new file breaks off part of the way
    // through.
    limit.rlim_cur = limit.rlim_max = 4096;
    quiet_output_for_the_limit();
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The exit code carries the result to the parent: 0 for the expected IoError, 1 when the write
    // succeeded after all, 2 for some other exception.
    int code = 0;
    try {
      store.write_yaml(big, dataset());
      code = 1;
    } catch (const IoError&) {
      code = 0;
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked before the exit code, which has no meaning if the child was killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dataset()), old_bytes);
  for (const auto& name : test::names_in(dataset_dir())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  EXPECT_EQ(audit().size(), 1u);
}

// A writer killed half-way through the new file: the dataset is the old one,
// whole; what is left is a temporary file that no reader takes for the dataset.
TEST_F(FileStoreTest, ACrashWhileWritingLeavesTheOldFileWhole) {
  store.write_yaml(one_record_document("small"), dataset());
  const std::string old_bytes = read_file(dataset());
  Value big = document();
  for (int i = 1; i <= 300; ++i) big["inventory"].push_back(record(i, 1 + (i - 1) / 81, 1 + (i - 1) % 81, "padding"));

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set explicitly because a child inherits its parent's signal handling, and an ignored signal
    // would turn the crash into an ordinary error.
    std::signal(SIGXFSZ, SIG_DFL);  // exceeding the limit kills the writer
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 4096;
    quiet_output_for_the_limit();
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Reached to the end only if the limit did not kill the process. The child then exits normally
    // with 0, and the parent's WIFSIGNALED check reports it.
    try {
      store.write_yaml(big, dataset());
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_file(dataset()), old_bytes);
  EXPECT_EQ(without_identity(store.load_yaml_raw(dataset())), one_record_document("small"));
  // What remains after taking away the three expected names must be the one temporary file. A
  // killed process cannot tidy up, so this leftover is accepted here, unlike after a failed write.
  std::vector<std::string> leftovers;
  for (const auto& name : test::names_in(dataset_dir()))
    if (name != "inventory.yaml" && name != "audit" && name != "backups") leftovers.push_back(name);
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_TRUE(std::regex_match(leftovers[0], std::regex(R"(inventory\.yaml\..+\.tmp)"))) << leftovers[0];
  // The lock died with its holder.
  DatasetWriteLock lock(dataset());
  EXPECT_TRUE(lock.held());
}

TEST_F(FileStoreTest, CapacityAndSizeWarningsAreToldAndAudited) {
  // One 2x2 box with three of its four positions taken.
  Value doc = document(vlist({record(1, 1, 1), record(2, 1, 2), record(3, 1, 3)}), test::layout(2, 2, vlist({1})));
  test::NoticeLog notices;
  WriteOptions options;
  options.notices = notices.sink();
  CapturedOutput output;
  store.write_yaml(doc, dataset(), options);
  output.stop();
  const std::vector<std::string> expected = {"容量预警: 全罐仅剩 1 个空位 (阈值 20)",
                                             "容量预警: 盒子 1 仅剩 1 个空位 (阈值 5)"};
  // One position of four is free, below both thresholds, 20 for the whole and 5 for a box. Both
  // warnings are therefore given, the total first.
  EXPECT_EQ(notices.texts(), (std::vector<std::string>{"[WARN] " + expected[0], "[WARN] " + expected[1]}));
  EXPECT_EQ(notices.codes(), (std::vector<std::string>{std::string(notice_codes::CAPACITY_TOTAL_LOW),
                                                       std::string(notice_codes::CAPACITY_BOX_LOW)}));
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  // The audit keeps the bare texts; the "[WARN] " in front belongs to the notices.
  Value warnings = audit().back()["warnings"];
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings.at(0), Value(expected[0]));
  EXPECT_EQ(warnings.at(1), Value(expected[1]));
}

// ---------------------------------------------------------------------------
// Identity

TEST_F(FileStoreTest, ACopyOfAnExistingDatasetGetsItsOwnIdentity) {
  store.write_yaml(one_record_document(), dataset("original"));
  const Value original_id = store.load_yaml_raw(dataset("original"))["meta"]["inventory_instance_id"];
  fs::create_directories(dataset_dir("copy"));
  // A plain file copy carries the original's id and origin path along. Since the file at that
  // origin still exists, the two datasets would otherwise go on sharing one identity.
  fs::copy_file(dataset("original"), dataset("copy"));

  WriteOptions options;
  // The caller's own details have to survive. The guard adds its five fields beside "op" instead
  // of replacing the mapping.
  options.audit_meta = vmap({{"details", vmap({{"op", "edit"}})}});
  store.write_yaml(store.load_yaml(dataset("copy")), dataset("copy"), options);

  const Value copy = store.load_yaml_raw(dataset("copy"));
  const Value& meta = copy["meta"];
  EXPECT_NE(meta["inventory_instance_id"], original_id);
  EXPECT_TRUE(std::regex_match(std::string(meta["inventory_instance_id"].as_string()), kUuid));
  EXPECT_EQ(meta["instance_origin_path"], Value(dataset("copy").string()));
  // Telling the copies apart changes the copy alone; the original keeps its id and is not
  // rewritten.
  EXPECT_EQ(store.load_yaml_raw(dataset("original"))["meta"]["inventory_instance_id"], original_id);

  const Value details = audit("copy").back()["details"];
  EXPECT_EQ(details, vmap({{"op", "edit"},
                           {"instance_guard_decision", "forked_copy"},
                           {"instance_guard_old_id", original_id},
                           {"instance_guard_new_id", meta["inventory_instance_id"]},
                           {"instance_guard_origin_path_before", dataset("original").string()},
                           {"instance_guard_origin_path_after", dataset("copy").string()}}));
  // The next write of the copy is an ordinary one.
  store.write_yaml(store.load_yaml(dataset("copy")), dataset("copy"));
  // The first write stored the copy's own path as its origin, so the guard now finds nothing to
  // report and leaves the details null.
  EXPECT_EQ(audit("copy").back()["details"], Value());
}

TEST_F(FileStoreTest, AMovedDatasetKeepsItsIdentity) {
  store.write_yaml(one_record_document(), dataset("old-name"));
  const Value id = store.load_yaml_raw(dataset("old-name"))["meta"]["inventory_instance_id"];
  // The whole directory moves, so nothing remains at the recorded origin. That absence is what
  // distinguishes a move from a copy.
  fs::rename(dataset_dir("old-name"), dataset_dir("new-name"));

  store.write_yaml(store.load_yaml(dataset("new-name")), dataset("new-name"));
  const Value moved = store.load_yaml_raw(dataset("new-name"));
  const Value& meta = moved["meta"];
  EXPECT_EQ(meta["inventory_instance_id"], id);
  EXPECT_EQ(meta["instance_origin_path"], Value(dataset("new-name").string()));
  const Value details = audit("new-name").back()["details"];
  EXPECT_EQ(details["instance_guard_decision"], Value("adopted_rename"));
  EXPECT_EQ(details["instance_guard_old_id"], id);
  // Old and new id are both recorded and equal: a move changes the origin path and leaves the
  // identity alone.
  EXPECT_EQ(details["instance_guard_new_id"], id);
  EXPECT_EQ(details["instance_guard_origin_path_before"], Value(dataset("old-name").string()));
}

TEST_F(FileStoreTest, IdentityGuardDecisions) {
  write_file(dataset("exists"), "meta: {}\n");
  fs::create_directories(root.path() / "real");
  // Makes "real/link" a second way into the inventories directory, so one file can be reached
  // under two different paths.
  fs::create_directory_symlink(root.path() / "inventories", root.path() / "real" / "link");
  fs::path via_link = root.path() / "real" / "link" / "exists" / "inventory.yaml";
  struct Case {
    const char* name;
    Value meta;
    std::string decision;
    // Whether "abc" survives. It is separate from the decision because "stable" covers both a kept
    // id and a fresh one for a document that had none.
    bool keeps_id;
  } cases[] = {
      {"no id", Value::make_map(), "stable", false},
      {"blank id", vmap({{"inventory_instance_id", "   "}}), "stable", false},
      {"id without origin", vmap({{"inventory_instance_id", "abc"}}), "stable", true},
      {"origin is this path", vmap({{"inventory_instance_id", " abc "}, {"instance_origin_path", dataset("here").string()}}),
       "stable", true},
      {"origin differs in spelling only",
       vmap({{"inventory_instance_id", "abc"},
             {"instance_origin_path", (dataset_dir("here") / ".." / "here" / "inventory.yaml").string()}}),
       "stable", true},
      {"origin exists", vmap({{"inventory_instance_id", "abc"}, {"instance_origin_path", dataset("exists").string()}}),
       "forked_copy", false},
      {"origin gone", vmap({{"inventory_instance_id", "abc"}, {"instance_origin_path", dataset("gone").string()}}),
       "adopted_rename", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard edits the mapping it is given, so it gets a copy and the table stays constant.
    Value meta = c.meta;
    InstanceGuardResult r = apply_instance_identity_guard(meta, dataset("here"));
    EXPECT_EQ(r.decision, c.decision);
    EXPECT_EQ(r.new_instance_id, std::string(meta["inventory_instance_id"].as_string()));
    if (c.keeps_id) {
      EXPECT_EQ(r.new_instance_id, "abc");
      // Holds for the padded " abc " as well, so the result reports the trimmed id as the old one.
      EXPECT_EQ(r.old_instance_id, "abc");
    } else {
      EXPECT_TRUE(std::regex_match(r.new_instance_id, kUuid));
    }
    // Whatever the decision, the path and time are brought up to date. The next write compares
    // against this origin.
    EXPECT_EQ(meta["instance_origin_path"], Value(dataset("here").string()));
    EXPECT_EQ(meta["instance_last_seen_at"], Value("2025-03-14T09:30:15"));
    EXPECT_EQ(r.origin_after, dataset("here").string());
  }

  // The same file reached through a link is no copy.
  Value meta = vmap({{"inventory_instance_id", "abc"}, {"instance_origin_path", via_link.string()}});
  // The recorded origin is a different string and does exist, which looks like a copy. Only
  // resolving the link shows that both paths are the same file; otherwise its id would be
  // replaced.
  InstanceGuardResult r = apply_instance_identity_guard(meta, dataset("exists"));
  EXPECT_EQ(r.decision, "stable");
  EXPECT_EQ(r.origin_before, dataset("exists").string());  // links resolved
}

// ---------------------------------------------------------------------------
// No lost update

TEST_F(FileStoreTest, AWriteFromAStaleDocumentIsRefused) {
  store.write_yaml(one_record_document("v1"), dataset());
  LoadedDocument mine = store.load_yaml_with_base(dataset());
  // Both loads see the same version, so both bases are equal and the first of the two writes makes
  // the other one stale.
  LoadedDocument theirs = store.load_yaml_with_base(dataset());

  WriteOptions their_options;
  their_options.expected_base = theirs.base;
  Value their_doc = theirs.owned;
  their_doc["inventory"].push_back(record(2, 1, 2, "theirs"));
  store.write_yaml(their_doc, dataset(), their_options);
  const std::string after_theirs = read_file(dataset());
  const auto backups_after_theirs = backups();

  WriteOptions my_options;
  my_options.expected_base = mine.base;
  Value my_doc = mine.owned;
  // Id 3 in position 3 does not collide with their id 2 in position 2. Validation has no
  // objection, so the refusal comes from the base alone.
  my_doc["inventory"].push_back(record(3, 1, 3, "mine"));
  EXPECT_EQ(code_of([&] { store.write_yaml(my_doc, dataset(), my_options); }), "write_conflict");
  EXPECT_EQ(read_file(dataset()), after_theirs);
  // The conflict is noticed before the backup step, so a refused write adds neither a backup nor
  // an audit event.
  EXPECT_EQ(backups(), backups_after_theirs);
  EXPECT_EQ(audit().size(), 2u);

  // Reloaded, the same change goes through.
  LoadedDocument fresh = store.load_yaml_with_base(dataset());
  my_options.expected_base = fresh.base;
  Value merged = fresh.owned;
  merged["inventory"].push_back(record(3, 1, 3, "mine"));
  EXPECT_NO_THROW(store.write_yaml(merged, dataset(), my_options));
  // The record from v1, theirs and mine: starting again from a fresh load keeps both changes.
  EXPECT_EQ(store.load_yaml(dataset())["inventory"].size(), 3u);
}

TEST_F(FileStoreTest, AnAbsentBaseMeansTheFileMustStillNotExist) {
  WriteOptions options;
  // The absent fingerprint is a real demand and differs from leaving the base out, which would
  // overwrite whatever is there.
  options.expected_base = FileFingerprint::absent();
  EXPECT_NO_THROW(store.write_yaml(one_record_document("created"), dataset(), options));
  EXPECT_EQ(code_of([&] { store.write_yaml(one_record_document("again"), dataset(), options); }), "write_conflict");
  EXPECT_EQ(without_identity(store.load_yaml_raw(dataset())), one_record_document("created"));
}

TEST_F(FileStoreTest, AReplacementWhileWaitingForTheLockIsCaughtUnderTheLock) {
  store.write_yaml(one_record_document("v1"), dataset());
  LoadedDocument mine = store.load_yaml_with_base(dataset());
  // Held through a pointer so the lock can be let go at a chosen moment, in the middle of the
  // test.
  auto holder = std::make_unique<DatasetWriteLock>(dataset());
  ASSERT_TRUE(holder->held());

  // The writer tells when it has passed its first check and waits for the lock.
  std::promise<void> waiting;
  std::future<void> writer_waits = waiting.get_future();
  // The hook may be called repeatedly while the writer waits, and setting a promise a second time
  // throws.
  std::once_flag told;
  set_write_lock_wait_hook_for_testing([&](const fs::path&) { std::call_once(told, [&] { waiting.set_value(); }); });
  std::string code;
  std::thread writer([&] {
    WriteOptions options;
    options.expected_base = mine.base;
    code = code_of([&] { store.write_yaml(one_record_document("mine"), dataset(), options); });
  });
  // An expectation, not an assertion: returning from the test here would destroy a thread that is
  // still joinable and end the whole program. The 60 seconds only bound a hang.
  EXPECT_EQ(writer_waits.wait_for(60s), std::future_status::ready) << "the writer never waited for the lock";
  // Replaces the file without the store and without the lock, after the writer's first check has
  // passed. Only a second check, made once the lock is held, can notice it.
  write_file(dataset_dir() / "other.tmp", dump_yaml(one_record_document("other writer")));
  fs::rename(dataset_dir() / "other.tmp", dataset());
  holder.reset();
  // `code` is written by the thread, so it is read after the join.
  writer.join();
  // The hook refers to local variables of this test and has to be removed before they go out of
  // scope.
  set_write_lock_wait_hook_for_testing({});
  EXPECT_EQ(code, "write_conflict");
  EXPECT_EQ(store.load_yaml(dataset()), runtime_view(one_record_document("other writer")));
}

// Two processes load the same version and write at the same moment: one wins,
// the other is refused, and the file holds the winner's document whole.
TEST_F(FileStoreTest, TwoProcessesWritingFromTheSameVersionCannotLoseAnUpdate) {
  store.write_yaml(one_record_document("v1"), dataset());
  // Each child says on `loaded` that it holds its copy; all start writing on `go`.
  int go[2], loaded_pipe[2];
  // Pipes work across fork, where a mutex or promise of this process would be copied and not
  // shared.
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(loaded_pipe), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(loaded_pipe[0]);
      // Exit codes: 0 written, 1 refused as a conflict, 2 another failure, 4 a pipe that broke.
      // The starting value 3 is replaced on each path that reaches the exit.
      int code = 3;
      try {
        LoadedDocument loaded = store.load_yaml_with_base(dataset());
        Value doc = loaded.owned;
        // Child 0 adds id 10 at box 2, position 1, and child 1 adds id 11 at position 2. The two
        // changes do not clash, so validation cannot be what stops the loser.
        doc["inventory"].push_back(record(10 + child, 2, 1 + child, "child " + std::to_string(child)));
        if (::write(loaded_pipe[1], "l", 1) != 1) ::_exit(4);
        char c;
        // Blocks until the parent has heard from both children. Without this wait one child could
        // finish before the other loads, and both writes would succeed.
        if (::read(go[0], &c, 1) != 1) ::_exit(4);
        WriteOptions options;
        options.expected_base = loaded.base;
        store.write_yaml(doc, dataset(), options);
        code = 0;
      } catch (const WriteRefusedError& e) {
        code = e.code() == "write_conflict" ? 1 : 2;
      } catch (...) {
        code = 2;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(loaded_pipe[1]);
  char both[2];
  std::size_t have = 0;
  // One read may return a single byte, so it is repeated until both have arrived. The parent
  // closed its own writing end above, so the loop gets an end of file if the children die.
  while (have < 2) {
    ssize_t n = ::read(loaded_pipe[0], both + have, 2 - have);
    if (n <= 0) break;  // a child died before it loaded
    have += static_cast<std::size_t>(n);
  }
  ::close(loaded_pipe[0]);
  EXPECT_EQ(have, 2u) << "a child did not load the dataset";
  // One byte for each child, as each reads exactly one.
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[1]);

  std::multiset<int> codes;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    codes.insert(WEXITSTATUS(status));
  }
  // Either child may win, so the codes are compared without regard to order: one success and one
  // conflict.
  EXPECT_EQ(codes, (std::multiset<int>{0, 1}));
  Value final_doc = store.load_yaml(dataset());
  // The v1 record and the winner's addition. The audit below likewise has the first write and the
  // winner's.
  ASSERT_EQ(final_doc["inventory"].size(), 2u);
  EXPECT_EQ(audit().size(), 2u);
}

TEST_F(FileStoreTest, ConcurrentWritersInOneProcessAreSerialised) {
  store.write_yaml(one_record_document("v0"), dataset());
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        try {
          // No base is given, so each write replaces whatever is there and none is refused. What
          // is tested is the lock, not the conflict check.
          store.write_yaml(one_record_document("thread " + std::to_string(t) + " write " + std::to_string(i)), dataset());
        } catch (...) {
          // An exception leaving a thread would end the whole program, so it is counted and
          // reported after the join.
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<Value> events = audit();
  // The first write plus 4 threads with 5 writes each gives 21 events. Fewer would mean that one
  // append overwrote another.
  ASSERT_EQ(events.size(), 1u + kThreads * 5);
  std::set<std::int64_t> seqs;
  for (const Value& e : events) seqs.insert(e["audit_seq"].as_int());
  // Two writers that read the same last number would both append the next one; distinct numbers
  // show that numbering happens under the lock.
  EXPECT_EQ(seqs.size(), events.size());
  // Copied into a string in the same statement, because the loaded document is a temporary that is
  // gone afterwards.
  const std::string note(store.load_yaml(dataset())["inventory"].at(0)["note"].as_string());
  // Which thread writes last is not fixed, so only the common beginning of the note is checked;
  // "v0" must be gone.
  EXPECT_EQ(note.rfind("thread ", 0), 0u);
  for (const auto& name : test::names_in(dataset_dir())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

}  // namespace
}  // namespace tundrel
