/*
 * Tests an exclusive lock on a file between handles, threads and processes. An empty optional
 * means that someone else holds the lock, while a lock file that cannot be opened throws, and
 * callers must keep the two apart. Holding ends by release, by destruction, by move assignment
 * over the holder or by the death of the process. The tests that use threads or forked children
 * pass results back through join, exit codes or pipes, so that what they check has already
 * happened.
 */
#include "lib/platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/base/errors.h"
#include "support/test_support.h"

namespace tundrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path is built from the directory, so tmp has to stay declared before lock_path.
class FileLockTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path lock_path = tmp / "tundrel-yaml-test.lock";
};

// Exit code of a forked child that runs fn (true -> 0, false -> 1).
template <typename Fn>
int in_child(Fn fn) {
  pid_t pid = ::fork();
  // The child leaves through _exit, so it neither unwinds into the test runner nor runs the
  // fixture's destructors on the parent's directory.
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which matches neither answer and so fails the caller's
  // check.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FileLockTest, SecondOpenIsRefusedUntilRelease) {
  auto first = FileLock::try_lock(lock_path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held());
  EXPECT_EQ(first->path(), lock_path);
  EXPECT_TRUE(fs::exists(lock_path));
  EXPECT_FALSE(FileLock::try_lock(lock_path));

  first->release();
  EXPECT_FALSE(first->held());
  first->release();  // harmless twice
  EXPECT_TRUE(try_lock(lock_path));
  EXPECT_TRUE(fs::exists(lock_path));  // never deleted
}

TEST_F(FileLockTest, MovesCarryTheLock) {
  auto a = FileLock::try_lock(lock_path);
  ASSERT_TRUE(a);
  FileLock moved = std::move(*a);
  EXPECT_FALSE(a->held());
  // The handle in moved still owns the lock, so the next attempt has to be refused.
  a.reset();  // destroying the moved-from object must not unlock
  EXPECT_FALSE(FileLock::try_lock(lock_path));

  auto other = FileLock::try_lock(tmp / "other.lock");
  ASSERT_TRUE(other);
  moved = std::move(*other);  // the first lock is released by the assignment
  EXPECT_TRUE(FileLock::try_lock(lock_path));
  EXPECT_FALSE(FileLock::try_lock(tmp / "other.lock"));
}

TEST_F(FileLockTest, ThreadsOfOneProcessExcludeEachOther) {
  auto held = FileLock::try_lock(lock_path);
  ASSERT_TRUE(held);
  // Starts as true so that the check passes only if the thread really stored a refusal.
  bool other_thread_got_it = true;
  std::thread([&] { other_thread_got_it = FileLock::try_lock(lock_path).has_value(); }).join();
  EXPECT_FALSE(other_thread_got_it);
  // The workers below need the lock free; otherwise they would wait out their 20 s and enter
  // nothing.
  held->release();

  std::atomic<int> inside{0}, overlaps{0}, entered{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        auto lock = lock_with_timeout(lock_path, 20s, 1ms);
        // A timed-out round is skipped here but still shows up, because entered then stays below
        // 180.
        if (!lock) continue;
        // fetch_add returns the earlier count, so anything but 0 means another thread is inside
        // the lock.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::sleep_for(100us);
        // Must come before the lock is destroyed at the end of the round, or the next holder could
        // still see 1 and report a false overlap.
        inside.fetch_sub(1);
        entered.fetch_add(1);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(entered.load(), 6 * 30);
}

TEST_F(FileLockTest, OtherProcessIsRefusedWhileHeld) {
  auto held = FileLock::try_lock(lock_path);
  ASSERT_TRUE(held);
  // The lambda is negated, so exit code 0 means the child was refused; after the release below, 0
  // means it got the lock.
  EXPECT_EQ(in_child([&] { return !FileLock::try_lock(lock_path).has_value(); }), 0);
  held->release();
  EXPECT_EQ(in_child([&] { return FileLock::try_lock(lock_path).has_value(); }), 0);
}

TEST_F(FileLockTest, LockOfADeadProcessIsFreed) {
  // The child reports on ready whether it has the lock, then blocks on go. This keeps it alive and
  // holding until the parent has made its checks.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = FileLock::try_lock(lock_path);
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);  // dies holding the lock, as a crashed writer would
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(FileLock::try_lock(lock_path));
  EXPECT_FALSE(lock_with_timeout(lock_path, 100ms, 10ms));
  (void)!::write(go[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Tried only after waitpid, when the child is certainly gone and the kernel has closed its
  // descriptors.
  EXPECT_TRUE(FileLock::try_lock(lock_path));
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST_F(FileLockTest, TimeoutGivesUpAfterTheWholeWait) {
  auto held = FileLock::try_lock(lock_path);
  ASSERT_TRUE(held);
  auto start = std::chrono::steady_clock::now();
  std::optional<FileLock> got;
  std::thread([&] { got = lock_with_timeout(lock_path, 300ms, 50ms); }).join();
  EXPECT_FALSE(got);
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(FileLockTest, WaiterGetsTheLockWhenReleased) {
  auto held = FileLock::try_lock(lock_path);
  ASSERT_TRUE(held);
  std::optional<FileLock> got;
  std::thread waiter([&] { got = lock_with_timeout(lock_path, 30s, 5ms); });
  // Gives the waiter time to be refused at least once. The result does not depend on it, since a
  // late waiter simply finds the lock free.
  std::this_thread::sleep_for(50ms);
  held->release();
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->held());
}

TEST_F(FileLockTest, UnopenableLockFileGivesIoError) {
  try {
    FileLock::try_lock(tmp / "no_such_dir" / "x.lock");
    ADD_FAILURE() << "locked";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_dir"), std::string::npos) << e.what();
  }
  // The error has to come through the waiting call too, not be taken for a busy lock and end as an
  // empty result.
  EXPECT_THROW(lock_with_timeout(tmp / "no_such_dir" / "x.lock", 1s, 10ms), IoError);
}

}  // namespace
}  // namespace tundrel::platform
