#include "lib/base/notice.h"

#include <iostream>

namespace tundrel {

std::string_view notice_level_name(NoticeLevel level) {
  return level == NoticeLevel::warning ? "warning" : "info";
}

void report_notice(const NoticeSink& sink, const Notice& notice) {
  if (sink) {
    // Notices are advice: a sink that fails must not fail the work that
    // raised it (a write whose file is already replaced, say).
    try {
      sink(notice);
      return;
    } catch (...) {
    }
  }
  // One write per line, so lines of two threads do not interleave.
  std::cerr << (notice.text + '\n') << std::flush;
}

}  // namespace tundrel
