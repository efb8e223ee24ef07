// Downloading a release's installer, checking it against the digest the
// manifest gives, and handing over to a detached script that installs it after
// the program has quit. The hand-overs exist on Windows and macOS only; the
// steps before them run anywhere (the tests run them on Linux).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tundrel {

inline constexpr const char* AUTO_UPDATE_UNSUPPORTED = "Automatic installation is only supported on Windows and macOS.";

struct AutoUpdaterCallbacks {
  std::function<void(int percent, const std::string& text)> progress;
  std::function<void(bool success, const std::string& text)> completed;
  std::function<void(const std::string& text)> error;
};

struct AutoUpdaterOptions {
  std::string platform_key;           // "" means the running system's
  std::string expected_sha256;        // lower-case hex from the manifest; none refuses the installer
  bool allow_loopback_http = false;
  std::filesystem::path temp_parent;  // "" means the system's temporary directory
};

// The installer's file name: the last segment of the address's path,
// percent-decoded; without one the platform's default name. Throws when the
// name holds anything but [A-Za-z0-9._-] (or is "." or "..").
std::string installer_file_name(std::string_view url, std::string_view version, std::string_view platform_key);

// The hand-over scripts, as written to disk.
std::string windows_update_script(long pid, const std::filesystem::path& installer,
                                  const std::filesystem::path& install_dir, std::string_view version,
                                  const std::filesystem::path& download_dir);
std::string macos_update_script(long pid, const std::filesystem::path& installer,
                                const std::filesystem::path& download_dir);

// "Downloading update... (1.5 MB / 10.0 MB)".
std::string download_progress_text(long long downloaded, long long total);

class AutoUpdater : public std::enable_shared_from_this<AutoUpdater> {
 public:
  AutoUpdater(std::string version, std::string release_notes, std::string download_url,
              AutoUpdaterCallbacks callbacks, AutoUpdaterOptions options = {});
  ~AutoUpdater();
  AutoUpdater(const AutoUpdater&) = delete;
  AutoUpdater& operator=(const AutoUpdater&) = delete;

  // run_update on a thread of its own; the object must be owned by a shared_ptr.
  void start_update();
  // Every step on the calling thread; the outcome reaches the callbacks.
  void run_update();

  // Throws with the reason; the file is in temp_dir().
  std::filesystem::path download_installer();
  // Throws with the reason unless the file's SHA-256 is the expected one.
  void verify_installer(const std::filesystem::path& installer) const;
  // Writes and starts the hand-over script; throws with the reason.
  void install_and_restart(const std::filesystem::path& installer);
  // Removes the download directory, unless a script has taken it over.
  void cleanup();

  const std::filesystem::path& temp_dir() const { return temp_dir_; }

 private:
  void progress(int percent, const std::string& text) const;

  std::string version_;
  std::string release_notes_;
  std::string download_url_;
  AutoUpdaterCallbacks callbacks_;
  AutoUpdaterOptions options_;
  std::string platform_key_;
  std::filesystem::path temp_dir_;
  bool handed_over_ = false;
};

}  // namespace tundrel
