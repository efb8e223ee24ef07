// The manage-boxes flow's questions as widgets: modal message boxes for the
// settings dialog's requests, non-modal ones (shown through the window's
// show_nonblocking_dialog) for the assistant's. The rest of what the flow
// tells the window goes to callbacks, so the host knows no panel's class.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app_gui/application/manage_boxes_flow.h"
#include "lib/base/value.h"

class QDialog;
class QMessageBox;

namespace tundrel {

// Every one may be left empty: that part of the window is not told.
struct WindowManageBoxesCallbacks {
  std::function<std::filesystem::path()> current_yaml_path;
  // Takes the dialog over (deleted on close). Without it the host shows the
  // dialog non-modal itself.
  std::function<void(QDialog*)> show_nonblocking_dialog;
  std::function<void(const QString& text, int timeout_ms)> show_status;
  std::function<void()> apply_meta_update;
  std::function<void()> refresh_overview;
  std::function<void(bool success)> on_operation_completed;
  std::function<void(const Value& notice)> emit_external_operation_event;
};

// The message box of a question: title, text, icon and the buttons in the
// question's order, the default one set and Cancel the escape button. The
// caller owns it; box_question_answer maps its clicked button back.
QMessageBox* create_box_question(QWidget* parent, const BoxQuestion& question);
std::optional<BoxDialogButton> box_question_answer(QMessageBox* box);

class WindowManageBoxesHost : public ManageBoxesHost {
 public:
  // `window` parents every box and dialog; it must outlive the host's modal calls.
  WindowManageBoxesHost(QWidget* window, WindowManageBoxesCallbacks callbacks);

  std::filesystem::path current_yaml_path() override;
  std::optional<BoxDialogButton> ask_question(const BoxQuestion& question) override;
  std::shared_ptr<BoxDialogHandle> show_nonblocking_question(const BoxQuestion& question,
                                                             AnswerCallback on_answer) override;
  void show_status(const std::string& text, int timeout_ms) override;
  void apply_meta_update() override;
  void refresh_overview() override;
  void on_operation_completed(bool success) override;
  void emit_external_operation_event(const Value& notice) override;
  std::optional<Value> show_manage_boxes_dialog(const Value& box_layout) override;
  void show_info(const std::string& title_key, const std::string& text) override;
  void show_warning(const std::string& title_key, const std::string& text) override;

 private:
  QPointer<QWidget> window_;
  WindowManageBoxesCallbacks callbacks_;
};

}  // namespace tundrel
