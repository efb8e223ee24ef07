/*
 * Feeds small Markdown samples to md_to_html and looks for fragments in the HTML that comes back,
 * so most checks survive changes to the surrounding markup. Raw HTML must come out as escaped
 * text, and a link with a refused scheme must lose its target. is_safe_link_url is also called
 * directly, on single URLs.
 */
#include "app_gui/markdown.h"

#include <gtest/gtest.h>

namespace tundrel {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(MarkdownTest, TablesCodeAndStrikethrough) {
  EXPECT_EQ(md_to_html(""), "");
  // The colon in `---:` right-aligns the second column, which is why the 81 cell carries an align
  // attribute.
  const std::string table = md_to_html("| Box | Free |\n|---|---:|\n| 1 | 80 |\n| 2 | 81 |\n");
  EXPECT_TRUE(contains(table, "<table>")) << table;
  EXPECT_TRUE(contains(table, "<th>Box</th>")) << table;
  EXPECT_TRUE(contains(table, "<td align=\"right\">81</td>")) << table;

  // The word after the fence becomes the language class, and tags inside the block are escaped.
  const std::string code = md_to_html("```yaml\nbox: 1\n<b>x</b>\n```\n");
  EXPECT_TRUE(contains(code, "<pre><code class=\"language-yaml\">box: 1\n&lt;b&gt;x&lt;/b&gt;\n</code></pre>")) << code;
  EXPECT_TRUE(contains(md_to_html("Use `tool_add_entry` now"), "<code>tool_add_entry</code>"));
  EXPECT_TRUE(contains(md_to_html("~~old~~ new"), "<del>old</del>"));
  EXPECT_TRUE(contains(md_to_html("**3** tubes"), "<strong>3</strong>"));
  EXPECT_EQ(md_to_html("细胞 *株*"), "<p>细胞 <em>株</em></p>\n");
}

TEST(MarkdownTest, RawHtmlAndScriptNeverPassThrough) {
  struct Case {
    const char* markdown;
    const char* must_not_contain;
  };
  // The search is case-sensitive, so each needle copies its input's spelling. For
  // `&#106;avascript:` the needle starts after the entity, catching the output whether or not the
  // entity is decoded to j.
  const Case cases[] = {
      {"<script>alert(1)</script>", "<script"},
      {"text <script>alert(1)</script> more", "<script"},
      {"<div onclick=\"x()\">hi</div>", "<div"},
      {"<img src=x onerror=alert(1)>", "<img"},
      {"[click](javascript:alert(1))", "javascript:"},
      {"[click](JaVaScRiPt:alert(1))", "aScRiPt:"},
      {"[click](&#106;avascript:alert(1))", "avascript:"},
      {"[click](vbscript:msgbox)", "vbscript:"},
      {"[x](data:text/html;base64,PHNjcmlwdD4=)", "data:"},
      {"![pic](javascript:alert(1))", "javascript:"},
      {"<javascript:alert(1)>", "href=\"javascript"},
  };
  for (const Case& c : cases) {
    const std::string html = md_to_html(c.markdown);
    EXPECT_FALSE(contains(html, c.must_not_contain)) << c.markdown << " -> " << html;
  }
  EXPECT_TRUE(contains(md_to_html("<script>alert(1)</script>"), "&lt;script&gt;"));
  // A refused link keeps its text and points to "#".
  EXPECT_TRUE(contains(md_to_html("[x](javascript:alert(1))"), "<a href=\"#\">x</a>"));
}

TEST(MarkdownTest, OrdinaryLinksStay) {
  EXPECT_TRUE(contains(md_to_html("[docs](https://example.org/a?b=1&c=2)"),
                       "<a href=\"https://example.org/a?b=1&amp;c=2\">docs</a>"));
  EXPECT_TRUE(contains(md_to_html("[mail](mailto:lab@example.org)"), "href=\"mailto:lab@example.org\""));
  EXPECT_TRUE(contains(md_to_html("[here](#section)"), "href=\"#section\""));
  EXPECT_TRUE(contains(md_to_html("[rel](docs/help.html)"), "href=\"docs/help.html\""));
  // In "relative/path:colon" the colon follows a slash, so it ends no scheme.
  for (const char* url : {"http://x", "HTTPS://x", "file:///tmp/a.html", "relative/path:colon", "?q=1", ""})
    EXPECT_TRUE(is_safe_link_url(url)) << url;
  // A leading space, an embedded tab or an encoded j (hex 6A) must not hide the scheme.
  for (const char* url : {"javascript:x", " javascript:x", "java\tscript:x", "data:x", "vbscript:x", "&#x6A;avascript:x"})
    EXPECT_FALSE(is_safe_link_url(url)) << url;
}

}  // namespace
}  // namespace tundrel
