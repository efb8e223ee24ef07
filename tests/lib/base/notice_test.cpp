/*
 * Checks where a notice ends up. With a working sink it arrives there complete and nothing is
 * printed; with none, or one that throws, its text goes to standard error. Both tests send the
 * same sample notice and run the call with the two output streams captured, so they can compare
 * what was printed. A last test holds the list of notice codes to one form and to no repeats.
 */
#include "lib/base/notice.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "support/notice_log.h"

namespace tundrel {
namespace {

Notice backup_notice() {
  return Notice{std::string(notice_codes::BACKUP_CREATED), NoticeLevel::info, vmap({{"path", "/d/b.bak"}}),
                "backup created: /d/b.bak"};
}

struct Output {
  std::string out, err;
};

// googletest keeps one capture per stream, so calls must not nest. An exception out of f would
// skip the two Get calls and leave the capture on, which is why the failing-sink test puts its
// EXPECT_NO_THROW inside f.
template <typename F>
Output captured(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Output o;
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

TEST(NoticeTest, ASinkGetsTheNoticeAndNothingIsPrinted) {
  test::NoticeLog log;
  Output o = captured([&] { report_notice(log.sink(), backup_notice()); });
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(log.notices().size(), 1u);
  const Notice n = log.notices()[0];
  EXPECT_EQ(n.code, "store.backup_created");
  EXPECT_EQ(n.level, NoticeLevel::info);
  EXPECT_EQ(n.params, vmap({{"path", "/d/b.bak"}}));
  EXPECT_EQ(n.text, "backup created: /d/b.bak");
}

// Without a sink, or with one that fails, the line still reaches the user, and
// never standard output (the command line's JSON).
TEST(NoticeTest, WithoutAWorkingSinkTheTextGoesToStandardError) {
  struct Case {
    const char* name;
    NoticeSink sink;
  } cases[] = {
      {"no sink", NoticeSink()},
      {"a sink that throws", [](const Notice&) { throw std::runtime_error("window gone"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output o = captured([&] { EXPECT_NO_THROW(report_notice(c.sink, backup_notice())); });
    EXPECT_EQ(o.out, "");
    // The line end is added by the reporting; the notice's own text has none.
    EXPECT_EQ(o.err, "backup created: /d/b.bak\n");
  }
}

TEST(NoticeTest, LevelNamesAndCodes) {
  EXPECT_EQ(notice_level_name(NoticeLevel::info), "info");
  EXPECT_EQ(notice_level_name(NoticeLevel::warning), "warning");
  // Dotted lower-case codes, each once: the text layer keys its texts on them.
  const std::regex dotted(R"([a-z]+(\.[a-z_]+)+)");
  std::set<std::string_view> seen;
  for (std::string_view code : notice_codes::ALL) {
    EXPECT_TRUE(std::regex_match(std::string(code), dotted)) << code;
    // insert gives false in second when the code is already in the set, so a repeat is named in
    // the failure.
    EXPECT_TRUE(seen.insert(code).second) << code << " twice";
  }
}

}  // namespace
}  // namespace tundrel
