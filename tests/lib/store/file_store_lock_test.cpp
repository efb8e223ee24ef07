// The dataset write lock: where it lives, how it waits, and what it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "file_store_fixture.h"
#include "lib/store/file_store.h"
#include "lib/platform/digest.h"
#include "lib/io/yaml_io.h"
#include "support/notice_log.h"

namespace tundrel {
namespace {

using namespace std::chrono_literals;
using test::CapturedOutput;
using test::FileStoreTest;
using test::one_record_document;
using test::write_file;

// Runs store writes against a lock directory inside the test's own TMPDIR and checks three
// results: what reaches standard error, which note ends up in the dataset, and what is left in the
// lock directory. Contention comes either from a second lock object in the same process or from a
// forked child that takes flock on the same file and reports over a pipe once it has it. The
// timeout and the wait hook outlive a single lock object, so the base fixture's destructor resets
// both after each test.
class WriteLockTest : public FileStoreTest {
 protected:
  // Built by hand from the effective user id rather than taken from write_lock_dir(), so that the
  // two can be compared.
  fs::path lock_dir() const { return tmp / ("tundrel-locks-" + std::to_string(::geteuid())); }
  std::string note_on_disk() { return std::string(store.load_yaml_raw(dataset())["inventory"].at(0)["note"].as_string()); }
  // A write whose notices (the backup it takes) go to their own log, so that
  // standard error holds only what the lock says.
  void write_noting(const Value& doc) {
    WriteOptions options;
    options.notices = notices.sink();
    store.write_yaml(doc, dataset(), options);
  }
  test::NoticeLog notices;
};

// Restores the process's umask at the end of a scope.
struct ScopedUmask {
  // umask() returns the previous mask while setting the new one, so one call does both. The mask
  // belongs to the whole process, hence the restore.
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

// A child process that holds the lock on a file until killed.
class LockHolder {
 public:
  // Returns only once the child holds the lock or has failed: the read below blocks until the
  // child's byte arrives. If the child exits early, the pipe closes, read gives 0 and ok() is
  // false, so tests check ok() first.
  explicit LockHolder(const fs::path& lock_file, std::chrono::milliseconds hold = 60s) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    pid_ = pid;
    if (pid_ == 0) {
      ::close(ready[0]);
      // Opened after the fork on purpose: flock belongs to the open file description, and a
      // descriptor inherited from the parent would share its lock with the parent.
      int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      std::this_thread::sleep_for(hold);
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ok_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  // Killing the child closes its descriptor, which frees the lock; waitpid then reaps it so that
  // no zombie stays behind.
  ~LockHolder() {
    // Only ever the one child this object started: never a pid of 0 or -1.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ok() const { return ok_; }
  // Waits for the child to end by itself.
  void wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The pid is reaped and may be reused by the system, so the destructor must not signal it.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST_F(WriteLockTest, TheLockFileIsNamedAfterTheDigestOfTheNormalisedPath) {
  const fs::path expected = lock_dir() / ("tundrel-yaml-" + platform::sha1_hex(dataset().string()) + ".lock");
  EXPECT_EQ(write_lock_path(dataset()), expected);
  EXPECT_EQ(write_lock_dir(), lock_dir());
  fs::path spelled_otherwise = dataset_dir() / ".." / "cells" / "." / "inventory.yaml";
  EXPECT_EQ(write_lock_path(spelled_otherwise), expected);
  EXPECT_NE(write_lock_path(dataset("other")), expected);

  // Bytes that are not UTF-8 are left out of the digest.
  fs::path odd = root.path() / "inventories" / "caf\xff\xfe" / "inventory.yaml";
  // Both stray bytes vanish, leaving "caf", so directories that differ only in such bytes share
  // one lock file name.
  fs::path clean = root.path() / "inventories" / "caf" / "inventory.yaml";
  EXPECT_EQ(write_lock_path(odd).filename(), "tundrel-yaml-" + platform::sha1_hex(clean.string()) + ".lock");
}

TEST_F(WriteLockTest, TheDirectoryIsPrivateAndTheLockFileStays) {
  // Mask 0 strips nothing, so privacy has to come from the requested mode. Mask 0277 would turn a
  // plain mkdir with 0700 into 0500, so the directory's mode must not depend on the mask.
  for (mode_t mask : {mode_t(0), mode_t(0022), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    fs::remove_all(lock_dir());
    {
      ScopedUmask umask_scope(mask);
      store.write_yaml(one_record_document(), dataset());
    }
    EXPECT_EQ(test::mode_of(lock_dir()), 0700u);
    // Only the group and other bits are compared; the owner's bits are left open.
    EXPECT_EQ(test::mode_of(write_lock_path(dataset())) & 0077, 0u);
    EXPECT_TRUE(fs::is_regular_file(write_lock_path(dataset())));  // never deleted
  }
  // Nothing of the lock lands in the dataset directory.
  for (const auto& name : test::names_in(dataset_dir())) EXPECT_EQ(name.find("lock"), std::string::npos) << name;
}

TEST_F(WriteLockTest, TwoHoldersExcludeEachOtherInOneProcess) {
  // The first lock is never released while the second waits, so this is how long the test blocks.
  set_write_lock_timeout_for_testing(200ms);
  DatasetWriteLock first(dataset());
  ASSERT_TRUE(first.held());
  CapturedOutput output;
  {
    DatasetWriteLock second(dataset());
    EXPECT_FALSE(second.held());
  }
  output.stop();
  EXPECT_EQ(output.err, "warning: timed out waiting for inventory write lock: " + write_lock_path(dataset()).string() + "\n");
}

// The holder replaces the dataset with a marker just before it lets go: a write
// that honours the lock lands after the marker; one that ignores it is
// overwritten by the marker.
TEST_F(WriteLockTest, AWriteWaitsForALockThatIsReleasedInTime) {
  store.write_yaml(one_record_document("v1"), dataset());
  set_write_lock_timeout_for_testing(60000ms);
  // The child writes to ready once it has the lock; the parent writes to finish when the child may
  // let go.
  int ready[2], finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(finish[1]);
    int fd = ::open(write_lock_path(dataset()).c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    char c = 0;
    (void)!::read(finish[0], &c, 1);
    write_file(dataset_dir() / "marker.tmp", dump_yaml(one_record_document("the holder's marker")));
    if (::rename((dataset_dir() / "marker.tmp").c_str(), dataset().c_str()) != 0) ::_exit(1);
    ::_exit(0);  // the lock ends with the process
  }
  ::close(ready[1]);
  ::close(finish[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  // The exchange lets just one call write the byte, whether the hook or the fallback after the
  // write gets there first.
  std::atomic<bool> waited{false}, told{false};
  auto finish_holder = [&] {
    if (!told.exchange(true)) (void)!::write(finish[1], "f", 1);
  };
  // Letting the holder go from inside the hook ties the release to the start of the wait, so no
  // sleep has to guess the timing and the 60 second timeout is only a ceiling.
  set_write_lock_wait_hook_for_testing([&](const fs::path&) {
    waited = true;
    finish_holder();
  });
  CapturedOutput output;
  write_noting(one_record_document("v2"));
  output.stop();
  finish_holder();  // a write that did not wait lets the holder finish all the same
  ::close(finish[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The hook refers to this function's locals, so it is removed before a failing ASSERT below can
  // return.
  set_write_lock_wait_hook_for_testing({});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(waited.load()) << "the write did not wait for the lock";
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(note_on_disk(), "v2") << "the write landed before the holder let go of the lock";
}

TEST_F(WriteLockTest, ALockHeldPastTheTimeoutDelaysTheWriteButDoesNotLoseIt) {
  store.write_yaml(one_record_document("v1"), dataset());
  // Far shorter than the holder's 60 seconds, so the timeout must expire while the lock is still
  // held.
  set_write_lock_timeout_for_testing(1000ms);
  LockHolder holder(write_lock_path(dataset()));
  ASSERT_TRUE(holder.ok());
  CapturedOutput output;
  write_noting(one_record_document("v2"));
  output.stop();
  EXPECT_EQ(output.err, "warning: timed out waiting for inventory write lock: " + write_lock_path(dataset()).string() + "\n");
  EXPECT_EQ(note_on_disk(), "v2");
  EXPECT_EQ(audit().size(), 2u);
}

TEST_F(WriteLockTest, AnUnsafeLockPlaceIsRefusedAndTheWriteGoesOnWithoutIt) {
  const fs::path elsewhere = root.path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string reason;  // what the warning says after its prefix
  } cases[] = {
      {"directory open to others",
       [&] {
         fs::create_directories(lock_dir());
         ::chmod(lock_dir().c_str(), 0755);
       },
       "lock directory " + lock_dir().string() + " must have mode 0700 (has 0755)"},
      {"directory is a link",
       [&] {
         fs::create_directories(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         // The target is a real directory with mode 0700, so being a link is the one thing left to
         // refuse.
         fs::create_directory_symlink(elsewhere, lock_dir());
       },
       "lock directory " + lock_dir().string() + " is not a directory (or is a symbolic link)"},
      {"directory is a file", [&] { write_file(lock_dir(), "x"); },
       "lock directory " + lock_dir().string() + " is not a directory (or is a symbolic link)"},
      {"lock file is a link",
       [&] {
         fs::create_directories(lock_dir());
         ::chmod(lock_dir().c_str(), 0700);
         fs::create_directories(elsewhere);
         // The link dangles: an open that followed it with O_CREAT would create "planted", which
         // the loop checks for.
         fs::create_symlink(elsewhere / "planted", write_lock_path(dataset()));
       },
       write_lock_path(dataset()).string() + ": Too many levels of symbolic links"},
      {"lock file is a directory",
       [&] {
         fs::create_directories(write_lock_path(dataset()));
         ::chmod(lock_dir().c_str(), 0700);
       },
       write_lock_path(dataset()).string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not its target, so the target directory is cleared
    // separately.
    fs::remove_all(lock_dir());
    fs::remove_all(elsewhere);
    c.prepare();
    CapturedOutput output;
    write_noting(one_record_document(c.name));
    output.stop();
    EXPECT_EQ(output.err, "warning: cannot open inventory lock file: " + c.reason + "\n");
    // Each case writes its own name as the note, so a result left by the previous case cannot
    // pass.
    EXPECT_EQ(note_on_disk(), c.name);
    // Nothing was created through the planted link.
    EXPECT_FALSE(fs::exists(elsewhere / "planted"));
    if (fs::exists(elsewhere)) {
      EXPECT_TRUE(test::names_in(elsewhere).empty());
    }
  }
}

TEST_F(WriteLockTest, ADirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  fs::create_directories(lock_dir());
  ::chmod(lock_dir().c_str(), 0700);
  // The mode is already 0700, which leaves ownership as the only ground for refusal.
  ASSERT_EQ(::chown(lock_dir().c_str(), 65534, 65534), 0);
  CapturedOutput output;
  write_noting(one_record_document("written"));
  output.stop();
  EXPECT_EQ(output.err, "warning: cannot open inventory lock file: lock directory " + lock_dir().string() +
                            " is not owned by this user\n");
  EXPECT_EQ(note_on_disk(), "written");
  EXPECT_TRUE(test::names_in(lock_dir()).empty());
}

TEST_F(WriteLockTest, TheLockIsFreeAgainAfterAWriteAndAfterARefusal) {
  store.write_yaml(one_record_document(), dataset());
  {
    DatasetWriteLock after_write(dataset());
    EXPECT_TRUE(after_write.held());
  }
  // A lone lead byte of a two-byte UTF-8 sequence, so the text is incomplete.
  Value bad = one_record_document(Value(std::string_view("\xc3")));  // cannot be written
  EXPECT_THROW(store.write_yaml(bad, dataset()), TundrelError);
  // A lock leaked by the throwing write would leave this one not held.
  DatasetWriteLock after_failure(dataset());
  EXPECT_TRUE(after_failure.held());
}

}  // namespace
}  // namespace tundrel
