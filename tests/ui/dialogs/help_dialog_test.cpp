/*
 * Drives a HelpDialog against a fake release server and checks its layout, contact copying,
 * feedback sending and manual update check. The fixture builds each dialog with the manifest and
 * feedback addresses of that server and records the dialog's two signals and its start callback in
 * vectors. The helpers send and check click a button and wait for the matching vector to grow,
 * then hand back what the dialog reported. A route therefore has to be set on the server before
 * the click that uses it, and a check also needs a BoxAnswerer in place first.
 */
#include "app_gui/ui/dialogs/help_dialog.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include "app_gui/i18n.h"
#include "app_gui/ui/icon_names.h"
#include "app_gui/ui/icons.h"
#include "lib/io/json_io.h"
#include "support/fake_release_server.h"
#include "support/test_support.h"
#include "../box_answerer.h"
#include "../modal_answer.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;
using test::BoxAnswerer;
using test::FakeReleaseServer;
using test::ReleaseRoute;
using test::TempDir;
using test::wait_until;

// One run of the start callback given to the dialog, kept as plain strings. Of the
// PlatformReleaseInfo only the platform key is kept.
struct StartCall {
  std::string version;
  std::string notes;
  std::string platform_key;
  std::string source;
};

class HelpDialogTest : public ::testing::Test {
 protected:
  // Qt widgets need a running application object, so it is made sure of before the first test
  // builds a dialog.
  static void SetUpTestSuite() { test::ensure_application("help_dialog_test"); }
  // Many expectations are literal English texts, so the language is set again before each test.
  void SetUp() override { set_language("en"); }

  // An empty program_root is replaced by empty_root, a temporary directory without pictures, so
  // the optional images stay out unless a test supplies its own root. The callbacks capture the
  // fixture, so the dialog must not outlive it; the tests keep it in a local unique_ptr, which
  // ends before the fixture does.
  std::unique_ptr<HelpDialog> make_dialog(const fs::path& program_root = {}) {
    UpdateEndpoints e;
    e.release_url = "https://tundrel.example/download";
    e.manifest_url = server.url("/latest.json");
    e.feedback_url = server.url("/feedback");
    e.support_email = "help@tundrel.example";
    e.support_group = "123456789";
    e.allow_loopback_http = true;
    auto d = std::make_unique<HelpDialog>(
        nullptr, "1.3.9", e, program_root.empty() ? empty_root.path() : program_root,
        [this](const std::string& v, const std::string& n, const PlatformReleaseInfo& p, const std::string& s) {
          starts.push_back({v, n, p.platform_key, s});
        },
        "linux");
    // The lambdas have no context object, so these connections last until the dialog, their
    // sender, is destroyed.
    QObject::connect(d.get(), &HelpDialog::feedback_finished,
                     [this](bool ok, const QString& code) { feedback.emplace_back(ok, code.toStdString()); });
    QObject::connect(d.get(), &HelpDialog::update_check_finished,
                     [this](const QString& outcome) { checks.push_back(outcome.toStdString()); });
    return d;
  }
  // Sends one text and gives the status line shown afterwards, or "no result" when no
  // feedback_finished signal came in time.
  std::string send(HelpDialog& d, const std::string& text) {
    d.feedback_editor()->setPlainText(QString::fromStdString(text));
    // Counted before the click, so results of earlier sends do not end the wait: with two already
    // recorded, it waits for the third.
    const std::size_t before = feedback.size();
    d.submit_button()->click();
    if (!wait_until([&] { return feedback.size() > before; })) return "no result";
    return d.feedback_status()->text().toStdString();
  }
  // Runs one update check and gives its newest outcome, such as "latest". The tests create a
  // BoxAnswerer before calling this, to deal with the message box that a check brings up.
  std::string check(HelpDialog& d) {
    const std::size_t before = checks.size();
    d.check_update_button()->click();
    if (!wait_until([&] { return checks.size() > before; })) return "no result";
    return checks.back();
  }

  // GoogleTest builds a new fixture for each test, so the server has no routes from another test
  // and the three vectors start empty.
  FakeReleaseServer server;
  TempDir empty_root;
  std::vector<StartCall> starts;
  std::vector<std::pair<bool, std::string>> feedback;
  std::vector<std::string> checks;
};

TEST_F(HelpDialogTest, HoldsTheFeedbackAndAboutGroups) {
  auto d = make_dialog();
  EXPECT_EQ(d->windowTitle().toStdString(), "Help and feedback");
  EXPECT_GE(d->minimumWidth(), 620);
  EXPECT_GE(d->minimumHeight(), 560);
  auto* scroll = d->findChild<QScrollArea*>("helpScrollArea");
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(d->findChild<QGroupBox*>("helpFeedbackGroup")->title().toStdString(), "Feedback and support");
  EXPECT_EQ(d->findChild<QGroupBox*>("helpAboutGroup")->title().toStdString(), "About");
  EXPECT_EQ(d->findChild<QPushButton*>("helpCloseButton")->text().toStdString(), "Close");

  // What one contact row must show: its copy button, and the label line holding the contact
  // itself.
  struct Copy {
    QToolButton* button;
    const char* name;
    const char* tooltip;
    const char* line;
  };
  for (const Copy& c : {Copy{d->email_copy_button(), "feedbackEmailCopyButton", "Copy the e-mail address",
                             "E-mail: help@tundrel.example"},
                        Copy{d->group_copy_button(), "feedbackQqCopyButton", "Copy the group number",
                             "QQ group: 123456789"}}) {
    EXPECT_EQ(c.button->objectName().toStdString(), c.name);
    EXPECT_EQ(c.button->size(), QSize(22, 22));
    EXPECT_EQ(c.button->iconSize(), QSize(14, 14));
    EXPECT_EQ(c.button->toolTip().toStdString(), c.tooltip);
    EXPECT_EQ(c.button->accessibleName().toStdString(), c.tooltip);
    // Becomes true only when a label has exactly the expected text and can be selected with the
    // mouse, so a failure means either a missing line or one that cannot be selected.
    bool found = false;
    for (QLabel* l : d->findChildren<QLabel*>())
      if (l->text().toStdString() == c.line) found = (l->textInteractionFlags() & Qt::TextSelectableByMouse) != 0;
    EXPECT_TRUE(found) << c.line;
  }
  EXPECT_EQ(d->feedback_editor()->height(), 76);
  EXPECT_EQ(d->feedback_editor()->placeholderText().toStdString(), t("settings.feedbackPlaceholder"));
  // What a submission carries is said before it is sent.
  const std::string disclosure = d->findChild<QLabel*>("feedbackDisclosureLabel")->text().toStdString();
  // Substring checks: the wording around them may change, but the version given to the constructor
  // has to appear.
  EXPECT_NE(disclosure.find("1.3.9"), std::string::npos) << disclosure;
  EXPECT_NE(disclosure.find("Linux"), std::string::npos) << disclosure;

  auto* about = d->findChild<QLabel*>("settingsAboutLabel");
  ASSERT_NE(about, nullptr);
  // The two settings belong together: rich text turns the anchor into a link, and
  // openExternalLinks lets a click open it without a handler.
  EXPECT_EQ(about->textFormat(), Qt::RichText);
  EXPECT_TRUE(about->openExternalLinks());
  const std::string html = about->text().toStdString();
  EXPECT_NE(html.find("v1.3.9"), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"https://tundrel.example/download\">Tundrel</a>"), std::string::npos) << html;
  EXPECT_EQ(d->check_update_button()->text().toStdString(), "Check for updates");
  EXPECT_GE(d->check_update_button()->minimumWidth(), 140);
  // The pictures are optional assets: none here.
  EXPECT_EQ(d->findChild<QLabel*>("settingsFeedbackQr"), nullptr);
  EXPECT_EQ(d->findChild<QLabel*>("settingsSupportLabel"), nullptr);
}

// Writes both pictures below a program root of its own, then builds the dialog on it. The source
// is twice as wide as high, and both results keep that shape: 400x200 becomes 92x46 for the group
// code and 380x190 for the support picture.
TEST_F(HelpDialogTest, ThePicturesShowWhenTheirAssetsExist) {
  TempDir root;
  // QImage::save does not create directories, so the path has to exist first.
  fs::create_directories(root / "app_gui" / "assets");
  QImage square(400, 200, QImage::Format_RGB32);
  square.fill(Qt::darkBlue);
  ASSERT_TRUE(square.save(QString::fromStdString((root / "app_gui/assets/qq-group-qrcode.png").string())));
  ASSERT_TRUE(square.save(QString::fromStdString((root / "app_gui/assets/donate.png").string())));
  // Built after the files are saved, since the labels are looked up right after construction.
  auto d = make_dialog(root.path());
  auto* qr = d->findChild<QLabel*>("settingsFeedbackQr");
  ASSERT_NE(qr, nullptr);
  EXPECT_EQ(qr->pixmap().size(), QSize(92, 46));
  EXPECT_EQ(qr->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(qr->toolTip().toStdString(), t("settings.feedbackQrTooltip"));
  ASSERT_NE(d->findChild<QLabel*>("settingsSupportLabel"), nullptr);
  EXPECT_EQ(d->findChild<QLabel*>("settingsSupportPicture")->size(), QSize(380, 190));
}

// Each copy button puts its value on the clipboard, reports it in the status line and changes its
// own tooltip and icon, then goes back to its first look by itself.
TEST_F(HelpDialogTest, CopyingPutsTheContactOnTheClipboardForAMoment) {
  auto d = make_dialog();
  struct Case {
    QToolButton* button;
    const char* value;
    const char* status;
    const char* tooltip;
  };
  for (const Case& c : {Case{d->email_copy_button(), "help@tundrel.example", "E-mail address copied.",
                             "Copy the e-mail address"},
                        Case{d->group_copy_button(), "123456789", "Group number copied.", "Copy the group number"}}) {
    // click() runs the connected slots before it returns, so the next checks need no wait.
    c.button->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.value);
    EXPECT_EQ(d->feedback_status()->text().toStdString(), c.status);
    EXPECT_EQ(c.button->toolTip().toStdString(), "Copied");
    // Equal cache keys mean the same icon data. The comparison relies on get_icon giving back a
    // shared icon for the same name and size; two icons built separately would have different
    // keys.
    EXPECT_EQ(c.button->icon().cacheKey(), get_icon(Icons::CHECK, 14).cacheKey());
    // The tooltip is waited for first; the icon is compared only once the button has gone back.
    EXPECT_TRUE(wait_until([&] { return c.button->toolTip().toStdString() == c.tooltip; }, 5000));
    EXPECT_EQ(c.button->icon().cacheKey(), get_icon(Icons::COPY, 14).cacheKey());
  }
}

TEST_F(HelpDialogTest, FeedbackIsSentAndItsResultShown) {
  auto d = make_dialog();
  // Blanks alone count as no message: the dialog answers at once and the button stays usable.
  d->feedback_editor()->setPlainText("   ");
  d->submit_button()->click();
  EXPECT_EQ(d->feedback_status()->text().toStdString(), "Write something before sending.");
  EXPECT_TRUE(d->submit_button()->isEnabled());

  server.set("/feedback", ReleaseRoute{200, R"({"ok": true})"});
  d->feedback_editor()->setPlainText("The grid is great");
  // Not the send helper, because the state between click and answer is checked here, before the
  // test waits for the result.
  d->submit_button()->click();
  // Disabled until the answer is in: one submission at a time.
  EXPECT_FALSE(d->submit_button()->isEnabled());
  EXPECT_EQ(d->submit_button()->text().toStdString(), t("settings.feedbackSending"));
  ASSERT_TRUE(wait_until([&] { return !feedback.empty(); }));
  EXPECT_TRUE(d->submit_button()->isEnabled());
  EXPECT_EQ(d->submit_button()->text().toStdString(), "Send feedback");
  EXPECT_EQ(d->feedback_status()->text().toStdString(), t("settings.feedbackSuccess"));
  EXPECT_TRUE(d->feedback_editor()->toPlainText().isEmpty());
  auto requests = server.requests("/feedback");
  // Exactly one request also proves that the blank attempt above never reached the server.
  ASSERT_EQ(requests.size(), 1u);
  Value body = parse_json(requests[0].body);
  EXPECT_EQ(body.get("message").as_string(), "The grid is great");
  EXPECT_EQ(body.get("version").as_string(), "1.3.9");
  EXPECT_EQ(body.get("language").as_string(), "") << "the help dialog has no language choice";
}

// Three ways for the server to refuse, tried on one dialog. Each must name its error, leave the
// editor's text alone and free the button for another try.
TEST_F(HelpDialogTest, AFailedSendKeepsTheText) {
  auto d = make_dialog();
  struct Case {
    ReleaseRoute route;
    std::string status;
  };
  // The error shown is the body's "error" field if there is one (rate_limited), else the HTTP
  // status for a failed request (503 with an empty body), else server_error when a 200 answer says
  // ok is false.
  const Case cases[] = {
      {ReleaseRoute{429, R"({"error": "rate_limited"})"},
       t("settings.feedbackFailedWithError", vmap({{"error", "rate_limited"}}))},
      {ReleaseRoute{503, ""}, t("settings.feedbackFailedWithError", vmap({{"error", "503"}}))},
      {ReleaseRoute{200, R"({"ok": false})"}, t("settings.feedbackFailedWithError", vmap({{"error", "server_error"}}))},
  };
  for (const Case& c : cases) {
    server.set("/feedback", c.route);
    EXPECT_EQ(send(*d, "keep me"), c.status);
    EXPECT_EQ(d->feedback_editor()->toPlainText().toStdString(), "keep me");
    EXPECT_TRUE(d->submit_button()->isEnabled());
  }
  EXPECT_TRUE(server.requests("/nothing").empty());
}

TEST_F(HelpDialogTest, TheManualCheckTellsWhatItFound) {
  auto d = make_dialog();
  // Shown for real, because later steps tell from isVisible whether the dialog stayed open or
  // closed.
  d->show();
  {
    server.set("/latest.json", ReleaseRoute{500, "down", "text/plain"});
    BoxAnswerer boxes;
    EXPECT_EQ(check(*d), "failed");
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].title, "Check for updates");
    // rfind with position 0 finds the text only at the very start, so this is a prefix check; the
    // reason after it is looked for separately.
    EXPECT_EQ(boxes.seen()[0].text.rfind("Could not check for updates: ", 0), 0u) << boxes.seen()[0].text;
    EXPECT_NE(boxes.seen()[0].text.find("HTTP 500"), std::string::npos);
    EXPECT_TRUE(d->check_update_button()->isEnabled());
    EXPECT_EQ(d->check_update_button()->text().toStdString(), "Check for updates");
  }
  for (const char* same : {"1.3.9", "1.3.9.0", "1.2"}) {
    server.set("/latest.json", ReleaseRoute{200, dump_json(vmap({{"version", same}}))});
    // A new one each round, so seen() holds just this round's box.
    BoxAnswerer boxes;
    EXPECT_EQ(check(*d), "latest") << same;
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text, "You are using the latest version.");
  }
  // The notes are 300 characters long, while the box and the start callback are both expected to
  // get the first 200.
  server.set("/latest.json",
             ReleaseRoute{200, dump_json(vmap({{"version", "1.4.0"}, {"release_notes", std::string(300, 'n')}}))});
  {
    // Declining must leave the dialog open and start nothing.
    BoxAnswerer later("Later");
    EXPECT_EQ(check(*d), "newer");
    ASSERT_EQ(later.seen().size(), 1u);
    EXPECT_EQ(later.seen()[0].text, "Tundrel 1.4.0 is available");
    EXPECT_EQ(later.seen()[0].informative, t("main.newReleaseBackupWarning"));
    EXPECT_EQ(later.seen()[0].detailed, std::string(200, 'n'));
    // The box's own details toggle comes after the two choices.
    const std::vector<std::string>& buttons = later.seen()[0].buttons;
    // Guards the range below, which reads two entries.
    ASSERT_GE(buttons.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(buttons.begin(), buttons.begin() + 2),
              (std::vector<std::string>{"Download", "Later"}));
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(starts.empty());
  }
  {
    BoxAnswerer update("Download");
    EXPECT_EQ(check(*d), "newer");
    // Waited for separately, since check returns on the finished signal and the start callback may
    // come after it.
    EXPECT_TRUE(wait_until([&] { return !starts.empty(); }));
    EXPECT_FALSE(d->isVisible()) << "choosing the update closes the help dialog";
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].version, "1.4.0");
    EXPECT_EQ(starts[0].notes, std::string(200, 'n'));
    EXPECT_EQ(starts[0].platform_key, "linux");
    EXPECT_EQ(starts[0].source, "manual_update_start");
  }
}

}  // namespace
}  // namespace tundrel
