// tundrel-cli tools, run as a real child process.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "lib/io/json_io.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

const std::string kCli = TUNDREL_BIN_DIR "/tundrel-cli";

// Each call gets its own configuration root, so neither the user's settings nor an earlier call
// can change the tool list. The directory is a local that lives until the child's result has been
// collected.
test::ProcessResult run(const std::vector<std::string>& args) {
  test::TempDir config;
  return test::run_process(kCli, args, {}, {"TUNDREL_CONFIG_ROOT=" + config.path().string()});
}

TEST(CliToolsTest, TextListIsOneLinePerPublicContract) {
  auto text = run({"tools"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  auto json = run({"tools", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  Value contracts = parse_json(json.out);
  ASSERT_TRUE(contracts.is_map());

  // The text form is read back into a map so that it can be compared with the JSON form by name,
  // whatever the order of the lines.
  std::map<std::string, std::pair<std::string, std::string>> rows;  // name -> (class, description)
  std::istringstream in(text.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, cls, description;
    fields >> name >> cls;
    // The first two fields end at white space and the rest of the line is the description, blanks
    // included. std::ws skips the column padding in front of it, which would otherwise break the
    // comparison with the JSON text.
    std::getline(fields >> std::ws, description);
    rows[name] = {cls, description};
  }
  // Equal sizes, together with the lookup of every JSON name below, make the two sets of names the
  // same.
  ASSERT_EQ(rows.size(), contracts.size());
  for (const auto& e : contracts.as_map()) {
    SCOPED_TRACE(std::string(e.key()));
    ASSERT_TRUE(rows.count(std::string(e.key())));
    EXPECT_EQ(rows[std::string(e.key())].second, e.value.get("description").text());
  }
  // The class column is checked on samples, since the JSON form carries no mark to compare it
  // with; the next test requires those marks to be absent.
  const std::pair<const char*, const char*> classes[] = {
      {"add_entry", "write"}, {"move", "write"},     {"rollback", "write"},       {"manage_boxes", "write"},
      {"search_records", "read"}, {"list_audit_timeline", "read"}, {"shell", "migration"}, {"fs_write", "migration"},
  };
  // operator[] adds an empty row for a missing name, so a lost tool shows up as a failed
  // comparison with "" and not as a crash.
  for (const auto& [name, cls] : classes) EXPECT_EQ(rows[name].first, cls) << name;
  // Internal and GUI-only tools are not public contracts.
  EXPECT_EQ(rows.count("batch_add_entries"), 0u);
  EXPECT_EQ(rows.count("set_box_tag"), 0u);
}

TEST(CliToolsTest, JsonHoldsTheFullContractsWithoutInternalMarks) {
  auto r = run({"tools", "--json"});
  ASSERT_EQ(r.exit_code, 0);
  Value contracts = parse_json(r.out);
  for (const auto& e : contracts.as_map()) {
    SCOPED_TRACE(std::string(e.key()));
    // Keys with a leading underscore are internal marks and must not reach the printed contracts.
    EXPECT_FALSE(e.value.contains("_write"));
    EXPECT_FALSE(e.value.contains("_migration"));
    EXPECT_EQ(e.value.get("parameters").get("type").text(), "object");
  }
  EXPECT_TRUE(contracts.get("add_entry").get("parameters").get("properties").contains("positions"));
  EXPECT_FALSE(contracts.get("import_migration_output").get("notes").text().empty());
}

TEST(CliToolsTest, UnknownArgumentIsAUsageError) {
  auto r = run({"tools", "--yaml"});
  EXPECT_EQ(r.exit_code, 2);
  // A refused call leaves standard output empty, so a program reading JSON from it never gets part
  // of a list.
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err.rfind("error: unknown argument '--yaml'", 0), 0u) << r.err;
}

}  // namespace
}  // namespace tundrel
