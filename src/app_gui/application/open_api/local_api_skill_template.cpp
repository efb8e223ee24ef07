/*
 * Turns the route table into a Markdown list and puts it into a template in place of a marker. For
 * each route it writes a heading, then its parameters grouped by where they go, then its
 * constraints, with fixed words taken from one of two label sets. The lines are collected first
 * and joined at the end, and the table is the same one the controller dispatches on, so the text
 * follows it.
 */
#include "app_gui/application/open_api/local_api_skill_template.h"

#include <algorithm>
#include <map>
#include <vector>

#include "app_gui/application/open_api/local_open_api_controller.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

// One field per fixed phrase; both tables below fill it by position, so a new field needs a value
// at the same place in each.
struct Labels {
  const char* query;
  const char* body;
  const char* none;
  const char* constraints;
  const char* required;
  const char* optional;
  const char* accepted;
  const char* type;
  const char* at_least_one_of;
};

const Labels EN = {"Query params", "Body params", "Request params: none", "Constraints", "required", "optional",
                   "accepted", "type", "{params} (at least one required)"};
const Labels ZH = {"查询参数", "请求体参数", "请求参数：无", "约束", "必填", "可选", "可选值", "类型",
                   "{params}（至少提供一个）"};

std::string tick(std::string_view s) { return "`" + std::string(s) + "`"; }

std::string joined_names(const Value& names, std::string_view separator) {
  std::string out;
  if (!names.is_list()) return out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += separator;
    out += tick(names.at(i).is_string() ? std::string(names.at(i).as_string()) : names.at(i).text());
  }
  return out;
}

std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::string render_local_api_route_reference(std::string_view language) {
  // The prefix test sends "zh-CN" and " ZH" to the Chinese labels and any other text, an empty one
  // included, to English.
  const Labels& l = lower_trimmed(language).rfind("zh", 0) == 0 ? ZH : EN;
  std::vector<std::string> lines;
  for (const auto& route : local_open_api_routes()) {
    lines.push_back("### " + tick(route.method + " " + route.path));
    lines.push_back("");
    if (route.params.empty()) {
      lines.push_back(std::string("- ") + l.none);
      lines.push_back("");
      continue;
    }
    // Groups keep the order in which each place first occurs among the parameters, and are listed
    // once.
    std::vector<std::string> groups;
    for (const auto& p : route.params)
      if (std::find(groups.begin(), groups.end(), p.in) == groups.end()) groups.push_back(p.in);
    for (const auto& group : groups) {
      lines.push_back(std::string("- ") + (group == "body" ? l.body : l.query) + ":");
      for (const auto& p : route.params) {
        if (p.in != group) continue;
        std::string line = "  - " + tick(p.name) + " ; " + l.type + ": " + tick(p.type) + " ; " +
                           (p.required ? l.required : l.optional);
        if (p.accepted_values.is_list() && p.accepted_values.size() > 0)
          line += std::string(" ; ") + l.accepted + ": " + joined_names(p.accepted_values, ", ");
        lines.push_back(line);
      }
    }
    if (route.constraints.is_list() && route.constraints.size() > 0) {
      lines.push_back(std::string("- ") + l.constraints + ":");
      for (const Value& c : route.constraints.as_list()) {
        const Value& names = c.get("params");
        if (str_or_empty(c.get("kind")) == "at_least_one_of") {
          std::string text = l.at_least_one_of;
          // Both label sets contain the marker, which is 8 characters long; without it find would
          // give npos and replace would throw.
          std::size_t at = text.find("{params}");
          text.replace(at, 8, joined_names(names, " / "));
          lines.push_back("  - " + text);
        } else {
          lines.push_back("  - " + joined_names(names, ", "));
        }
      }
    }
    lines.push_back("");
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  // The last route leaves an empty line behind, which would otherwise end up inside the template.
  return rstrip(std::move(out));
}

std::string render_local_api_skill_template(std::string_view template_text, std::string_view language) {
  std::string text(template_text);
  const std::string_view mark = LOCAL_OPEN_API_ROUTE_REFERENCE_PLACEHOLDER;
  if (text.find(mark) == std::string::npos) return text;
  return replace_all_text(std::move(text), mark, render_local_api_route_reference(language));
}

std::filesystem::path local_api_skill_template_file(const std::filesystem::path& assets_dir, std::string_view language) {
  return assets_dir / ("local_api_skill_template." + std::string(language) + ".md");
}

}  // namespace tundrel
