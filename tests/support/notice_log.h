// A notice sink for tests: keeps every notice it is handed, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/base/notice.h"

namespace tundrel::test {

class NoticeLog {
 public:
  // The sink lives as long as this log.
  NoticeSink sink() {
    return [this](const Notice& n) {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.push_back(n);
    };
  }
  std::vector<Notice> notices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const Notice& n : notices()) out.push_back(n.code);
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Notice& n : notices()) out.push_back(n.text);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
};

}  // namespace tundrel::test
