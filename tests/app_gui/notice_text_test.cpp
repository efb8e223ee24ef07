// The window's lines for the core's notices, in both languages, for notices
// the core itself produced: a translation whose placeholders do not match the
// values the core hands over would show the core's own line instead.
#include "app_gui/notice_text.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app_gui/i18n.h"
#include "lib/document/inventory_stats.h"
#include "lib/paths/data_root_migration.h"
#include "lib/platform/encoding.h"
#include "lib/store/file_store.h"
#include "lib/store/file_store_fixture.h"
#include "support/notice_log.h"

namespace tundrel {
namespace {

using test::write_file;

class NoticeTextTest : public test::FileStoreTest {
 protected:
  void TearDown() override { set_language("en"); }

  // One notice of every code, each told by the code that tells it in use.
  std::map<std::string, Notice> core_notices() {
    test::NoticeLog log;
    WriteOptions options;
    options.notices = log.sink();
    test::CapturedOutput quiet;

    // A 1x2 box holding one tube: both capacity warnings.
    store.write_yaml(test::document(vlist({test::record(1, 1, 1)}), test::layout(1, 2, vlist({1}))), dataset("a"), options);
    // The second write takes a backup.
    store.write_yaml(test::one_record_document("v2"), dataset("a"), options);
    // A backup directory that is a file, an audit directory that is a file,
    // a file that does not parse: three safety steps fail.
    store.write_yaml(test::one_record_document(), dataset("b"));
    write_file(backup_dir("b"), "x");
    store.write_yaml(test::one_record_document("v2"), dataset("b"), options);
    fs::create_directories(dataset_dir("c"));
    write_file(dataset_dir("c") / "audit", "x");
    store.write_yaml(test::one_record_document(), dataset("c"), options);
    put(dataset("d"), "meta: [broken\n");
    store.write_yaml(test::one_record_document(), dataset("d"), options);

    write_file(root.path() / "big.yaml", std::string(1572864, 'x'));
    emit_yaml_size_warning(root.path() / "big.yaml", log.sink(), 1.0);

    const std::string garbled = platform::decode_codepage_to_utf8("样本取出", "GBK").value();
    put(root.path() / "garbled.yaml",
        test::document(vlist({test::record(8, 1, 1, garbled)})));
    store.load_yaml(root.path() / "garbled.yaml", log.sink());

    test::TempDir from, to, outside;
    fs::create_directories(from.path() / "migrate");
    fs::create_symlink(outside.path(), from.path() / "migrate" / "out");
    migrate_data_root(from.path(), to.path() / "root", log.sink());
    quiet.stop();

    std::map<std::string, Notice> out;
    for (const Notice& n : log.notices()) out.emplace(n.code, n);
    // Computing the warnings never fails on a real document: this one is made by hand.
    out.emplace(std::string(notice_codes::WARNINGS_FAILED),
                Notice{std::string(notice_codes::WARNINGS_FAILED), NoticeLevel::warning, vmap({{"reason", "boom"}}),
                       "warning: failed to compute capacity warnings: boom"});
    return out;
  }
};

TEST_F(NoticeTextTest, EveryCodeReadsTranslatedInBothLanguages) {
  const std::map<std::string, Notice> notices = core_notices();
  std::set<std::string> codes;
  for (const auto& [code, n] : notices) codes.insert(code);
  std::set<std::string> all(std::begin(notice_codes::ALL), std::end(notice_codes::ALL));
  ASSERT_EQ(codes, all);

  for (const char* language : {"en", "zh-CN"}) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(set_language(language));
    for (const auto& [code, n] : notices) {
      SCOPED_TRACE(code);
      const std::string line = notice_text(n);
      EXPECT_NE(line, n.text) << "no translation, or one whose placeholders the core does not fill";
      EXPECT_EQ(line.find('{'), std::string::npos) << line;
    }
  }

  const auto value = [&](std::string_view code, const char* key) {
    return notices.at(std::string(code)).params.get(key).text();
  };
  ASSERT_TRUE(set_language("en"));
  EXPECT_EQ(notice_text(notices.at("store.backup_created")), "Backup created: " + value("store.backup_created", "path"));
  EXPECT_EQ(notice_text(notices.at("store.capacity_total_low")),
            "Capacity warning: only 1 empty positions left in the whole tank (threshold 20)");
  EXPECT_EQ(notice_text(notices.at("store.capacity_box_low")),
            "Capacity warning: box 1 has only 1 empty positions left (threshold 5)");
  EXPECT_EQ(notice_text(notices.at("store.file_size_large")),
            "File size warning: big.yaml is 1.50 MB (threshold 1.0 MB); consider archiving records that have long "
            "been inactive");
  // In Chinese the occupancy lines read as the audit log keeps them.
  ASSERT_TRUE(set_language("zh-CN"));
  for (std::string_view code : {notice_codes::CAPACITY_TOTAL_LOW, notice_codes::CAPACITY_BOX_LOW})
    EXPECT_EQ("[WARN] " + notice_text(notices.at(std::string(code))), notices.at(std::string(code)).text) << code;
  EXPECT_EQ("⚠️  " + notice_text(notices.at("store.file_size_large")), notices.at("store.file_size_large").text);
  EXPECT_EQ(notice_text(notices.at("store.backup_created")), "已创建备份：" + value("store.backup_created", "path"));
}

TEST_F(NoticeTextTest, WithoutAFittingTranslationTheCoresLineShows) {
  ASSERT_TRUE(set_language("en"));
  struct Case {
    const char* name;
    Notice notice;
  } cases[] = {
      {"unknown code", Notice{"store.not_a_code", NoticeLevel::info, vmap({{"path", "/p"}}), "as printed"}},
      {"a value the translation names is missing",
       Notice{std::string(notice_codes::BACKUP_CREATED), NoticeLevel::info, Value::make_map(), "as printed"}},
      {"values that are not a map",
       Notice{std::string(notice_codes::BACKUP_CREATED), NoticeLevel::info, Value("/p"), "as printed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(notice_text(c.notice), "as printed") << c.name;
}

TEST_F(NoticeTextTest, ASystemNoticeCarriesTheTranslatedLineAndTheValues) {
  ASSERT_TRUE(set_language("en"));
  Notice n{std::string(notice_codes::CAPACITY_BOX_LOW), NoticeLevel::warning,
           vmap({{"box", "3"}, {"empty", 2}, {"threshold", 5}}), "[WARN] 容量预警: 盒子 3 仅剩 2 个空位 (阈值 5)"};
  Value notice = system_notice_of(n);
  EXPECT_EQ(notice.as_map().keys(),
            (std::vector<std::string>{"type", "code", "level", "text", "source", "timeout_ms", "data"}));
  EXPECT_EQ(notice.get("code"), Value("store.capacity_box_low"));
  EXPECT_EQ(notice.get("level"), Value("warning"));
  EXPECT_EQ(notice.get("text"), Value("Capacity warning: box 3 has only 2 empty positions left (threshold 5)"));
  EXPECT_EQ(notice.get("source"), Value("file_store"));
  EXPECT_EQ(notice.get("data"), n.params);
  EXPECT_EQ(notice_translation_key("store.backup_created"), "notices.store.backup_created");
}

}  // namespace
}  // namespace tundrel
