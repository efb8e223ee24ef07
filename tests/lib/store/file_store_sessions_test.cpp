// Each session's store stands alone: two stores never share a root or a
// cached document, and a read snapshot belongs to the thread that opened it.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "file_store_fixture.h"

namespace tundrel {
namespace {

using test::one_record_document;
using test::runtime_view;
using test::TempDir;

// The fixture's session plus a second one on a data root of its own, each
// holding a dataset "cells".
class TwoSessionsTest : public test::FileStoreTest {
 protected:
  TwoSessionsTest() {
    put(dataset(), one_record_document("on disk"));
    put(other_dataset(), one_record_document("other session"));
  }
  fs::path other_dataset() const { return other_root.path() / "inventories" / "cells" / "inventory.yaml"; }

  TempDir other_root;
  FileStore other{other_root.path()};
};

TEST_F(TwoSessionsTest, EachStoreChecksPathsAgainstItsOwnRoot) {
  EXPECT_EQ(store.inventories_root(), root.path() / "inventories");
  EXPECT_EQ(other.inventories_root(), other_root.path() / "inventories");
  EXPECT_TRUE(store.is_managed_path(dataset()));
  EXPECT_FALSE(other.is_managed_path(dataset()));

  const std::string before = test::read_file(dataset());
  try {
    other.write_yaml(one_record_document("from the other session"), dataset());
    ADD_FAILURE() << "a dataset of another root was written";
  } catch (const WriteRefusedError& e) {
    EXPECT_EQ(e.code(), "inventory_path_error");
  }
  EXPECT_EQ(test::read_file(dataset()), before);
  EXPECT_TRUE(audit().empty());

  TempDir moved;
  other.set_data_root(moved.path().string());
  EXPECT_EQ(store.data_root(), root.path()) << "changing one session's root leaves the other's";
}

TEST_F(TwoSessionsTest, PlanRunCacheEntriesServeOnlyTheirStore) {
  struct Case {
    const char* name;
    std::function<void(FileStore&, const fs::path&, ValuePtr)> set;
    const char* source;
  } cases[] = {
      {"preflight", [](FileStore& s, const fs::path& p, ValuePtr d) { s.set_preflight_cache_entry(p, std::move(d)); },
       "preflight_cache"},
      {"write-through",
       [](FileStore& s, const fs::path& p, ValuePtr d) { s.set_write_through_cache_entry(p, std::move(d)); },
       "write_through_cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path in both sessions' caches would be served from one shared map.
    c.set(store, other_dataset(), std::make_shared<const Value>(one_record_document("in memory")));
    EXPECT_EQ(store.load_yaml_with_base(other_dataset()).source, c.source);
    LoadedDocument seen = other.load_yaml_with_base(other_dataset());
    EXPECT_EQ(seen.source, "disk");
    EXPECT_EQ(seen.document(), runtime_view(one_record_document("other session")));
    store.remove_preflight_cache_entry(other_dataset());
    store.clear_write_through_cache();
  }
}

TEST_F(TwoSessionsTest, ReadSnapshotsOfTheSameNameInTwoStoresAreApart) {
  {
    ReadSnapshotScope mine(store, "refresh");
    EXPECT_EQ(other.current_read_snapshot_id(), "") << "a scope of one store makes nothing current in another";
    store.load_yaml(dataset(), READONLY);
    ReadSnapshotScope theirs(other, "refresh");
    other.load_yaml(other_dataset(), READONLY);
    other.load_yaml(dataset(), READONLY);  // a loose file for this session: read, and kept in its snapshot
    EXPECT_EQ(store.current_read_snapshot_id(), "refresh");
  }
  EXPECT_EQ(store.clear_read_snapshot("refresh"), 1u);
  EXPECT_EQ(other.clear_read_snapshot("refresh"), 2u);
}

// Two threads of one store, each inside a snapshot of its own at the same
// time: neither is served the other's document, and one ending its scope
// leaves the other's current.
class SnapshotThreadsTest : public test::FileStoreTest {};

TEST_F(SnapshotThreadsTest, TwoThreadsKeepTheirOwnSnapshotsAtTheSameTime) {
  put(dataset(), one_record_document("v1"));
  ReadSnapshotScope mine(store, "main-thread");
  ASSERT_EQ(store.load_yaml(dataset()), runtime_view(one_record_document("v1")));
  put(dataset(), one_record_document("v2"));  // another program changes the file

  std::promise<void> worker_loaded, main_checked, worker_done;
  std::string worker_id, worker_id_after;
  Value worker_doc;
  std::thread worker([&] {
    {
      ReadSnapshotScope theirs(store, "worker");
      worker_id = store.current_read_snapshot_id();
      worker_doc = store.load_yaml(dataset());
      worker_loaded.set_value();
      main_checked.get_future().wait();
    }
    worker_id_after = store.current_read_snapshot_id();
    worker_done.set_value();
  });

  worker_loaded.get_future().wait();
  EXPECT_EQ(worker_id, "worker");
  EXPECT_EQ(worker_doc, runtime_view(one_record_document("v2"))) << "the worker's own snapshot read the disk";
  EXPECT_EQ(store.current_read_snapshot_id(), "main-thread");
  EXPECT_EQ(store.load_yaml(dataset()), runtime_view(one_record_document("v1")));
  main_checked.set_value();

  worker_done.get_future().wait();
  worker.join();
  EXPECT_EQ(worker_id_after, "");
  EXPECT_EQ(store.current_read_snapshot_id(), "main-thread") << "the worker's scope ending is not this thread's";
  EXPECT_EQ(store.load_yaml(dataset()), runtime_view(one_record_document("v1")));
  EXPECT_EQ(store.clear_read_snapshot("worker"), 1u);
  EXPECT_EQ(store.clear_read_snapshot("main-thread"), 1u);
}

}  // namespace
}  // namespace tundrel
