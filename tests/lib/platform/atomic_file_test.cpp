/*
 * Tests atomic_write_file on a POSIX system: data goes into a temporary file beside the target,
 * and the target shows the new content only once the write has succeeded. The failure tests
 * provoke errors from the writer, the system or the path and then check what is left on disk,
 * often by listing the directory for stray temporaries. Work that needs a resource limit or
 * another user runs in a forked child, which reports through its exit code because its test
 * assertions would not reach the parent.
 */
#include "lib/platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "lib/base/errors.h"
#include "support/test_support.h"

namespace tundrel::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to make them comparable with
  // a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type bits that
  // st_mode also holds.
  return st.st_mode & 07777;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  // Must stay before target, whose initialiser uses it.
  TempDir tmp;
  fs::path target = tmp / "inventory.yaml";
};

TEST_F(AtomicFileTest, CreatesAndReplacesWithoutLeftovers) {
  atomic_write_file(target, "first\n");
  EXPECT_EQ(read_file(target), "first\n");
  atomic_write_file(target, "second, longer content\n");
  EXPECT_EQ(read_file(target), "second, longer content\n");
  atomic_write_file(target, "");
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"inventory.yaml"});
}

TEST_F(AtomicFileTest, StreamsThroughWriterIntoTemporaryFileBesideTarget) {
  write_file(target, "old");
  std::vector<std::string> seen;
  atomic_write_file(target, [&](std::FILE* f) {
    seen = names_in(tmp.path());
    for (int i = 0; i < 100000; ++i) std::fprintf(f, "line %d\n", i);
  });
  // While writing, the target still had the old content and a temporary sat beside it.
  ASSERT_EQ(seen.size(), 2u);
  const std::string& temp = seen[0] == "inventory.yaml" ? seen[1] : seen[0];
  EXPECT_EQ(temp.rfind("inventory.yaml.", 0), 0u) << temp;
  EXPECT_TRUE(temp.ends_with(".tmp")) << temp;

  std::string content = read_file(target);
  EXPECT_TRUE(content.starts_with("line 0\nline 1\n"));
  EXPECT_TRUE(content.ends_with("line 99999\n"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"inventory.yaml"});
}

TEST_F(AtomicFileTest, ChosenTemporaryName) {
  fs::path state = tmp / ".last_backup.json";
  AtomicWriteOptions opts;
  // A bare name without a directory; the file is still expected beside the target.
  opts.temp_name = ".last_backup.json.tmp-42-abcdef";
  bool present = false;
  atomic_write_file(state, [&](std::FILE* f) {
    present = fs::exists(tmp / opts.temp_name);
    std::fputs("{}", f);
  }, opts);
  EXPECT_TRUE(present);
  EXPECT_EQ(read_file(state), "{}");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{".last_backup.json"});
}

TEST_F(AtomicFileTest, WriterFailureKeepsOldFileAndRemovesTemporary) {
  write_file(target, "precious");
  // A type of the test's own, to show that the writer's exception reaches the caller unchanged
  // rather than as an IoError.
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(atomic_write_file(target,
                                 [](std::FILE* f) {
                                   std::fputs("half of the new", f);
                                   throw Refused("serialiser gave up");
                                 }),
               Refused);
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"inventory.yaml"});
}

TEST_F(AtomicFileTest, DiskErrorWhileWritingKeepsOldFile) {
  // A file size limit makes the writes fail the way a full disk does; done in a
  // child so the limit does not reach the test runner.
  write_file(target, "precious");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Going past the 4096-byte limit raises SIGXFSZ, which would kill the process by default. With
    // the signal ignored the write fails with EFBIG instead, whose text is "File too large".
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    try {
      atomic_write_file(target, std::string(1 << 20, 'x'));
      ::_exit(1);
    } catch (const IoError& e) {
      std::string msg = e.what();
      // The dot after the name makes this match the temporary file, not the target. Exit codes: 0
      // as expected, 1 written, 2 unclear message, 3 another exception. The child leaves by _exit
      // so that it does not run the fixture's cleanup on the directory it shares with the parent.
      bool clear = msg.find("inventory.yaml.") != std::string::npos && msg.find("File too large") != std::string::npos;
      ::_exit(clear ? 0 : 2);
    } catch (...) {
      ::_exit(3);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"inventory.yaml"});
}

TEST_F(AtomicFileTest, UnwritableLocationsGiveIoError) {
  write_file(tmp / "plain_file", "x");
  struct Case {
    fs::path target;
    const char* reason;
  };
  // The second case uses a regular file as a directory; the third ends in a separator and so has
  // no file name.
  const Case cases[] = {
      {tmp / "missing_dir" / "inventory.yaml", "No such file or directory"},
      {tmp / "plain_file" / "inventory.yaml", "Not a directory"},
      {tmp.path() / "", "not a file path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    try {
      atomic_write_file(c.target, "data");
      ADD_FAILURE() << "written";
    } catch (const IoError& e) {
      EXPECT_EQ(e.code(), "io_error");
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(tmp.path().string()), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(tmp / "missing_dir"));
  EXPECT_EQ(read_file(tmp / "plain_file"), "x");
}

// Runs fn as a user whom file permissions bind: this process, or, when it is
// root, a child that has dropped to the unprivileged user nobody. Gives fn's
// result, or -1 when the child could not become that user.
int as_unprivileged_user(const std::function<int()>& fn) {
  // Root bypasses permission checks, so a write into a read-only directory would succeed.
  if (::geteuid() != 0) return fn();
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    constexpr uid_t kNobody = 65534;
    // The order matters: groups and group id must change while the process is still root, since
    // after setuid it no longer has the right to.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::geteuid() != kNobody)
      ::_exit(255);
    // Stays 254 when fn throws, apart from 255, which means the user could not be changed and
    // becomes -1 below. An exit status keeps only 8 bits, so fn should return small non-negative
    // values.
    int code = 254;
    try {
      code = fn();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

TEST_F(AtomicFileTest, ReadOnlyDirectoryGivesIoErrorAndKeepsFile) {
  fs::path dir = tmp / "ro";
  fs::create_directory(dir);
  write_file(dir / "inventory.yaml", "precious");
  // Readable and searchable by everyone, writable by no one.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // The file itself is not the obstacle: creating a temporary beside it needs write permission on
  // the directory.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // The lambda may run in a child process, so it reports by return value only.
  const int outcome = as_unprivileged_user([&] {
    if (::access((dir / "inventory.yaml").c_str(), R_OK) != 0) return 3;  // the file must be in reach
    try {
      atomic_write_file(dir / "inventory.yaml", "new");
      return 1;  // written
    } catch (const IoError&) {
      return 0;
    } catch (...) {
      return 2;
    }
  });
  // Write permission comes back before the checks, so that the temporary directory can be removed
  // whatever they find.
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(outcome, 0) << "1: written, 2: another error, 3: the directory is out of reach, -1: could not drop privileges";
  EXPECT_EQ(read_file(dir / "inventory.yaml"), "precious");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"inventory.yaml"});
}

TEST_F(AtomicFileTest, DirectoryTargetRefused) {
  fs::create_directory(tmp / "inventory.yaml");
  EXPECT_THROW(atomic_write_file(target, "data"), IoError);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"inventory.yaml"});
}

TEST_F(AtomicFileTest, PermissionsKeptOrChosen) {
  // Fixes the umask so that the default mode does not depend on the environment: 0666 without 022
  // gives 0644.
  mode_t old_mask = ::umask(022);
  write_file(target, "x");
  ::chmod(target.c_str(), 0640);
  // The mode 0640 differs from the 0644 a new file would get, so the check fails if the
  // replacement does not take over the old mode.
  atomic_write_file(target, "y");
  EXPECT_EQ(mode_of(target), 0640u);

  // An explicit mode applies to new files only.
  AtomicWriteOptions secret;
  secret.new_file_mode = 0600;
  atomic_write_file(tmp / "config.yaml", "key: 1", secret);
  EXPECT_EQ(mode_of(tmp / "config.yaml"), 0600u);
  atomic_write_file(target, "z", secret);
  EXPECT_EQ(mode_of(target), 0640u);

  atomic_write_file(tmp / "plain.json", "{}");
  EXPECT_EQ(mode_of(tmp / "plain.json"), 0644u);
  ::umask(old_mask);
}

TEST_F(AtomicFileTest, ModificationTimeCanBeGiven) {
  // Forty days back, so the given time cannot be mistaken for the time of the write.
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  AtomicWriteOptions opts;
  opts.mtime = when;
  atomic_write_file(target, "restored", opts);
  auto diff = fs::last_write_time(target) - when;
  EXPECT_LT(std::chrono::abs(diff), std::chrono::microseconds(1));
}

TEST_F(AtomicFileTest, ReadersSeeOldOrNewNeverHalf) {
  // The contents differ in letter and length, so an empty, cut or mixed read equals neither of
  // them.
  const std::string a(200000, 'a'), b(300000, 'b');
  // Written before the reader starts, so that the file exists from its first read on.
  atomic_write_file(target, a);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string s = read_file(target);
      if (s != a && s != b) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) atomic_write_file(target, i % 2 ? a : b);
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace tundrel::platform
