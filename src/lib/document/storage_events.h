// The storage history of a record: its takeouts and moves as they were stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

// "takeout" or "move" for the spellings found in files: either word in any case,
// 取出 (takeout), 移动 and 整理 (move), and the garbled 鍙栧嚭 (takeout) and
// 绉诲姩 (move); nullopt for anything else (and for values that are not text).
std::optional<std::string_view> normalize_action(std::string_view action);
std::optional<std::string_view> normalize_action(const Value& action);
inline std::optional<std::string_view> normalize_action(const char* action) {
  return normalize_action(std::string_view(action));
}
inline std::optional<std::string_view> normalize_action(const std::string& action) {
  return normalize_action(std::string_view(action));
}

// The stricter reading of the import check, for documents written anew:
// either word in any case, 取出 and 移动 only (no 整理, no garbled forms).
std::optional<std::string_view> normalize_import_action(const Value& action);

// The record's history events (storage_events, else the legacy thaw_events)
// whose action normalises, each reduced to {date, action, positions}.
Value extract_events(const Value& record);

}  // namespace tundrel
