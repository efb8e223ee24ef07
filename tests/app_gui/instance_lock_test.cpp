/*
 * Tests the single-instance lock between objects of one process and against a forked child that
 * really holds it. The child reports over a pipe once it has tried the lock, so the parent's
 * checks start from a settled state. After that the child is either told to release or killed,
 * which separates an orderly release from the lock of a dead process.
 */
#include "app_gui/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "lib/paths/app_storage.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// A child process that takes the lock and holds it until told to go (or is killed).
class LockHolder {
 public:
  explicit LockHolder(const fs::path& path) {
    // ready carries the child's result to the parent; go carries the order to finish back to the
    // child.
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      // Built after the fork, so both the hold and the process id in the file belong to the child.
      SingleInstanceLock lock(path);
      char ok = lock.acquire() ? '1' : '0';
      // _exit skips the exit handlers and the buffered output that the child copied from the test
      // process.
      if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
      char c;
      // Blocks until the parent writes a byte. An end of file, when the parent is gone, returns 0
      // and also leads to the release.
      if (::read(go[0], &c, 1) < 0) ::_exit(2);
      lock.release();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char ok = '0';
    // Waits for the child's attempt. If the child dies first, the read returns 0 and counts as not
    // acquired.
    if (::read(ready[0], &ok, 1) != 1) ok = '0';
    ::close(ready[0]);
    acquired_ = ok == '1';
  }
  ~LockHolder() {
    if (pid_ > 0) finish();
  }
  bool acquired() const { return acquired_; }
  pid_t pid() const { return pid_; }
  void finish() {
    // If the order cannot be delivered the child is killed, so that the waitpid below cannot hang.
    if (::write(go_, "x", 1) != 1) ::kill(pid_, SIGKILL);
    ::close(go_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(go_);
    // Marks the child as reaped, so the destructor does not signal or wait for it again.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool acquired_ = false;
};

TEST(InstanceLockTest, DefaultPathIsInTheConfigRoot) {
  TempDir root;
  ScopedEnv env("TUNDREL_CONFIG_ROOT", root.path().c_str());
  EXPECT_EQ(default_lock_path(), root.path() / "Tundrel" / "instance.lock");
  SingleInstanceLock lock;
  EXPECT_EQ(lock.lock_path(), root.path() / "Tundrel" / "instance.lock");
  ASSERT_TRUE(lock.acquire()) << "the config root is created when missing";
  EXPECT_EQ(read_file(lock.lock_path()), std::to_string(::getpid())) << "the id, without a line end";
}

TEST(InstanceLockTest, TwoLocksOfOneProcessExcludeEachOther) {
  TempDir dir;
  SingleInstanceLock first(dir / "instance.lock");
  // The same file spelled differently: the exclusion must not depend on the text of the path.
  SingleInstanceLock second(dir.path() / "." / "instance.lock");
  EXPECT_FALSE(first.acquired());
  ASSERT_TRUE(first.acquire());
  EXPECT_TRUE(first.acquire()) << "acquiring again while holding it";
  EXPECT_TRUE(first.acquired());
  EXPECT_FALSE(second.acquire());
  EXPECT_FALSE(second.acquired());
  first.release();
  first.release();  // twice is harmless
  EXPECT_FALSE(first.acquired());
  EXPECT_TRUE(second.acquire());
  EXPECT_FALSE(first.acquire());
}

TEST(InstanceLockTest, AScopeReleasesOnExit) {
  TempDir dir;
  SingleInstanceLock lock(dir / "instance.lock");
  {
    SingleInstanceScope scope(lock);
    EXPECT_TRUE(scope.held());
    SingleInstanceLock other(dir / "instance.lock");
    EXPECT_FALSE(other.acquire());
  }
  EXPECT_FALSE(lock.acquired());
  // A new object shows that the file itself is free, not just that the first lock's flag was
  // cleared.
  SingleInstanceLock other(dir / "instance.lock");
  EXPECT_TRUE(other.acquire());
}

TEST(InstanceLockTest, AnotherProcessHoldingTheLockRefusesIt) {
  TempDir dir;
  const fs::path path = dir / "instance.lock";
  LockHolder holder(path);
  ASSERT_TRUE(holder.acquired());
  EXPECT_EQ(read_file(path), std::to_string(holder.pid()));
  SingleInstanceLock lock(path);
  EXPECT_FALSE(lock.acquire());
  EXPECT_EQ(read_file(path), std::to_string(holder.pid())) << "a refused lock leaves the holder's id";
  holder.finish();
  EXPECT_TRUE(lock.acquire());
}

TEST(InstanceLockTest, TheLockOfADeadProcessIsFreeWithoutCleanup) {
  TempDir dir;
  const fs::path path = dir / "instance.lock";
  LockHolder holder(path);
  ASSERT_TRUE(holder.acquired());
  holder.kill_hard();
  EXPECT_TRUE(fs::exists(path)) << "the stale file stays";
  SingleInstanceLock lock(path);
  EXPECT_TRUE(lock.acquire());
}

TEST(InstanceLockTest, ALockFileThatCannotBeOpenedIsRefused) {
  TempDir dir;
  // A plain file cannot have children, and a directory cannot be opened for writing; both must
  // give false, not an exception.
  write_file(dir / "file", "x");
  SingleInstanceLock under_file(dir.path() / "file" / "instance.lock");
  EXPECT_FALSE(under_file.acquire());
  SingleInstanceLock on_dir(dir.path());
  EXPECT_FALSE(on_dir.acquire());
}

}  // namespace
}  // namespace tundrel
