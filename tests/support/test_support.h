// Small helpers shared by the tests: temporary directories, files, child processes.
#pragma once

#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tundrel::test {

// A fresh directory under the system temp dir, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
std::filesystem::path fixture(const std::string& name);

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with arguments (no shell), optional standard input and extra
// environment entries ("NAME=value"), and collects its output.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input = {}, const std::vector<std::string>& env = {});

// Starts a program (no shell) with its output thrown away and one environment
// variable set, without waiting: for tests that kill it at a moment of their
// choosing. Gives the child's process id.
int spawn_quiet(const std::string& program, const std::vector<std::string>& args, const std::string& env_name,
                const std::string& env_value);
// The same with several environment entries ("NAME=value").
int spawn_quiet(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env);
// Waits for a child: its exit code, or 128 + the signal that ended it.
int wait_for_exit(int pid);

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects what std::cerr receives during its life.
class CerrCapture {
 public:
  CerrCapture() : old_(std::cerr.rdbuf(buf_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

}  // namespace tundrel::test
