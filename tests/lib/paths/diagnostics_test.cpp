/*
 * Checks what diagnostics may write to disk and when. Fields are sanitized by key and by shape
 * before they reach the log, which holds one JSON object per line, and nothing is written unless
 * TUNDREL_DIAGNOSTICS is switched on. A span adds its own record with status and duration when it
 * ends.
 */
#include "lib/paths/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/io/json_io.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

TEST(DiagnosticsTest, SanitizesFields) {
  EXPECT_EQ(sanitize_diagnostics_field("api_key", "sk-123").as_string(), "[redacted]");
  for (const char* key : {"user_prompt", "Authorization", "access_token", "db_password", "fields"})
    EXPECT_EQ(sanitize_diagnostics_field(key, "hello").as_string(), "[redacted]") << key;
  EXPECT_EQ(sanitize_diagnostics_field("yaml_path", "/data/inventories/cells/inventory.yaml").as_string(),
            "inventory.yaml");
  EXPECT_EQ(sanitize_diagnostics_field("count", 3), Value(3));
  std::string long_text(200, 'x');
  // Long text is cut to 160 characters in total: 157 kept plus three dots.
  EXPECT_EQ(sanitize_diagnostics_field("note", long_text).as_string(), std::string(157, 'x') + "...");
  EXPECT_EQ(sanitize_diagnostics_field("note", "  padded  ").as_string(), "padded");

  Value nested = vmap({{"a", vmap({{"b", vmap({{"c", 1}})}, {"l", vlist({1})}})}});
  Value out = sanitize_diagnostics_field("info", nested);
  // Containers nested this deep are replaced by a placeholder for their type, which bounds the
  // size of a record.
  EXPECT_EQ(out.at_path("a.b")->as_string(), "[dict]");
  EXPECT_EQ(out.at_path("a.l")->as_string(), "[list]");

  Value many = Value::make_list();
  for (int i = 0; i < 25; ++i) many.push_back(i);
  Value cut = sanitize_diagnostics_field("items", many);
  // Of 25 items the first 20 stay, and a last entry records the 5 dropped, which makes 21.
  ASSERT_EQ(cut.size(), 21u);
  EXPECT_EQ(cut.at(20).get("_truncated"), Value(5));
}

TEST(DiagnosticsTest, WritesOnlyWhenEnabled) {
  test::TempDir dir;
  setenv("TUNDREL_CONFIG_ROOT", dir.path().c_str(), 1);
  unsetenv("TUNDREL_DIAGNOSTICS");
  log_event("quiet", vmap({{"x", 1}}));
  EXPECT_FALSE(std::filesystem::exists(diagnostics_log_path()));

  setenv("TUNDREL_DIAGNOSTICS", " Yes ", 1);
  log_event("", vmap({{"api_key", "secret"}, {"b", 2}}));
  {
    // The inner block ends the span before the log is read. Values set after construction, such as
    // rows, still reach its record.
    DiagnosticsSpan span("work", vmap({{"step", "one"}}));
    span.set("rows", 4);
  }
  unsetenv("TUNDREL_DIAGNOSTICS");
  std::string text = test::read_file(diagnostics_log_path());
  auto nl = text.find('\n');
  Value first = parse_json(text.substr(0, nl));
  // An empty event name is replaced by a default.
  EXPECT_EQ(first.get("event").as_string(), "diagnostic");
  EXPECT_EQ(first.get("api_key").as_string(), "[redacted]");
  EXPECT_EQ(first.as_map().entry(0).key(), "api_key");  // keys sorted
  Value second = parse_json(text.substr(nl + 1));
  EXPECT_EQ(second.get("event").as_string(), "work");
  EXPECT_EQ(second.get("status").as_string(), "ok");
  EXPECT_TRUE(second.get("duration_ms").is_float());
  EXPECT_EQ(second.get("rows"), Value(4));
  unsetenv("TUNDREL_CONFIG_ROOT");
}

TEST(DiagnosticsTest, TraceIds) {
  std::string id = new_trace_id();
  EXPECT_EQ(id.rfind("trace-", 0), 0u);
  EXPECT_EQ(id.size(), 6u + 32u);
  EXPECT_EQ(new_trace_id("agent").rfind("agent-", 0), 0u);
}

}  // namespace
}  // namespace tundrel
