/*
 * Passes its arguments straight to the Tool API's position parser, whose exceptions reach the
 * caller.
 */
#include "app_gui/application/open_api/local_api_positions.h"

#include "lib/tool_api/tool_inputs.h"

namespace tundrel {

std::int64_t local_api_position(const Value& raw, const Value& layout, std::string_view field) {
  return coerce_position_value(raw, layout, field);
}

}  // namespace tundrel
