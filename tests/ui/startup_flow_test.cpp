/*
 * Runs the start-up release check and the update dialog against a local fake server, first on a
 * bare StartupFlow and then inside the real MainWindow. In the first half a host struct of
 * callbacks records saved configurations, opened pages and quits, so a test can read what the flow
 * did. The check is asynchronous: a test starts it, turns the event loop until an outcome arrives,
 * and then looks at the dialog. A version counts as announced once its dialog closes; that is
 * written to the configuration file, which the next flow or window reads as a restart would.
 */
#include "app_gui/ui/startup_flow.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>

#include "app_gui/application/dataset_use_cases.h"
#include "app_gui/app_info.h"
#include "app_gui/gui_config.h"
#include "app_gui/i18n.h"
#include "app_gui/ui/dialogs/help_dialog.h"
#include "app_gui/ui/main_window.h"
#include "lib/io/json_io.h"
#include "lib/io/yaml_io.h"
#include "lib/paths/app_storage.h"
#include "lib/platform/digest.h"
#include "lib/store/file_store.h"
#include "support/fake_release_server.h"
#include "support/test_support.h"
#include "box_answerer.h"
#include "modal_answer.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;
using test::BoxAnswerer;
using test::FakeReleaseServer;
using test::ReleaseRoute;
using test::TempDir;
using test::wait_until;

// The manifest has no platforms entry, so a flow that reads it finds no package for its platform.
// The test of the tampered installer builds its own.
std::string manifest(const std::string& version, const std::string& notes = "Fixes and speed-ups") {
  return dump_json(vmap({{"version", version}, {"release_notes", notes}}));
}

// A flow as the window builds it, on a configuration file of its own, with the
// browser and the quit recorded instead of done.
class StartupFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensure_application("startup_flow_test"); }
  // The configuration file does not exist yet, and loading it must not create it: tests later rely
  // on its absence to show that nothing was saved.
  void SetUp() override {
    set_language("en");
    config = load_gui_config(config_file);
  }

  // Each flow made here stands for one program start. The callbacks capture the fixture, so flows
  // of the same test share config, counters and lists. An empty manifest_url means the fake
  // server's own manifest.
  std::unique_ptr<StartupFlow> make_flow(const std::string& platform = "linux", std::string manifest_url = {}) {
    StartupFlowHost host;
    host.window = &window;
    host.app_version = "1.3.9";
    host.endpoints.release_url = "https://tundrel.example/download";
    host.endpoints.manifest_url = manifest_url.empty() ? server.url("/latest.json") : manifest_url;
    host.endpoints.statistics_url = server.url("/stats");
    host.endpoints.allow_loopback_http = true;
    // The explicit Value& matters: without it the lambda would return a copy, and what the flow
    // remembers would not reach the config that save_config writes.
    host.gui_config = [this]() -> Value& { return config; };
    host.save_config = [this] {
      save_gui_config(config, config_file);
      ++saves;
    };
    // The dialog deletes itself once closed. The list holds QPointers, which turn null at that
    // moment, so it can keep old entries without dangling.
    host.show_nonblocking_dialog = [this](QDialog* d) {
      d->setAttribute(Qt::WA_DeleteOnClose, true);
      dialogs.emplace_back(d);
      d->show();
    };
    // Returning true tells the flow that the page was opened.
    host.open_url = [this](const QUrl& url) {
      opened.push_back(url.toString().toStdString());
      return true;
    };
    host.quit_application = [this] { ++quits; };
    host.platform_name = platform;
    auto flow = std::make_unique<StartupFlow>(std::move(host));
    QObject::connect(flow.get(), &StartupFlow::release_check_finished,
                     [this](const QString& outcome) { outcomes.push_back(outcome.toStdString()); });
    return flow;
  }
  // Runs the start-up check to its end; its outcome.
  std::string run_check(StartupFlow& flow) {
    // Outcomes pile up over all flows of a test, so the end of this check is seen by the list
    // growing, not by it being non-empty.
    const std::size_t before = outcomes.size();
    flow.check_release_notice_once();
    // On a timeout the text "no outcome" is returned, so the caller's comparison fails with a
    // readable value and back() is not called on an empty list.
    if (!wait_until([&] { return outcomes.size() > before; })) return "no outcome";
    return outcomes.back();
  }
  // A closed dialog may still wait for its deferred deletion, so a non-null pointer is not enough
  // and visibility is checked too.
  QDialog* open_update_dialog() const {
    for (const auto& d : dialogs)
      if (d && d->isVisible() && d->objectName() == "updateDialog") return d;
    return nullptr;
  }
  // Reads the file and not the config in memory, so a test that compares this value proves the
  // save as well.
  std::string stored_last_notified() const {
    if (!fs::exists(config_file)) return "(no file)";
    return std::string(load_yaml_file(config_file).get("last_notified_release").as_string());
  }

  // config_file is initialized from dir and must stay below it. The window member is a QWidget,
  // which needs an application object; SetUpTestSuite has made one before the fixture is
  // constructed.
  FakeReleaseServer server;
  TempDir dir;
  fs::path config_file = dir / "config.yaml";
  Value config;
  QWidget window;
  std::vector<QPointer<QDialog>> dialogs;
  std::vector<std::string> opened;
  std::vector<std::string> outcomes;
  int saves = 0;
  int quits = 0;
};

TEST_F(StartupFlowTest, ANewerVersionIsAnnouncedOnceAndNotAgainAfterARestart) {
  server.set("/latest.json", ReleaseRoute{200, manifest("1.4.0")});
  auto flow = make_flow();
  // The flow calls itself 1.3.9, so 1.4.0 is newer and gets a dialog.
  EXPECT_EQ(run_check(*flow), "shown");
  QDialog* dialog = open_update_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle().toStdString(), "New version available");
  EXPECT_EQ(dialog->findChild<QLabel*>("updateDialogHeadline")->text().toStdString(), "Tundrel 1.4.0 is available");
  // Once per start: asking again fetches nothing more.
  flow->check_release_notice_once();
  // The short wait gives a second request time to reach the server, so the count of 1 below means
  // something.
  QTest::qWait(50);
  EXPECT_EQ(server.requests("/latest.json").size(), 1u);

  // Nothing is remembered while the dialog is open; "Later" remembers it.
  EXPECT_EQ(stored_last_notified(), "(no file)");
  dialog->findChild<QPushButton*>("updateDialogLaterButton")->click();
  EXPECT_EQ(stored_last_notified(), "1.4.0");
  EXPECT_EQ(saves, 1);

  // The next start reads the saved file and stays quiet about 1.4.0 ...
  config = load_gui_config(config_file);
  auto restarted = make_flow();
  EXPECT_EQ(run_check(*restarted), "none");
  EXPECT_EQ(open_update_dialog(), nullptr);
  // ... but not about a newer one.
  server.set("/latest.json", ReleaseRoute{200, manifest("1.4.1")});
  auto later = make_flow();
  EXPECT_EQ(run_check(*later), "shown");
  ASSERT_NE(open_update_dialog(), nullptr);
  // Closing the window without pressing a button counts as announced too, just as "Later" does.
  open_update_dialog()->close();
  EXPECT_EQ(stored_last_notified(), "1.4.1");
}

TEST_F(StartupFlowTest, AnOlderOrEqualVersionShowsNothingAndWritesNothing) {
  // Equal versions come in three spellings: a leading v and a trailing .0 make no difference.
  // 1.3.0 and 0.9 are lower, and 1.4.0-beta is not announced although its numbers are higher. An
  // empty version also ends quietly with "none", not "failed".
  for (const char* version : {"1.3.9", "v1.3.9", "1.3.9.0", "1.3.0", "0.9", "1.4.0-beta", ""}) {
    server.set("/latest.json", ReleaseRoute{200, manifest(version)});
    auto flow = make_flow();
    EXPECT_EQ(run_check(*flow), "none") << version;
    EXPECT_EQ(open_update_dialog(), nullptr) << version;
  }
  // Checked after the loop, so it covers the flows of all seven versions together.
  EXPECT_EQ(saves, 0);
  EXPECT_FALSE(fs::exists(config_file));
}

TEST_F(StartupFlowTest, ABrokenOrSlowManifestNeverBlocksTheWindow) {
  std::string gone_url;
  {
    // This server lives just for the block. Its address is kept, so a later request goes to a port
    // where it no longer listens.
    FakeReleaseServer gone;
    gone_url = gone.url("/latest.json");
  }
  // The slow answer is valid but names 1.3.0, older than 1.3.9, so the expected outcome is "none":
  // slowness alone is not a failure.
  ReleaseRoute slow{200, manifest("1.3.0")};
  slow.delay = std::chrono::milliseconds(1500);
  struct Case {
    const char* name;
    ReleaseRoute route;
    const char* outcome;
    bool unreachable;
  };
  const Case cases[] = {
      {"server error", ReleaseRoute{500, "oops", "text/plain"}, "failed", false},
      {"not json", ReleaseRoute{200, "<html></html>", "text/html"}, "failed", false},
      {"not an object", ReleaseRoute{200, "[1, 2]"}, "failed", false},
      {"slow", slow, "none", false},
      {"no server", ReleaseRoute{}, "failed", true},
  };
  for (const Case& c : cases) {
    server.set("/latest.json", c.route);
    auto flow = make_flow("linux", c.unreachable ? gone_url : std::string());
    StartupFlow* f = flow.get();
    // The GUI thread keeps turning while the check is out.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    testing::internal::CaptureStdout();
    const std::size_t before = outcomes.size();
    f->check_release_notice_once();
    // If the check ran inside the call, the window would hang for as long as the server takes. The
    // outcome must therefore arrive later, through the event loop.
    EXPECT_EQ(outcomes.size(), before) << c.name << ": the check must not finish inside the call";
    const bool finished = wait_until([&] { return outcomes.size() > before; });
    // The capture is ended before the ASSERT below, which could leave the test early and keep
    // standard output redirected.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished) << c.name;
    EXPECT_EQ(outcomes.back(), c.outcome) << c.name;
    // A refused connection may come back before the 10 ms ticker's first turn;
    // a slow answer must leave the GUI thread turning meanwhile.
    if (c.route.delay.count() > 0) EXPECT_GT(ticks, 0) << c.name;
    if (std::string(c.outcome) == "failed") {
      // rfind with position 0 looks at the start of the text alone, so this asks for output
      // beginning with the prefix. A check that doesn't fail must print nothing.
      EXPECT_EQ(out.rfind("[VersionCheck] ", 0), 0u) << c.name << ": " << out;
    } else {
      EXPECT_EQ(out, "") << c.name;
    }
    EXPECT_EQ(open_update_dialog(), nullptr) << c.name;
    if (std::string(c.name) == "slow") {
      // At one tick per 10 ms, a wait of 1500 ms has room for about 150. Asking for 20 leaves
      // slack for a busy machine but still fails if the thread was blocked.
      EXPECT_GE(ticks, 20) << "events were processed during the wait";
    }
  }
}

TEST_F(StartupFlowTest, TheDialogShowsReleaseNotesAsPlainText) {
  auto flow = make_flow();
  const std::string notes = "<b>bold</b> <img src=x onerror=alert(1)> <a href=\"javascript:alert(1)\">x</a>\n# Big";
  // With an empty platforms value the result carries no package for Linux, so the dialog has the
  // release page alone to offer.
  PlatformReleaseInfo linux_info = resolve_platform_release_info(Value(), std::string_view("linux"));
  flow->show_update_dialog("1.4.0", notes, linux_info);
  QDialog* dialog = open_update_dialog();
  ASSERT_NE(dialog, nullptr);
  auto* browser = dialog->findChild<QTextBrowser*>("updateDialogNotes");
  ASSERT_NE(browser, nullptr);
  // Rendered as HTML or Markdown, the notes would lose their tags or the # sign in toPlainText().
  // Getting the same string back proves that they were put in as plain text.
  EXPECT_EQ(browser->toPlainText().toStdString(), notes);
  EXPECT_GE(browser->minimumHeight(), 220);
  EXPECT_GE(dialog->minimumWidth(), 560);
  // No download of its own on Linux: the button says so.
  auto* update = dialog->findChild<QPushButton*>("updateDialogUpdateButton");
  EXPECT_EQ(update->text().toStdString(), "Download");
  EXPECT_TRUE(update->isDefault());
  dialog->findChild<QPushButton*>("updateDialogCopyButton")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "https://tundrel.example/download");
  dialog->findChild<QPushButton*>("updateDialogOpenButton")->click();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://tundrel.example/download"}));
  dialog->close();

  // Empty notes are replaced by the translated default text, so the box is not left blank.
  flow->show_update_dialog("1.4.1", "", linux_info);
  ASSERT_NE(open_update_dialog(), nullptr);
  EXPECT_EQ(open_update_dialog()->findChild<QTextBrowser*>("updateDialogNotes")->toPlainText().toStdString(),
            t("main.releaseNotesDefault"));
  open_update_dialog()->close();
}

TEST_F(StartupFlowTest, OnLinuxTheUpdateOpensTheDownloadPage) {
  auto flow = make_flow();
  struct Case {
    const char* name;
    std::string package;
    std::string release_url;
    std::string opened;
    const char* box_title;
  };
  const Case cases[] = {
      {"the platform's package", "https://dl.example/tundrel.AppImage", "https://tundrel.example/download",
       "https://dl.example/tundrel.AppImage", "Download the update"},
      {"else the release page", "", "https://tundrel.example/download", "https://tundrel.example/download",
       "Download the update"},
  };
  for (const Case& c : cases) {
    // The list belongs to the fixture and still holds the page of the previous case.
    opened.clear();
    PlatformReleaseInfo info = resolve_platform_release_info(Value(), std::string_view("linux"));
    // With a package address the flow opens that; with an empty one it falls back to the release
    // page from the endpoints.
    info.download_url = c.package;
    // The answerer has to be in place before the update starts, because the message box appears
    // during the call that follows.
    BoxAnswerer boxes;
    flow->start_automatic_update("1.4.0", "", info);
    EXPECT_EQ(opened, (std::vector<std::string>{c.opened})) << c.name;
    ASSERT_EQ(boxes.seen().size(), 1u) << c.name;
    EXPECT_EQ(boxes.seen()[0].title, c.box_title) << c.name;
    EXPECT_NE(boxes.seen()[0].text.find("Linux"), std::string::npos) << boxes.seen()[0].text;
  }
  EXPECT_TRUE(server.requests("/stats").empty());
}

TEST_F(StartupFlowTest, ATamperedInstallerIsRefusedWithTheReason) {
  const std::string installer(20000, 'I');
  // The server sends 20004 bytes, the installer plus four more, while the manifest below gives the
  // SHA-256 of the first 20000. The download itself succeeds, and the digest comparison is what
  // must stop it.
  server.set("/Tundrel-Setup-1.4.0.exe", ReleaseRoute{200, installer + "evil", "application/octet-stream"});
  server.set("/stats", ReleaseRoute{200, "{}"});
  server.set("/latest.json",
             ReleaseRoute{200, dump_json(vmap({{"version", "1.4.0"},
                                               {"platforms", vmap({{"windows", vmap({{"download_url", server.url("/Tundrel-Setup-1.4.0.exe")},
                                                                                       {"sha256", platform::sha256_hex(installer)}})}})}}))});
  // The platform name is passed in, so the Windows path can run on another system. It selects the
  // manifest's windows entry, and as that has a package the button reads "Update now" instead of
  // "Download".
  auto flow = make_flow("win32");
  std::vector<std::pair<bool, std::string>> finished;
  QObject::connect(flow.get(), &StartupFlow::update_finished,
                   [&](bool ok, const QString& text) { finished.emplace_back(ok, text.toStdString()); });
  ASSERT_EQ(run_check(*flow), "shown");
  QDialog* dialog = open_update_dialog();
  ASSERT_NE(dialog, nullptr);
  auto* update = dialog->findChild<QPushButton*>("updateDialogUpdateButton");
  EXPECT_EQ(update->text().toStdString(), "Update now");

  BoxAnswerer boxes;
  update->click();
  // The download runs in the background, so the result comes through update_finished after click()
  // has returned.
  ASSERT_TRUE(wait_until([&] { return !finished.empty(); }));
  EXPECT_FALSE(finished[0].first);
  ASSERT_EQ(boxes.seen().size(), 1u);
  EXPECT_EQ(boxes.seen()[0].title, "Update failed");
  EXPECT_EQ(boxes.seen()[0].text.rfind("Installation failed: ", 0), 0u) << boxes.seen()[0].text;
  EXPECT_NE(boxes.seen()[0].text.find("SHA-256"), std::string::npos) << boxes.seen()[0].text;
  // The flow asks the application to quit when an installer takes over. After a refusal the
  // program must stay open.
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(stored_last_notified(), "1.4.0") << "the dialog closed, so the version counts as announced";
  // The progress dialog is gone, and no statistics left without consent.
  EXPECT_TRUE(wait_until([&] { return window.findChild<QProgressDialog*>("updateProgressDialog") == nullptr; }));
  EXPECT_TRUE(server.requests("/stats").empty());
}

// The window: the check after the first show, and the help button.
class WindowUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensure_application("startup_flow_test"); }
  // MainWindow reads its configuration when it is built, so the dataset and the file must be
  // written first. The saved endpoints point at the fake server, and allow_loopback_http lets the
  // window use plain HTTP to it.
  void SetUp() override {
    set_install_dir_for_testing(install.path());
    data_root = root.path() / "data";
    fs::path p = data_root / "inventories" / "cells" / "inventory.yaml";
    FileStore store(data_root);
    DatasetLifecycleUseCase(store).write_inventory_yaml(p);
    save_gui_config(vmap({{"data_root", data_root.string()},
                          {"yaml_path", p.string()},
                          {"language", "en"},
                          {"update_service", vmap({{"manifest_url", server.url("/latest.json")},
                                                   {"feedback_url", server.url("/feedback")},
                                                   {"allow_loopback_http", true}})}}));
  }
  void TearDown() override { set_install_dir_for_testing({}); }

  FakeReleaseServer server;
  TempDir root;
  TempDir install;
  // root is declared above and must stay there, since both this line and settings_env read its
  // path while the fixture is being built.
  test::ScopedEnv config_env{"TUNDREL_CONFIG_ROOT", root.path().c_str()};
  test::ScopedEnv data_env{"TUNDREL_DATA_ROOT", nullptr};
  // On Linux, QSettings keeps its files under XDG_CONFIG_HOME, so this holds the window's settings
  // inside the temporary directory.
  test::ScopedEnv settings_env{"XDG_CONFIG_HOME", root.path().c_str()};
  fs::path data_root;
};

TEST_F(WindowUpdateTest, TheFirstShowChecksForAReleaseUnlessTheEnvironmentSaysNot) {
  // The window compares against the program's real version, so the manifest names one far above
  // it.
  server.set("/latest.json", ReleaseRoute{200, manifest("999.0.0")});
  {
    test::ScopedEnv on{"TUNDREL_NO_UPDATE_CHECK", nullptr};
    MainWindow w;
    w.show();
    // The check starts after the window is shown and then waits for the server, so the dialog is
    // not there when show() returns.
    ASSERT_TRUE(wait_until([&] { return w.findChild<QDialog*>("updateDialog") != nullptr; }));
    EXPECT_EQ(w.open_dialog_count(), 1u);
    EXPECT_EQ(w.findChild<QDialog*>("updateDialog")->findChild<QLabel*>("updateDialogHeadline")->text().toStdString(),
              "Tundrel 999.0.0 is available");
    w.findChild<QDialog*>("updateDialog")->findChild<QPushButton*>("updateDialogLaterButton")->click();
    // The remembered version must be in the window's own configuration and in the file, which the
    // next line reads back.
    EXPECT_EQ(w.gui_config().get("last_notified_release").as_string(), "999.0.0");
    EXPECT_EQ(load_gui_config().get("last_notified_release").as_string(), "999.0.0");
  }
  EXPECT_EQ(server.requests("/latest.json").size(), 1u);
  {
    test::ScopedEnv off{"TUNDREL_NO_UPDATE_CHECK", "1"};
    MainWindow w;
    w.show();
    // A request that isn't made can't be waited for, so the test gives a stray one 600 ms to
    // appear. The server's count must still be 1 afterwards, the request of the first window.
    QTest::qWait(600);
    w.close();
  }
  EXPECT_EQ(server.requests("/latest.json").size(), 1u) << "a suppressed window asks nothing";
}

TEST_F(WindowUpdateTest, TheHelpButtonOpensTheHelpDialog) {
  test::ScopedEnv off{"TUNDREL_NO_UPDATE_CHECK", "1"};
  MainWindow w;
  QToolButton* help = w.toolbar_buttons().at(2);
  EXPECT_TRUE(help->isEnabled());
  std::string title;
  // The answer must be set up before the click: the dialog is modal, so click() returns only after
  // this handler has closed it.
  test::ModalAnswer<HelpDialog> answer([&](HelpDialog* d) {
    title = d->windowTitle().toStdString();
    d->reject();
  });
  help->click();
  EXPECT_EQ(answer.failure(), "");
  EXPECT_EQ(title, "Help and feedback");
}

TEST_F(WindowUpdateTest, TheStatisticsConsentIsOffUntilTheUserTicksItAndIsSaved) {
  test::ScopedEnv off{"TUNDREL_NO_UPDATE_CHECK", "1"};
  MainWindow w;
  bool shown_unticked = false;
  test::ModalAnswer<HelpDialog> answer([&](HelpDialog* d) {
    ASSERT_NE(d->statistics_consent_box(), nullptr);
    // The state is read before the click changes it. It is kept in a variable and checked outside,
    // after the dialog has closed.
    shown_unticked = !d->statistics_consent_box()->isChecked();
    d->statistics_consent_box()->click();
    // The dialog is rejected, not accepted, and the consent is still expected in the file, so
    // ticking the box saves it without a further confirmation.
    d->reject();
  });
  w.toolbar_buttons().at(2)->click();
  EXPECT_EQ(answer.failure(), "");
  EXPECT_TRUE(shown_unticked) << "off by default";
  // The path is missing if nothing was saved. An empty Value then takes its place, so the test
  // fails with a comparison instead of dereferencing null.
  EXPECT_EQ(load_gui_config().at_path("update_service.share_statistics")
                ? *load_gui_config().at_path("update_service.share_statistics")
                : Value(),
            Value(true));
}

}  // namespace
}  // namespace tundrel
