/*
 * Checks for a new release, announces it in a dialog and carries out the update the user asks for.
 * The check runs in the background and its result either ends in a signal or opens the dialog. The
 * dialog's update button leads to a page in the browser or to the automatic updater, whose
 * callbacks are queued back to the GUI thread. The host supplies the window, endpoints and
 * configuration, and its optional functions are tested before use.
 */
#include "app_gui/ui/startup_flow.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>

#include <iostream>

#include "app_gui/i18n.h"
#include "app_gui/ui/detached_call.h"
#include "app_gui/ui/dialogs/message_boxes.h"
#include "app_gui/ui/ui_text.h"
#include "app_gui/update/auto_updater.h"
#include "app_gui/update/feedback.h"
#include "app_gui/update/release_check.h"

namespace tundrel {

namespace {

// What the background check hands back: a non-empty error means it failed, and no error with no
// notice means there is nothing to announce.
struct NoticeCheck {
  std::optional<ReleaseNotice> notice;
  std::string error;
};

// Sends the updater's callbacks, from its thread, to the flow on the GUI thread.
template <typename F>
void post_to(QPointer<StartupFlow> flow, F f) {
  // Without an application object there is nothing to deliver the call to, so it is dropped.
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // The application is the receiver, and the flow is looked at only inside the queued call. There,
  // a flow deleted in the meantime reads as null and the call does nothing.
  QMetaObject::invokeMethod(
      app,
      [flow, f] {
        if (flow) f(flow.data());
      },
      Qt::QueuedConnection);
}

}  // namespace

StartupFlow::StartupFlow(StartupFlowHost host, QObject* parent) : QObject(parent), host_(std::move(host)) {}

// The host's opener takes precedence over the desktop's; the result tells the callers whether to
// report a failure.
bool StartupFlow::open_url(const QString& url) {
  const QUrl target(url);
  return host_.open_url ? host_.open_url(target) : QDesktopServices::openUrl(target);
}

// The flag is set before the work starts and is not reset here, so a failed check is not repeated
// by the same flow.
void StartupFlow::check_release_notice_once() {
  if (release_check_started_) return;
  release_check_started_ = true;
  const std::string url = host_.endpoints.manifest_url;
  const bool loopback = host_.endpoints.allow_loopback_http;
  const std::string app_version = host_.app_version;
  const std::string platform = host_.platform_name;
  // Stays in place when there is no configuration or when the stored value is not a string.
  std::string last_notified = "0.0.0";
  if (host_.gui_config) {
    const Value& v = host_.gui_config().get("last_notified_release");
    if (v.is_string()) last_notified = std::string(v.as_string());
  }
  // The work function holds copies of all its inputs and does not use this or the host, so the
  // configuration is read only before it starts.
  run_detached<NoticeCheck>(
      this,
      [url, loopback, app_version, last_notified, platform] {
        NoticeCheck out;
        ManifestFetch fetch = fetch_release_manifest(url, loopback);
        if (!fetch.ok) {
          out.error = fetch.error;
          return out;
        }
        // An empty platform name is passed as no platform at all, not as an empty name.
        out.notice = decide_release_notice(fetch.manifest, app_version, last_notified,
                                           platform.empty() ? std::nullopt : std::optional<std::string_view>(platform));
        return out;
      },
      [this](const NoticeCheck& result) {
        // Each result emits release_check_finished once, with failed, none or shown. A failure is
        // only logged and opens no dialog.
        if (!result.error.empty()) {
          std::cout << "[VersionCheck] " << result.error << std::endl;
          emit release_check_finished(QStringLiteral("failed"));
          return;
        }
        if (!result.notice) {
          emit release_check_finished(QStringLiteral("none"));
          return;
        }
        show_update_dialog(result.notice->version, result.notice->release_notes, result.notice->platform);
        emit release_check_finished(QStringLiteral("shown"));
      });
}

// Builds the announcement and shows it without waiting for an answer. Copy and open leave it on
// screen, while later and update close it; what follows happens in the connected handlers.
void StartupFlow::show_update_dialog(const std::string& version, const std::string& release_notes,
                                     const PlatformReleaseInfo& platform) {
  auto* dialog = new QDialog(host_.window);
  dialog->setObjectName("updateDialog");
  dialog->setWindowTitle(ui_t("main.newReleaseTitle"));
  dialog->setMinimumWidth(560);
  dialog->resize(560, 460);
  auto* layout = new QVBoxLayout(dialog);

  auto* headline = new QLabel(ui_t("main.newReleaseHeadline", vmap({{"version", version}})), dialog);
  headline->setObjectName("updateDialogHeadline");
  headline->setTextFormat(Qt::PlainText);  // the version comes from the manifest
  headline->setWordWrap(true);
  QFont bold = headline->font();
  bold.setBold(true);
  bold.setPixelSize(14);
  headline->setFont(bold);
  layout->addWidget(headline);

  auto* notes = new QTextBrowser(dialog);
  notes->setObjectName("updateDialogNotes");
  notes->setMinimumHeight(220);
  notes->setOpenExternalLinks(true);
  // Plain text: the manifest's notes are never read as markup.
  notes->setPlainText(release_notes.empty() ? ui_t("main.releaseNotesDefault") : qstr(release_notes));
  layout->addWidget(notes, 1);

  auto* warning = new QLabel(ui_t("main.newReleaseBackupWarning"), dialog);
  warning->setObjectName("updateDialogWarning");
  warning->setWordWrap(true);
  layout->addWidget(warning);

  auto* row = new QHBoxLayout();
  row->addStretch(1);
  // The label matches what start_automatic_update will do: install when the platform has
  // auto_update, otherwise open an address in the browser.
  auto* update = new QPushButton(ui_t(platform.auto_update ? "main.newReleaseUpdate" : "main.newReleaseDownload"), dialog);
  update->setObjectName("updateDialogUpdateButton");
  update->setDefault(true);
  auto* copy = new QPushButton(ui_t("main.newReleaseCopy"), dialog);
  copy->setObjectName("updateDialogCopyButton");
  auto* open = new QPushButton(ui_t("main.newReleaseOpen"), dialog);
  open->setObjectName("updateDialogOpenButton");
  auto* later = new QPushButton(ui_t("main.newReleaseLater"), dialog);
  later->setObjectName("updateDialogLaterButton");
  for (QPushButton* b : {update, copy, open, later}) row->addWidget(b);
  layout->addLayout(row);

  // Copied into the handlers, which run after this function has returned.
  const QString release_url = qstr(host_.endpoints.release_url);
  connect(copy, &QPushButton::clicked, dialog, [release_url] {
    if (QClipboard* clipboard = QGuiApplication::clipboard())
      clipboard->setText(release_url);
    else
      std::cout << "[VersionCheck] no clipboard to copy the release page to" << std::endl;
  });
  connect(open, &QPushButton::clicked, dialog, [this, release_url] {
    if (!open_url(release_url)) std::cout << "[VersionCheck] cannot open " << stdstr(release_url) << std::endl;
  });
  connect(later, &QPushButton::clicked, dialog, &QDialog::reject);
  // The dialog is accepted first and the update starts from the event loop, once the closing has
  // run its course, because the update may open modal boxes of its own. The details are captured
  // by value, as the references do not outlast this call.
  connect(update, &QPushButton::clicked, dialog, [this, dialog, version, release_notes, platform] {
    dialog->accept();
    QTimer::singleShot(0, this, [this, version, release_notes, platform] {
      start_automatic_update(version, release_notes, platform, "auto_update_start");
    });
  });
  // However it closes, this version has been announced.
  connect(dialog, &QDialog::finished, this, [this, version] {
    if (!host_.gui_config) return;
    Value& config = host_.gui_config();
    const Value& current = config.get("last_notified_release");
    // When this version is already recorded, the configuration is neither changed nor saved again.
    if (current.is_string() && current.as_string() == version) return;
    config.set("last_notified_release", version);
    if (host_.save_config) host_.save_config();
  });

  // Without a presenter from the host, the dialog is set to delete itself on closing.
  if (host_.show_nonblocking_dialog) {
    host_.show_nonblocking_dialog(dialog);
  } else {
    dialog->setAttribute(Qt::WA_DeleteOnClose, true);
    dialog->show();
  }
  emit update_dialog_shown(dialog);
}

// Without auto_update this opens an address in the browser and ends. Otherwise it asks for consent
// on macOS, shows the progress dialog and starts the updater. update_finished comes from
// on_update_done, so the paths that return early do not emit it.
void StartupFlow::start_automatic_update(const std::string& version, const std::string& release_notes,
                                         const PlatformReleaseInfo& platform, const std::string& source) {
  QWidget* parent = host_.window;
  const std::string package = platform.download_url;
  // The release page replaces a missing package address for the manual path only; the updater
  // below is given the package address itself.
  const std::string target = package.empty() ? host_.endpoints.release_url : package;
  const bool macos = platform.platform_key == "macos";

  if (!platform.auto_update) {
    if (target.empty()) {
      show_warning_message(parent, ui_t("main.updateFailed"), ui_t("main.updateManualNoUrl"));
      return;
    }
    // The success message follows only if the address could be opened; otherwise the warning names
    // it.
    if (!open_url(qstr(target))) {
      show_warning_message(parent, ui_t("main.updateFailed"), qstr("cannot open " + target));
      return;
    }
    show_info_message(parent, ui_t("main.updateManualTitle"),
                      macos ? ui_t("main.updateManualMessageMacos")
                            : ui_t("main.updateManualMessage", vmap({{"platform", platform.platform_name}})));
    return;
  }

  if (macos) {
    MessageBoxContent content;
    content.title = ui_t("main.macosUpdatePreInstallTitle");
    content.text = ui_t("main.macosUpdatePreInstallMessage");
    content.icon = QMessageBox::Warning;
    QMessageBox* box = create_message_box(parent, content);
    QPushButton* proceed = box->addButton(ui_t("main.macosUpdatePreInstallContinue"), QMessageBox::AcceptRole);
    box->addButton(ui_t("common.cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(proceed);
    box->exec();
    // Only the continue button goes on; cancelling or closing the box ends the update here. The
    // clicked button is read before the box is scheduled for deletion.
    const bool go_on = box->clickedButton() == proceed;
    box->deleteLater();
    if (!go_on) return;
  }

  // A release page can be opened but not installed, so the automatic path stops without a package
  // address.
  if (package.empty()) {
    show_warning_message(parent, ui_t("main.updateFailed"), ui_t("main.updateManualNoUrl"));
    return;
  }

  // Placed after the prompt and the address check, so a cancelled or impossible update is not
  // reported.
  report_update_get(version, source, host_.endpoints);

  // A dialog left from an earlier run is closed before progress_ is pointed at the new one.
  if (progress_) progress_->close();
  auto* progress = new QProgressDialog(parent);
  progress->setObjectName("updateProgressDialog");
  progress->setWindowTitle(ui_t("main.updatingTitle"));
  progress->setLabelText(QStringLiteral("Initializing..."));
  progress->setRange(0, 100);
  progress->setValue(0);
  // A null button removes the cancel button, as nothing here could act on it.
  progress->setCancelButton(nullptr);
  progress->setWindowModality(Qt::ApplicationModal);
  // With the defaults, reaching 100 would reset and hide the dialog before the updater has
  // reported its end. on_update_done closes it instead.
  progress->setAutoClose(false);
  progress->setAutoReset(false);
  // Zero removes Qt's usual delay before a progress dialog appears.
  progress->setMinimumDuration(0);
  progress->setAttribute(Qt::WA_DeleteOnClose, true);
  progress_ = progress;
  // Kept for on_update_done, which receives only the outcome and a text.
  updating_platform_key_ = platform.platform_key;
  progress->show();

  QPointer<StartupFlow> flow(this);
  AutoUpdaterCallbacks callbacks;
  // The three callbacks hold a guarded pointer instead of this, and turn the text into a QString
  // of their own before queueing, since the reference is good only during the call.
  callbacks.progress = [flow](int percent, const std::string& text) {
    post_to(flow, [percent, text = qstr(text)](StartupFlow* f) { f->on_update_progress(percent, text); });
  };
  callbacks.completed = [flow](bool success, const std::string& text) {
    post_to(flow, [success, text = qstr(text)](StartupFlow* f) { f->on_update_done(success, text, false); });
  };
  callbacks.error = [flow](const std::string& text) {
    post_to(flow, [text = qstr(text)](StartupFlow* f) { f->on_update_done(false, text, true); });
  };
  AutoUpdaterOptions options;
  options.platform_key = platform.platform_key;
  options.expected_sha256 = platform.sha256;
  options.allow_loopback_http = host_.endpoints.allow_loopback_http;
  auto updater = std::make_shared<AutoUpdater>(version, release_notes, package, std::move(callbacks), options);
  updater->start_update();
}

// Progress that arrives when the dialog is gone is ignored.
void StartupFlow::on_update_progress(int percent, const QString& text) {
  if (!progress_) return;
  progress_->setValue(percent);
  progress_->setLabelText(text);
}

// Takes both endings of the updater. The error callback's text is shown as it is, a completed run
// without success gets a prefix, and a success leads to quitting the application.
void StartupFlow::on_update_done(bool success, const QString& text, bool is_error) {
  if (progress_) progress_->close();
  QWidget* parent = host_.window;
  if (is_error) {
    show_warning_message(parent, ui_t("main.updateFailed"), text);
  } else if (success) {
    const bool macos = updating_platform_key_ == "macos";
    // On macOS a fixed message replaces the updater's text.
    show_info_message(parent, ui_t("main.updateComplete"), macos ? ui_t("main.macosUpdatePostInstallMessage") : text);
    // The script waits for this process to end before it installs.
    auto quit = host_.quit_application;
    // The delay lets this method return, and update_finished go out, before the application quits.
    QTimer::singleShot(300, this, [quit] {
      if (quit)
        quit();
      else
        QCoreApplication::quit();
    });
  } else {
    show_warning_message(parent, ui_t("main.updateFailed"), QStringLiteral("Update failed: ") + text);
  }
  emit update_finished(success && !is_error, text);
}

}  // namespace tundrel
