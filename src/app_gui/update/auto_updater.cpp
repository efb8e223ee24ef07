/*
 * Runs one update from download to hand-over. run_update drives the steps in a fixed order: fetch
 * the installer into a fresh private directory, compare its digest with the expected one, then
 * write and start a script that waits for this process to end before it installs. A step fails by
 * throwing; run_update turns that into a log line, a cleanup and the error callback. temp_dir_ and
 * handed_over_ are the state the steps share: they decide whether cleanup may delete the download
 * or must leave it to the script.
 */
#include "app_gui/update/auto_updater.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "agent/llm/http_stream.h"
#include "app_gui/update/release_check.h"
#include "app_gui/update/release_info.h"
#include "app_gui/update/update_settings.h"
#include "lib/platform/digest.h"
#include "lib/platform/uuid.h"

namespace tundrel {

namespace fs = std::filesystem;

namespace {

// The largest piece written at once, so one big read still moves the progress in steps of at most
// 8 KiB.
constexpr std::size_t WRITE_CHUNK = 8192;
constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{30000};

// Gives -1 for a character that is no hex digit, which percent_decode uses to leave a malformed
// escape as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "%41" gives 4 * 16 + 1 = 65, "A", while "%2541" gives "%41" and is not
// decoded again. An incomplete or malformed escape such as "%4" or "%zz" is copied unchanged, and
// its "%" is then refused by installer_file_name.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool allowed_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The scripts are UTF-8 text whatever the system's code page.
std::string path_utf8(const fs::path& p) {
  // In C++20 u8string holds char8_t, which does not convert to std::string, so the bytes are
  // copied across one by one.
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Inside double quotes a batch file still expands %...%.
std::string batch_quoted(const fs::path& p) {
  // A Windows file name cannot contain a double quote, so only the percent sign needs care:
  // C:\100%\a.exe is written as "C:\100%%\a.exe".
  std::string out = "\"";
  for (char c : path_utf8(p)) {
    if (c == '%') out += "%%";
    else out.push_back(c);
  }
  return out + "\"";
}

// Nothing is special to the shell inside single quotes except the quote itself. That one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : path_utf8(p)) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// create_directory returns false for a name that already exists as well as for an error, so a
// directory made by someone else is never reused. Either case draws a new random name, and after
// 16 attempts the failure is thrown.
fs::path make_download_dir(const fs::path& parent_in) {
  fs::path parent = parent_in.empty() ? fs::temp_directory_path() : parent_in;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = parent / ("tundrel_update_" + platform::random_hex(12));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      return dir;
    }
  }
  throw std::runtime_error("cannot create a temporary directory in " + parent.string());
}

#if defined(_WIN32) || defined(__APPLE__)
// Binary mode keeps the line ends as the script builders wrote them; text mode on Windows would
// turn each \r\n into \r\r\n. The stream is closed before it is tested because buffered text may
// fail to reach the disk only then.
void write_script(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

long current_pid() {
#if defined(_WIN32)
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}
#endif

}  // namespace

std::string installer_file_name(std::string_view url, std::string_view version, std::string_view platform_key) {
  std::string_view rest = url;
  if (std::size_t sep = rest.find("://"); sep != std::string_view::npos) rest.remove_prefix(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::size_t slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  std::string name = percent_decode(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
  // The name is empty when the address has no path or its path ends in a slash.
  if (name.empty()) {
    if (platform_key == "macos") return "Tundrel-" + std::string(version) + "-macOS.pkg";
    name = "Tundrel-Setup-" + std::string(version) + ".exe";
  }
  // Tested after decoding, so an escaped separator is caught as well: "..%2Fx.exe" has become
  // "../x.exe" and its slash is refused. The name is later joined to the download directory and
  // must not lead out of it.
  bool allowed = !name.empty() && name.size() <= 200 && name != "." && name != "..";
  for (char c : name) allowed = allowed && allowed_name_char(c);
  if (!allowed) throw std::runtime_error("the installer's file name is not allowed: " + name);
  return name;
}

// A megabyte here is 1024 * 1024 bytes, so 1572864 bytes read as "1.5 MB".
std::string download_progress_text(long long downloaded, long long total) {
  constexpr double MB = 1024.0 * 1024.0;
  return "Downloading update... (" + one_decimal(static_cast<double>(downloaded) / MB) + " MB / " +
         one_decimal(static_cast<double>(total) / MB) + " MB)";
}

// The script's order matters: wait until the program has gone, install silently over its
// directory, start the new version if its file is there, and remove the download last, because the
// installer runs from it.
std::string windows_update_script(long pid, const fs::path& installer, const fs::path& install_dir,
                                  std::string_view version, const fs::path& download_dir) {
  const std::string p = std::to_string(pid);
  const fs::path relaunch = install_dir / ("Tundrel-" + std::string(version) + ".exe");
  std::string s;
  s += "@echo off\r\n";
  // Switches the console to UTF-8 before the first path is read; otherwise names beyond ASCII
  // would be misread.
  s += "chcp 65001 >NUL\r\n";
  s += ":wait\r\n";
  // find exits with 0 while tasklist still prints a line with the process id. "if not errorlevel
  // 1" holds only for codes below 1, so the loop goes round until the process has ended.
  s += "tasklist /FI \"PID eq " + p + "\" 2>NUL | find \"" + p + "\" >NUL\r\n";
  s += "if not errorlevel 1 (\r\n  timeout /t 1 /nobreak >NUL\r\n  goto wait\r\n)\r\n";
  s += "timeout /t 1 /nobreak >NUL\r\n";
  s += batch_quoted(installer) + " /SILENT /UPDATE /NORESTART /DIR=" + batch_quoted(install_dir) + "\r\n";
  s += "if exist " + batch_quoted(relaunch) + " start \"\" " + batch_quoted(relaunch) + "\r\n";
  s += "timeout /t 2 /nobreak >NUL\r\n";
  // Windows does not remove a directory that is some process's current one, so the script steps
  // out to %TEMP% first.
  s += "cd /d \"%TEMP%\"\r\n";
  s += "rmdir /s /q " + batch_quoted(download_dir) + "\r\n";
  return s;
}

std::string macos_update_script(long pid, const fs::path& installer, const fs::path& download_dir) {
  const std::string p = std::to_string(pid);
  std::string s;
  s += "#!/bin/sh\n";
  // Signal 0 is not delivered; kill merely reports whether the process exists, so the loop ends
  // once the program has quit.
  s += "while kill -0 " + p + " 2>/dev/null; do sleep 0.5; done\n";
  s += "sleep 1\n";
  // -W makes open wait until the application showing the package has quit. Without it the script
  // would go on to delete the package while it is being installed.
  s += "open -W " + shell_quoted(installer) + "\n";
  s += "open '/Applications/Tundrel.app'\n";
  s += "sleep 1\n";
  s += "rm -rf " + shell_quoted(download_dir) + "\n";
  return s;
}

AutoUpdater::AutoUpdater(std::string version, std::string release_notes, std::string download_url,
                         AutoUpdaterCallbacks callbacks, AutoUpdaterOptions options)
    : version_(std::move(version)),
      release_notes_(std::move(release_notes)),
      download_url_(std::move(download_url)),
      callbacks_(std::move(callbacks)),
      options_(std::move(options)) {
  platform_key_ = options_.platform_key.empty() ? current_release_platform() : options_.platform_key;
}

AutoUpdater::~AutoUpdater() = default;

void AutoUpdater::progress(int percent, const std::string& text) const {
  if (callbacks_.progress) callbacks_.progress(percent, text);
}

// The thread is detached, so the captured shared_ptr is what keeps this object alive until
// run_update returns. On an object that no shared_ptr owns, shared_from_this throws. The callbacks
// run on that thread, not on the caller's.
void AutoUpdater::start_update() {
  std::thread([self = shared_from_this()] { self->run_update(); }).detach();
}

void AutoUpdater::run_update() {
  // Cleans up before reporting, so the download is already dealt with when the error callback
  // runs. By then unwinding has closed the output file, which Windows requires before it can be
  // deleted.
  auto fail = [this](const std::string& prefix, const std::string& reason) {
    std::cout << "[AutoUpdater] Update failed: " << reason << std::endl;
    cleanup();
    if (callbacks_.error) callbacks_.error(prefix + reason);
  };
  progress(0, "Preparing update...");
  fs::path installer;
  try {
    installer = download_installer();
  } catch (const std::exception& e) {
    fail("Download failed: ", e.what());
    return;
  }
  try {
    // Never run what the manifest does not vouch for.
    verify_installer(installer);
    install_and_restart(installer);
  } catch (const std::exception& e) {
    fail("Installation failed: ", e.what());
  }
}

fs::path AutoUpdater::download_installer() {
  // The platform, the address and the file name are all checked before the directory is made, so a
  // refusal here leaves nothing on disk and sends nothing.
  if (platform_key_ != "windows" && platform_key_ != "macos") throw std::runtime_error(AUTO_UPDATE_UNSUPPORTED);
  if (download_url_.empty()) throw std::runtime_error("No download URL provided");
  if (std::string refused = check_update_address(download_url_, options_.allow_loopback_http); !refused.empty())
    throw std::runtime_error(refused);
  const std::string name = installer_file_name(download_url_, version_, platform_key_);
  // Stored in the member before anything is written, so that cleanup finds the directory whichever
  // later step throws.
  temp_dir_ = make_download_dir(options_.temp_parent);
  const fs::path target = temp_dir_ / name;

  progress(0, "Connecting to download server...");
  HttpRequest request;
  request.method = "GET";
  request.url = download_url_;
  request.headers = {std::string("User-Agent: ") + UPDATE_USER_AGENT};
  request.connect_timeout = DOWNLOAD_TIMEOUT;
  request.idle_timeout = DOWNLOAD_TIMEOUT;
  request.protocols = update_protocols(options_.allow_loopback_http);
  request.max_redirects = 5;
  HttpStream stream;
  if (!stream.open(request)) throw std::runtime_error(stream.failure().type + ": " + stream.failure().text);
  if (stream.status() < 200 || stream.status() >= 300)
    throw std::runtime_error("HTTP " + std::to_string(stream.status()) + " from " + download_url_);

  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + target.string());
  const long long total = stream.content_length();
  long long downloaded = 0;
  // No real percentage is -1, so the first chunk is always reported when the length is known.
  int last_percent = -1;
  std::string last_text;
  for (;;) {
    std::string_view bytes;
    HttpRead r = stream.read_some(bytes);
    if (r == HttpRead::End) break;
    if (r == HttpRead::Failed) throw std::runtime_error(stream.failure().type + ": " + stream.failure().text);
    while (!bytes.empty()) {
      std::string_view chunk = bytes.substr(0, WRITE_CHUNK);
      bytes.remove_prefix(chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!out) throw std::runtime_error("cannot write " + target.string());
      downloaded += static_cast<long long>(chunk.size());
      // Without a positive length there is nothing to measure against, and no report is made until
      // the end. With one, 1572864 of 10485760 bytes gives 15 percent; the cap at 100 covers a
      // server that sends more than it announced.
      if (total > 0) {
        const int percent = static_cast<int>(std::min<long long>(100, downloaded * 100 / total));
        std::string text = download_progress_text(downloaded, total);
        // Many chunks give the same figures: each distinct report once.
        if (percent != last_percent || text != last_text) progress(percent, text);
        last_percent = percent;
        last_text = std::move(text);
      }
    }
  }
  // Closing writes out what is still buffered, so a full disk may show only here.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + target.string());
  // Catches a connection that ended early, or a body longer than announced. With no known length
  // this test is skipped and the digest alone decides.
  if (total > 0 && downloaded != total)
    throw std::runtime_error("the download ended after " + std::to_string(downloaded) + " of " +
                             std::to_string(total) + " bytes");
  progress(100, "Download complete");
  return target;
}

void AutoUpdater::verify_installer(const fs::path& installer) const {
  if (options_.expected_sha256.empty())
    throw std::runtime_error("the release manifest gives no SHA-256 digest for the installer, so it is not run");
  // The digests are compared as text, so the letter case counts.
  const std::string actual = platform::sha256_file_hex(installer);
  if (actual != options_.expected_sha256)
    throw std::runtime_error("the installer's SHA-256 digest " + actual + " does not match the release manifest's " +
                             options_.expected_sha256 + "; it is not run");
}

void AutoUpdater::install_and_restart(const fs::path& installer) {
#if defined(_WIN32)
  progress(100, "Preparing update...");
  wchar_t exe[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
  // A return value equal to the buffer size means the path was cut short, and a cut path would
  // give the wrong install directory.
  if (n == 0 || n >= std::size(exe)) throw std::runtime_error("cannot find the program's directory");
  const fs::path install_dir = fs::path(std::wstring(exe, n)).parent_path();
  const fs::path script = temp_dir_ / "tundrel_update.bat";
  write_script(script, windows_update_script(current_pid(), installer, install_dir, version_, temp_dir_));
  // CreateProcessW may write to its command line, so it needs this modifiable string rather than a
  // literal.
  std::wstring command = L"cmd.exe /c \"" + script.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP,
                      nullptr, nullptr, &si, &pi))
    throw std::runtime_error("cannot start the update script (error " + std::to_string(GetLastError()) + ")");
  // Closing the handles only gives up this process's hold on them; the script keeps running.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Set before the callback, so that no later cleanup deletes the installer the script is about to
  // run. The script waits for this process, so nothing is installed until the program quits.
  handed_over_ = true;
  if (callbacks_.completed) callbacks_.completed(true, "Update ready. Application will restart.");
#elif defined(__APPLE__)
  progress(100, "Preparing macOS installer...");
  const fs::path script = temp_dir_ / "tundrel_update.sh";
  write_script(script, macos_update_script(current_pid(), installer, temp_dir_));
  fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot start the update script");
  // The child gets a session of its own and /dev/null for its standard streams, so it can outlive
  // the program and its terminal. Other threads may have held locks at the fork, so it makes only
  // plain system calls before exec. If exec fails, _exit ends it without running the parent's exit
  // handlers.
  if (child == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execl("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  handed_over_ = true;
  if (callbacks_.completed) callbacks_.completed(true, "Installer opened.");
#else
  (void)installer;
  throw std::runtime_error(AUTO_UPDATE_UNSUPPORTED);
#endif
}

void AutoUpdater::cleanup() {
  // Once the script runs, the directory is its to remove.
  if (handed_over_ || temp_dir_.empty()) return;
  // The error code form keeps a failed removal from throwing out of the failure path, where it
  // would keep the original reason from reaching the error callback.
  std::error_code ec;
  fs::remove_all(temp_dir_, ec);
  if (ec) std::cout << "[AutoUpdater] Cleanup failed: " << ec.message() << std::endl;
}

}  // namespace tundrel
