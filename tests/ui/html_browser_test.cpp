/*
 * Checks that HTML is written to a new owner-only file in the temporary directory and that the
 * file's URL is passed to the opener. A recording opener stands in for the real one, so no browser
 * starts; it captures a local vector and is therefore removed before the test ends.
 */
#include "app_gui/ui/html_browser.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>

#include <filesystem>

#include "support/test_support.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;

TEST(HtmlBrowserTest, WritesAPrivateFileAndOpensItsUrl) {
  static int argc = 1;
  static char name[] = "html_browser_test";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  test::TempDir tmp;
  test::ScopedEnv tmp_env("TMPDIR", tmp.path().c_str());

  std::vector<QUrl> opened;
  set_url_opener_for_testing([&](const QUrl& url) {
    opened.push_back(url);
    return true;
  });
  const QString html = QStringLiteral("<html><body>冻存 sheet</body></html>");
  const QString path = open_html_in_browser(html);
  ASSERT_FALSE(path.isEmpty());
  EXPECT_TRUE(path.endsWith(".html"));
  // The temporary path may run through a symbolic link, so it is resolved before the comparison.
  EXPECT_EQ(QFileInfo(path).absolutePath().toStdString(), fs::canonical(tmp.path()).string());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), html.toUtf8());
  // Owner read and write is mode 0600; no bit for group or others may be set.
  EXPECT_EQ(fs::status(path.toStdString()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(path));

  const QString second = open_html_in_browser("<p>x</p>", ".htm");
  EXPECT_TRUE(second.endsWith(".htm"));
  EXPECT_NE(second, path) << "a new file every time";

  // A file that cannot be created is reported, and nothing is opened.
  EXPECT_TRUE(open_html_in_browser("<p>x</p>", "/no-such-dir/x.html").isEmpty());
  // The two successful calls account for both URLs, so the failed one added none.
  EXPECT_EQ(opened.size(), 2u);
  set_url_opener_for_testing({});
}

}  // namespace
}  // namespace tundrel
