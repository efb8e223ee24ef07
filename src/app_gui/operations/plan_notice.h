// The data every plan-items notice carries, so the AI panel and the status bar
// read staging, removal, clearing and restores the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

inline constexpr std::size_t PLAN_NOTICE_SAMPLE_LIMIT = 8;

// {<count_key>: count, action_counts {lower-case action: n}, sample [descriptions of
// the first 8 items], total_count (when given), then every key of `extra`}.
Value build_plan_items_notice_data(std::string_view count_key, std::int64_t count, const Value& items,
                                   const Value& layout = Value(),
                                   std::optional<std::int64_t> total_count = std::nullopt,
                                   const Value& extra = Value());

// The notice's details: the sample, one description per line.
std::string plan_items_notice_details(const Value& data);

}  // namespace tundrel
