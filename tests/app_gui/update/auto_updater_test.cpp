/*
 * Takes an update through its stages: deriving the installer's file name from the URL, downloading
 * into a private temporary directory, checking the SHA-256 digest, and the script text used for
 * the hand-over. The fixture serves installers from a loopback server and records the callbacks,
 * so tests can call single stages or run the whole update and compare what was reported. Stages
 * that fail must end in exactly one error, no completion and an empty temporary directory.
 */
#include "app_gui/update/auto_updater.h"

#include <gtest/gtest.h>

#include <mutex>

#include "lib/platform/digest.h"
#include "support/fake_release_server.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;
using test::FakeReleaseServer;
using test::ReleaseRoute;
using test::TempDir;

TEST(InstallerFileName, TakesTheDecodedLastSegmentOrThePlatformsDefault) {
  struct Case {
    const char* url;
    const char* platform;
    const char* name;
  };
  // The query and fragment are cut off before the name is taken, and %2D is decoded to a hyphen. A
  // URL that ends in a slash or has no path gives no segment, so the name is built from the
  // version and platform.
  const Case cases[] = {
      {"https://dl.example/r/Tundrel-Setup-1.4.0.exe", "windows", "Tundrel-Setup-1.4.0.exe"},
      {"https://dl.example/r/Tundrel-1.4.0-macOS.pkg?sig=abc#x", "macos", "Tundrel-1.4.0-macOS.pkg"},
      {"https://dl.example/r/Tundrel%2DSetup_1.4.0.exe", "windows", "Tundrel-Setup_1.4.0.exe"},
      {"https://dl.example/r/", "windows", "Tundrel-Setup-1.4.0.exe"},
      {"https://dl.example", "macos", "Tundrel-1.4.0-macOS.pkg"},
  };
  for (const Case& c : cases) EXPECT_EQ(installer_file_name(c.url, "1.4.0", c.platform), c.name) << c.url;
}

TEST(InstallerFileName, RefusesNamesOutsideTheSafeCharacters) {
  // The check has to run on the decoded name: %2F, %5C and %2E%2E turn into a slash, a backslash
  // and ".." only after decoding. A bad name throws; it does not fall back to the default name.
  for (const char* url : {"https://dl.example/r/setup%20now.exe", "https://dl.example/r/..%2F..%2Fevil.exe",
                          "https://dl.example/r/%2E%2E", "https://dl.example/r/a%00b.exe",
                          "https://dl.example/r/安装.exe", "https://dl.example/r/x;rm.exe",
                          "https://dl.example/r/a%5Cb.exe"}) {
    EXPECT_THROW(installer_file_name(url, "1.4.0", "windows"), std::runtime_error) << url;
  }
}

TEST(UpdateScripts, QuoteEveryPathTheyName) {
  // The install directory ends in a percent sign on purpose. A batch file expands text between
  // percent signs as variables, so a literal one must be doubled, and the path is expected as
  // "100%%".
  const std::string win = windows_update_script(4242, "C:\\Temp\\tundrel_update_ab\\Setup.exe",
                                                "C:\\Program Files\\Tundrel 100%", "1.4.0",
                                                "C:\\Temp\\tundrel_update_ab");
  EXPECT_NE(win.find("tasklist /FI \"PID eq 4242\""), std::string::npos) << win;
  EXPECT_NE(win.find("\"C:\\Temp\\tundrel_update_ab\\Setup.exe\" /SILENT /UPDATE /NORESTART "
                     "/DIR=\"C:\\Program Files\\Tundrel 100%%\""),
            std::string::npos)
      << win;
  EXPECT_NE(win.find("Tundrel-1.4.0.exe"), std::string::npos);
  EXPECT_NE(win.find("rmdir /s /q \"C:\\Temp\\tundrel_update_ab\""), std::string::npos);

  // A single quote cannot be escaped inside a single-quoted shell string. The script has to close
  // the string, add an escaped quote and reopen it, which turns it's into 'it'\''s'.
  const std::string mac = macos_update_script(77, "/tmp/it's/Tundrel.pkg", "/tmp/it's");
  // Signal 0 delivers nothing and only tests whether the process exists, which lets the script
  // find out when the application has gone.
  EXPECT_NE(mac.find("kill -0 77"), std::string::npos);
  // With -W, open returns only once the program it started has quit, so the script can wait for
  // the installer.
  EXPECT_NE(mac.find("open -W '/tmp/it'\\''s/Tundrel.pkg'"), std::string::npos) << mac;
  EXPECT_NE(mac.find("open '/Applications/Tundrel.app'"), std::string::npos);
  EXPECT_NE(mac.find("rm -rf '/tmp/it'\\''s'"), std::string::npos);
}

TEST(DownloadProgressText, ShowsMegabytesWithOneDecimal) {
  // A megabyte is 1024 * 1024 bytes here: 1572864 / 1048576 = 1.5.
  EXPECT_EQ(download_progress_text(1572864, 10485760), "Downloading update... (1.5 MB / 10.0 MB)");
  EXPECT_EQ(download_progress_text(0, 524288), "Downloading update... (0.0 MB / 0.5 MB)");
}

// An updater on a loopback server, with every callback recorded.
class AutoUpdaterTest : public ::testing::Test {
 protected:
  // Filled without a lock, so it suits tests that call the updater directly and read the record
  // after the call returns. The test that starts a thread uses its own guarded variable.
  struct Recorded {
    std::vector<std::pair<int, std::string>> progress;
    std::vector<std::string> errors;
    std::vector<std::pair<bool, std::string>> completions;
  };
  std::shared_ptr<AutoUpdater> updater(const std::string& path, const std::string& sha256,
                                       const std::string& platform = "windows") {
    AutoUpdaterCallbacks cb;
    // The callbacks hold a pointer to the fixture, so an updater made here must not report
    // anything after the fixture is gone.
    cb.progress = [this](int p, const std::string& t) { record.progress.emplace_back(p, t); };
    cb.error = [this](const std::string& t) { record.errors.push_back(t); };
    cb.completed = [this](bool ok, const std::string& t) { record.completions.emplace_back(ok, t); };
    AutoUpdaterOptions options;
    options.platform_key = platform;
    options.expected_sha256 = sha256;
    // The test server speaks plain http, which is refused unless this is set.
    options.allow_loopback_http = true;
    // Each update creates its directory below this one, which is what lets temp_is_empty() detect
    // leftovers.
    options.temp_parent = temp.path();
    return std::make_shared<AutoUpdater>("1.4.0", "notes", server.url(path), std::move(cb), options);
  }
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const auto& [p, t] : record.progress) out.push_back(p);
    return out;
  }
  bool temp_is_empty() const { return fs::is_empty(temp.path()); }

  FakeReleaseServer server;
  TempDir temp;
  Recorded record;
  // 24676 bytes, deliberately not a multiple of 8192, so a reader working in blocks of that size
  // also meets a partial last block.
  const std::string installer = std::string(3 * 8192 + 100, 'I');
};

TEST_F(AutoUpdaterTest, DownloadsWithProgressWhenTheLengthIsKnown) {
  server.set("/Tundrel-Setup-1.4.0.exe", ReleaseRoute{200, installer, "application/octet-stream"});
  auto u = updater("/Tundrel-Setup-1.4.0.exe", platform::sha256_hex(installer));
  fs::path file = u->download_installer();
  EXPECT_EQ(file.filename(), "Tundrel-Setup-1.4.0.exe");
  EXPECT_EQ(file.parent_path(), u->temp_dir());
  // Checks only the prefix, since the rest of the directory name is not fixed.
  EXPECT_EQ(file.parent_path().filename().string().rfind("tundrel_update_", 0), 0u);
  EXPECT_EQ(test::read_file(file), installer);
  EXPECT_EQ(server.requests("/Tundrel-Setup-1.4.0.exe").at(0).header("User-Agent"), "Tundrel");
  // The checks below index the second entry from the end, so there must be at least a connecting,
  // a downloading and a completion entry.
  ASSERT_GE(record.progress.size(), 3u);
  EXPECT_EQ(record.progress.front(), std::make_pair(0, std::string("Connecting to download server...")));
  EXPECT_EQ(record.progress.back(), std::make_pair(100, std::string("Download complete")));
  // Between them: rising percentages of the known length.
  std::vector<int> p = percents();
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  // The whole installer is about 0.02 MB, so both sizes round to 0.0.
  EXPECT_EQ(record.progress[record.progress.size() - 2].second, "Downloading update... (0.0 MB / 0.0 MB)");
  EXPECT_NO_THROW(u->verify_installer(file));
  // Calling download_installer() directly leaves the file in place for the next stage, so the test
  // has to clean up itself; a failing run_update() does that on its own.
  u->cleanup();
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(AutoUpdaterTest, WithoutContentLengthOnlyZeroAndHundredAreShown) {
  ReleaseRoute chunked{200, installer, "application/octet-stream"};
  // A chunked answer carries no total length, so no percentage can be worked out between the start
  // and the end.
  chunked.chunked = true;
  server.set("/Tundrel-Setup-1.4.0.exe", chunked);
  auto u = updater("/Tundrel-Setup-1.4.0.exe", platform::sha256_hex(installer));
  fs::path file = u->download_installer();
  EXPECT_EQ(test::read_file(file), installer);
  std::vector<int> p = percents();
  // The list has one entry per progress callback, so this also rules out extra reports that repeat
  // 0.
  EXPECT_EQ(p, (std::vector<int>{0, 100}));
}

TEST_F(AutoUpdaterTest, ATamperedInstallerIsRefusedWithTheReasonAndRemoved) {
  server.set("/Tundrel-Setup-1.4.0.exe", ReleaseRoute{200, installer + "tampered", "application/octet-stream"});
  // The digest belongs to the original bytes while the server sends eight more. The download
  // therefore succeeds and the update fails at verification.
  auto u = updater("/Tundrel-Setup-1.4.0.exe", platform::sha256_hex(installer));
  u->run_update();
  ASSERT_EQ(record.errors.size(), 1u);
  EXPECT_EQ(record.errors[0].rfind("Installation failed: ", 0), 0u) << record.errors[0];
  EXPECT_NE(record.errors[0].find("SHA-256"), std::string::npos) << record.errors[0];
  EXPECT_NE(record.errors[0].find(platform::sha256_hex(installer)), std::string::npos);
  EXPECT_TRUE(record.completions.empty());
  // The updater is still alive at this point, so the removal is done by run_update() and not by
  // its destructor.
  EXPECT_TRUE(temp_is_empty()) << "the refused installer is not left behind";
}

TEST_F(AutoUpdaterTest, EveryFailingStepReachesTheErrorCallbackAndLeavesNothing) {
  server.set("/Tundrel-Setup-1.4.0.exe", ReleaseRoute{200, installer, "application/octet-stream"});
  server.set("/missing.exe", ReleaseRoute{404, "gone", "text/plain"});
  struct Case {
    const char* name;
    const char* path;
    std::string sha256;
    const char* platform;
    const char* prefix;
    const char* reason;
  };
  const std::string good = platform::sha256_hex(installer);
  // The prefix tells the stage that failed: platform, file name and HTTP errors belong to the
  // download, a missing digest to the installation. The row with a good digest and a working
  // download is compiled only where no hand-over exists; on Windows or macOS it would go on to
  // start an installer.
  const Case cases[] = {
      {"no digest in the manifest", "/Tundrel-Setup-1.4.0.exe", "", "windows", "Installation failed: ", "SHA-256"},
      {"unsupported platform", "/Tundrel-Setup-1.4.0.exe", good, "linux", "Download failed: ",
       AUTO_UPDATE_UNSUPPORTED},
      {"server says 404", "/missing.exe", good, "windows", "Download failed: ", "HTTP 404"},
      {"bad file name", "/bad%20name.exe", good, "windows", "Download failed: ", "file name"},
#if !defined(_WIN32) && !defined(__APPLE__)
      {"no hand-over on this system", "/Tundrel-Setup-1.4.0.exe", good, "windows", "Installation failed: ",
       AUTO_UPDATE_UNSUPPORTED},
#endif
  };
  for (const Case& c : cases) {
    // Callbacks append, so without the reset the count of one error would fail from the second row
    // on.
    record = Recorded{};
    updater(c.path, c.sha256, c.platform)->run_update();
    ASSERT_EQ(record.errors.size(), 1u) << c.name;
    EXPECT_EQ(record.errors[0].rfind(c.prefix, 0), 0u) << c.name << ": " << record.errors[0];
    EXPECT_NE(record.errors[0].find(c.reason), std::string::npos) << c.name << ": " << record.errors[0];
    // run_update() reports this before its first check, so it is present even when the platform or
    // name is refused at once.
    EXPECT_EQ(record.progress.at(0), std::make_pair(0, std::string("Preparing update..."))) << c.name;
    EXPECT_TRUE(record.completions.empty()) << c.name;
    EXPECT_TRUE(temp_is_empty()) << c.name;
  }
}

TEST_F(AutoUpdaterTest, PlainHttpIsRefusedUnlessLoopbackIsAllowed) {
  server.set("/Tundrel-Setup-1.4.0.exe", ReleaseRoute{200, installer, "application/octet-stream"});
  // Only the error callback is set, so the updater has to cope with progress and completion
  // callbacks that were never assigned.
  AutoUpdaterCallbacks cb;
  cb.error = [this](const std::string& t) { record.errors.push_back(t); };
  AutoUpdaterOptions options;
  options.platform_key = "windows";
  options.expected_sha256 = platform::sha256_hex(installer);
  options.temp_parent = temp.path();
  AutoUpdater u("1.4.0", "", server.url("/Tundrel-Setup-1.4.0.exe"), cb, options);
  u.run_update();
  ASSERT_EQ(record.errors.size(), 1u);
  EXPECT_NE(record.errors[0].find("only https"), std::string::npos) << record.errors[0];
  // The scheme is refused before any connection is made, not after a response.
  EXPECT_TRUE(server.requests("/Tundrel-Setup-1.4.0.exe").empty());
}

TEST_F(AutoUpdaterTest, StartUpdateRunsOnAThreadOfItsOwn) {
  // The extra byte makes verification fail, so the thread ends with an error on every platform and
  // never reaches the hand-over.
  server.set("/Tundrel-Setup-1.4.0.exe", ReleaseRoute{200, installer + "x", "application/octet-stream"});
  std::mutex mu;
  std::condition_variable cv;
  std::string error;
  AutoUpdaterCallbacks cb;
  // Runs on the updater's thread and refers to locals of this test, which is why the test must
  // wait for it before returning.
  cb.error = [&](const std::string& t) {
    std::lock_guard<std::mutex> lock(mu);
    error = t;
    cv.notify_all();
  };
  AutoUpdaterOptions options;
  options.platform_key = "windows";
  options.expected_sha256 = platform::sha256_hex(installer);
  options.allow_loopback_http = true;
  options.temp_parent = temp.path();
  auto u = std::make_shared<AutoUpdater>("1.4.0", "", server.url("/Tundrel-Setup-1.4.0.exe"), cb, options);
  u->start_update();
  u.reset();  // the thread keeps what it needs
  std::unique_lock<std::mutex> lock(mu);
  // The predicate covers an error that arrives before the wait begins as well as spurious
  // wake-ups. The time limit turns a callback that never comes into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !error.empty(); }));
  EXPECT_NE(error.find("SHA-256"), std::string::npos) << error;
}

}  // namespace
}  // namespace tundrel
