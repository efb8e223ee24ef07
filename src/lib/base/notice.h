// Notices: what the core has to tell the person at the keyboard while it works
// (a backup taken, a box nearly full, a safety step that failed), handed to
// whoever made the call instead of being printed by the core itself. A notice
// carries a code and the values its text names, so a window can show it in its
// own language; `text` is the line the command line prints.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

enum class NoticeLevel { info, warning };

// "info" or "warning".
std::string_view notice_level_name(NoticeLevel level);

struct Notice {
  std::string code;  // dotted, one of notice_codes::ALL
  NoticeLevel level = NoticeLevel::info;
  Value params;      // a map of the values the text names
  std::string text;  // the line as the command line prints it, without the line feed
};

// Called on the thread that raised the notice, which may be a worker thread;
// a sink that touches widgets must hand the notice over to its own thread.
using NoticeSink = std::function<void(const Notice&)>;

// Hands the notice to the sink. Without one the text goes to standard error:
// a notice nobody asked for is never lost, and never mixed into standard
// output, which the command line keeps for its JSON.
void report_notice(const NoticeSink& sink, const Notice& notice);

namespace notice_codes {
// {path}: the backup the file store took before a write.
inline constexpr std::string_view BACKUP_CREATED = "store.backup_created";
// {reason}: the write went on without a backup.
inline constexpr std::string_view BACKUP_FAILED = "store.backup_failed";
// {reason}: the write stands, its audit line is missing.
inline constexpr std::string_view AUDIT_APPEND_FAILED = "store.audit_append_failed";
// {reason}: the document being replaced could not be read first.
inline constexpr std::string_view BEFORE_LOAD_FAILED = "store.before_load_failed";
// {reason}: the capacity and file-size warnings could not be computed.
inline constexpr std::string_view WARNINGS_FAILED = "store.warnings_failed";
// {total_empty, threshold}
inline constexpr std::string_view CAPACITY_TOTAL_LOW = "store.capacity_total_low";
// {box, empty, threshold}
inline constexpr std::string_view CAPACITY_BOX_LOW = "store.capacity_box_low";
// {file_name, size_mb, threshold_mb} (both sizes as the texts shown, "5.00" and "5.0")
inline constexpr std::string_view FILE_SIZE_LARGE = "store.file_size_large";
// {path, detail}: garbled text in a loaded file was repaired in memory.
inline constexpr std::string_view TEXT_REPAIRED = "store.text_repaired";
// {path}: a data-root move left out a link that leads out of the root.
inline constexpr std::string_view LINK_SKIPPED = "paths.link_skipped";

inline constexpr std::string_view ALL[] = {BACKUP_CREATED,     BACKUP_FAILED,     AUDIT_APPEND_FAILED,
                                           BEFORE_LOAD_FAILED, WARNINGS_FAILED,   CAPACITY_TOTAL_LOW,
                                           CAPACITY_BOX_LOW,   FILE_SIZE_LARGE,   TEXT_REPAIRED,
                                           LINK_SKIPPED};
}  // namespace notice_codes

}  // namespace tundrel
