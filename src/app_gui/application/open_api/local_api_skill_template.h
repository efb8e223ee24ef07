// The route reference that the settings dialog puts into the skill template
// a user copies into another AI assistant's instructions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tundrel {

inline constexpr std::string_view LOCAL_OPEN_API_ROUTE_REFERENCE_PLACEHOLDER = "{{LOCAL_OPEN_API_ROUTE_REFERENCE}}";

// The Markdown reference of every route, in route-table order; "zh-CN" labels
// when the language starts with "zh", English ones otherwise.
std::string render_local_api_route_reference(std::string_view language);

// The template with every placeholder replaced by the reference; a template
// without one is given back unchanged.
std::string render_local_api_skill_template(std::string_view template_text, std::string_view language);

// The template file of a language in the assets directory:
// "local_api_skill_template.<language>.md".
std::filesystem::path local_api_skill_template_file(const std::filesystem::path& assets_dir, std::string_view language);

}  // namespace tundrel
