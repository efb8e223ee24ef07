// The release notice after start-up, the update dialog and the start of an
// update. Every network call runs on a thread of its own; results come back to
// the GUI thread as queued calls, so the window never waits for them.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>

#include "app_gui/update/release_info.h"
#include "app_gui/update/update_settings.h"
#include "lib/base/value.h"

class QDialog;
class QProgressDialog;
class QWidget;

namespace tundrel {

struct StartupFlowHost {
  QWidget* window = nullptr;
  std::string app_version;
  UpdateEndpoints endpoints;
  std::function<Value&()> gui_config;  // the window's configuration, kept in memory
  std::function<void()> save_config;   // saves it whole; failures are the host's to report
  std::function<void(QDialog*)> show_nonblocking_dialog;
  std::function<void()> start_import;               // the import journey
  std::function<bool(const QUrl&)> open_url;        // none: the desktop's URL handler
  std::function<void()> quit_application;           // none: QCoreApplication::quit
  std::string platform_name;                        // "" means the running system
};

class StartupFlow : public QObject {
  Q_OBJECT
 public:
  explicit StartupFlow(StartupFlowHost host, QObject* parent = nullptr);

  // Once per program start: fetch the manifest and announce a version newer
  // than this one and than the last announced.
  void check_release_notice_once();
  // Non-modal, through the window. Closing it in any way remembers the version.
  void show_update_dialog(const std::string& version, const std::string& release_notes,
                          const PlatformReleaseInfo& platform);
  void start_automatic_update(const std::string& version, const std::string& release_notes,
                              const PlatformReleaseInfo& platform, const std::string& source = "auto_update_start");

  const UpdateEndpoints& endpoints() const { return host_.endpoints; }
  void set_share_statistics(bool shared) { host_.endpoints.share_statistics = shared; }
  const std::string& platform_name() const { return host_.platform_name; }

 signals:
  // "shown", "none" or "failed", once the start-up check is over.
  void release_check_finished(const QString& outcome);
  void update_dialog_shown(QDialog* dialog);
  // The updater's outcome, once its box was answered.
  void update_finished(bool success, const QString& text);

 private:
  bool open_url(const QString& url);
  void on_update_progress(int percent, const QString& text);
  void on_update_done(bool success, const QString& text, bool is_error);

  StartupFlowHost host_;
  bool release_check_started_ = false;
  QPointer<QProgressDialog> progress_;
  std::string updating_platform_key_;  // of the update in progress
};

}  // namespace tundrel
