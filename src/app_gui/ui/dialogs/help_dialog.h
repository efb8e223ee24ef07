// The help dialog: the feedback form with the support contacts, and the about
// box with the manual update check. Its network calls run on threads of their
// own; their results come back as queued calls.
#pragma once

#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>
#include <string>

#include "app_gui/update/release_info.h"
#include "app_gui/update/update_settings.h"

class QCheckBox;
class QLabel;
class QVBoxLayout;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace tundrel {

using StartUpdate = std::function<void(const std::string& version, const std::string& release_notes,
                                       const PlatformReleaseInfo& platform, const std::string& source)>;

class HelpDialog : public QDialog {
  Q_OBJECT
 public:
  // `program_root` holds app_gui/assets (the optional pictures); `start_update`
  // is the window's start-up flow.
  HelpDialog(QWidget* parent, std::string app_version, UpdateEndpoints endpoints, std::filesystem::path program_root,
             StartUpdate start_update = {}, std::string platform_name = {});

  QPlainTextEdit* feedback_editor() const { return editor_; }
  QPushButton* submit_button() const { return submit_; }
  QLabel* feedback_status() const { return status_; }
  QPushButton* check_update_button() const { return check_; }
  // The user's consent to the anonymous update statistics (off unless given);
  // `on_change` stores a change.
  void set_statistics_consent(bool shared, std::function<void(bool)> on_change);
  QCheckBox* statistics_consent_box() const { return statistics_; }
  QToolButton* email_copy_button() const { return email_copy_; }
  QToolButton* group_copy_button() const { return group_copy_; }

 signals:
  void feedback_finished(bool ok, const QString& error_code);
  // "failed", "newer" or "latest", once its box was answered.
  void update_check_finished(const QString& outcome);

 private:
  QWidget* build_feedback_group();
  QWidget* build_about_group();
  QToolButton* copy_button(const char* object_name, const char* tooltip_key, const QString& value,
                           const char* copied_key);
  void submit_feedback();
  void check_for_update();

  std::string app_version_;
  UpdateEndpoints endpoints_;
  std::filesystem::path program_root_;
  StartUpdate start_update_;
  std::string platform_name_;

  QPlainTextEdit* editor_ = nullptr;
  QPushButton* submit_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* check_ = nullptr;
  QCheckBox* statistics_ = nullptr;
  QVBoxLayout* about_layout_ = nullptr;
  QToolButton* email_copy_ = nullptr;
  QToolButton* group_copy_ = nullptr;
};

}  // namespace tundrel
