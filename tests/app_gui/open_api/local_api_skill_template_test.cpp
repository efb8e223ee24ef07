/*
 * Checks the Markdown route reference made from the controller's route table, and the templates it
 * is inserted into. The first two tests compare pieces of the rendered reference with fixed text,
 * cut out by a small helper; the last two check the replacement of the placeholder, first on short
 * strings and then on the template files in the source tree.
 */
#include "app_gui/application/open_api/local_api_skill_template.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_gui/application/open_api/local_open_api_controller.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

// Cuts from the heading to just before the newline that starts the next "### " line, or to the end
// of the text for the last section. The blank line between sections therefore leaves one "\n" at
// the end of the piece. A heading that is not found gives an empty string.
std::string section(const std::string& text, const std::string& heading) {
  std::size_t at = text.find(heading);
  if (at == std::string::npos) return {};
  std::size_t next = text.find("\n### ", at + heading.size());
  return text.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

TEST(LocalApiSkillTemplateTest, ReferenceFollowsTheRouteTable) {
  const std::string ref = render_local_api_route_reference("en");
  std::size_t last = 0;
  for (const auto& route : local_open_api_routes()) {
    std::size_t at = ref.find("### `" + route.method + " " + route.path + "`\n");
    ASSERT_NE(at, std::string::npos) << route.path;
    // The first heading may sit at offset 0, where last starts, hence GE and not GT.
    EXPECT_GE(at, last) << route.path;  // table order
    last = at;
  }
  EXPECT_EQ(section(ref, "### `GET /api/v1/health`"), "### `GET /api/v1/health`\n\n- Request params: none\n");
  EXPECT_EQ(section(ref, "### `GET /api/v1/inventory/stats`"),
            "### `GET /api/v1/inventory/stats`\n\n"
            "- Query params:\n"
            "  - `box` ; type: `integer` ; optional\n"
            "  - `include_inactive` ; type: `boolean` ; optional\n"
            "  - `summary_only` ; type: `boolean` ; optional\n");
  EXPECT_NE(ref.find("  - `items` ; type: `array` ; required ; accepted: `add`, `edit`, `move`, `takeout`"),
            std::string::npos);
  // The last route (no parameters) ends the text, without trailing blanks.
  const std::string end = "### `POST /api/v1/gui/stage-plan/clear`\n\n- Request params: none";
  EXPECT_EQ(ref.substr(ref.size() - end.size()), end);
}

TEST(LocalApiSkillTemplateTest, PrefillAddEndsWithItsConstraint) {
  struct Case {
    const char* language;
    const char* last_lines;
  };
  // The language is matched without regard to case or outer blanks, so " ZH-cn " and "zh" both
  // give Chinese. The unsupported "fr" falls back to English.
  const Case cases[] = {
      {"en", "- Constraints:\n  - `position` / `positions` (at least one required)\n"},
      {" ZH-cn ", "- 约束:\n  - `position` / `positions`（至少提供一个）\n"},
      {"zh", "- 约束:\n  - `position` / `positions`（至少提供一个）\n"},
      {"fr", "- Constraints:\n  - `position` / `positions` (at least one required)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    std::string s = section(render_local_api_route_reference(c.language), "### `POST /api/v1/gui/prefill-add`");
    ASSERT_FALSE(s.empty());
    const std::string tail = c.last_lines;
    // Sizes are unsigned, so a section shorter than the tail would make the subtraction below wrap
    // around.
    ASSERT_GE(s.size(), tail.size());
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
  }
  EXPECT_NE(render_local_api_route_reference("zh-CN").find("- 请求体参数:\n  - `box` ; 类型: `integer` ; 必填"),
            std::string::npos);
}

TEST(LocalApiSkillTemplateTest, PlaceholderIsReplacedEverywhere) {
  const std::string ref = render_local_api_route_reference("en");
  // Two placeholders, one on its own line and one after other text: both are replaced and the text
  // around them stays as it is.
  EXPECT_EQ(render_local_api_skill_template("A\n{{LOCAL_OPEN_API_ROUTE_REFERENCE}}\nB {{LOCAL_OPEN_API_ROUTE_REFERENCE}}", "en"),
            "A\n" + ref + "\nB " + ref);
  EXPECT_EQ(render_local_api_skill_template("no placeholder {{OTHER}}", "en"), "no placeholder {{OTHER}}");
}

TEST(LocalApiSkillTemplateTest, ShippedTemplatesHoldThePlaceholder) {
  // Climbs from the fixtures directory to the source tree, so the test reads the template files
  // themselves and not copies.
  const std::filesystem::path assets = std::filesystem::path(TUNDREL_FIXTURES_DIR) / ".." / ".." / "src" / "app_gui" / "assets";
  for (const char* language : {"en", "zh-CN"}) {
    SCOPED_TRACE(language);
    const std::string text = test::read_file(local_api_skill_template_file(assets, language));
    EXPECT_NE(text.find(LOCAL_OPEN_API_ROUTE_REFERENCE_PLACEHOLDER), std::string::npos);
    // Finding a route heading after rendering shows that the reference really took the
    // placeholder's place in this language.
    EXPECT_NE(render_local_api_skill_template(text, language).find("### `POST /api/v1/gui/stage-plan`"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tundrel
