// Replacing a file so that readers see either the old or the new content, and a
// crash or a failed write never leaves a half-written target.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tundrel::platform {

struct AtomicWriteOptions {
  // Permission bits of a target that does not exist yet (e.g. 0600 for secrets);
  // none: 0666 less the umask. An existing target keeps its own permissions.
  std::optional<unsigned> new_file_mode;
  // Name of the temporary file in the target's directory; empty: the target's
  // name + "." + process id + "-" + random hex + ".tmp".
  std::string temp_name;
  // Modification time given to the new file (a restored backup keeps its time).
  std::optional<std::filesystem::file_time_type> mtime;
};

using FileWriter = std::function<void(std::FILE*)>;

// Writes content to a temporary file beside target, flushes and syncs it, renames
// it over target and syncs the directory. On failure the temporary file is
// removed, target is untouched and IoError (with path and reason) is thrown.
void atomic_write_file(const std::filesystem::path& target, std::string_view content,
                       const AtomicWriteOptions& opts = {});

// The same, with the content streamed by writer into the temporary file. An
// exception thrown by writer is passed on unchanged, after the cleanup.
void atomic_write_file(const std::filesystem::path& target, const FileWriter& writer,
                       const AtomicWriteOptions& opts = {});

// fsyncs a directory so that a rename in it survives a crash; best effort:
// false (and the reason in `error`) when it could not be opened or synced.
bool sync_directory(const std::filesystem::path& dir, std::string* error = nullptr);

}  // namespace tundrel::platform
