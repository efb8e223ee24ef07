/*
 * Locates the resource directory by probing the file system on each call, and reads resource text
 * from the Qt resources before trying the disk.
 */
#include "app_gui/resources.h"

#include <QFile>

#include <fstream>
#include <sstream>

#include "lib/paths/app_storage.h"

namespace tundrel {

namespace fs = std::filesystem;

namespace {

fs::path executable_dir() {
  std::error_code ec;
  // On Linux this link names the running binary. If it cannot be read, the empty path makes
  // resource_root skip the shared directory.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

fs::path resource_root() {
  std::error_code ec;
  fs::path install = get_install_dir();
  // With an error code passed, a failed probe counts as false and does not throw.
  if (fs::is_directory(install / "src" / "app_gui", ec)) return install / "src";
  fs::path exe_dir = executable_dir();
  if (!exe_dir.empty()) {
    // A binary in /usr/bin gives /usr/share/tundrel.
    fs::path shared = (exe_dir.parent_path() / "share" / "tundrel").lexically_normal();
    if (fs::is_directory(shared, ec)) return shared;
  }
  return install;
}

fs::path resource_path(std::string_view relative) { return resource_root() / "app_gui" / fs::path(std::string(relative)); }

std::optional<std::string> read_resource_text(std::string_view relative) {
  QFile embedded(QStringLiteral(":/app_gui/") + QString::fromUtf8(relative.data(), static_cast<int>(relative.size())));
  if (embedded.exists() && embedded.open(QIODevice::ReadOnly)) {
    QByteArray bytes = embedded.readAll();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  }
  std::ifstream in(resource_path(relative), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file sets the fail bit on buf, not on in, so it still yields an empty string.
  if (in.bad()) return std::nullopt;
  return buf.str();
}

}  // namespace tundrel
