// The manage-boxes workflow: preview a box-layout request, ask for a removal
// mode and a confirmation, execute it and tell the window. Requests from the
// settings dialog ask with modal boxes; requests from the AI assistant ask
// with non-modal questions so its panel stays usable, one at a time, held by
// a session. The window and the dialogs are reached through ManageBoxesHost,
// so the flow runs (and is tested) without widgets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_gui/application/box_layout_mutation.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

enum class BoxDialogButton { Yes, Cancel, KeepGaps, Renumber };

// The label key of a button ("common.yes" style standard buttons map to the
// toolkit's own; the mode buttons carry their own text).
const char* box_dialog_button_key(BoxDialogButton button);

// One question the flow asks. `text` is the translated text with its
// placeholders filled; `text_key` and `params` say what it is.
struct BoxQuestion {
  std::string title_key;  // "main.manageBoxes"
  std::string text_key;
  Value params;  // the placeholders; a mode label is given as its key
  std::string text;
  bool warning = false;
  std::vector<BoxDialogButton> buttons;
  BoxDialogButton default_button = BoxDialogButton::Cancel;
};

// A non-modal dialog the host shows. close() closes it without an answer.
class BoxDialogHandle {
 public:
  virtual ~BoxDialogHandle() = default;
  virtual void close() = 0;
};

// What the flow needs of the main window and the dialogs module.
struct ManageBoxesHost {
  using AnswerCallback = std::function<void(std::optional<BoxDialogButton>)>;

  virtual ~ManageBoxesHost() = default;
  virtual fs::path current_yaml_path() = 0;
  // A modal message box; nullopt when it was closed without a button.
  virtual std::optional<BoxDialogButton> ask_question(const BoxQuestion& question) = 0;
  // Through the window's show_nonblocking_dialog: shows the question and
  // returns at once. `on_answer` is called at most once, on the main thread,
  // when the user answers (nullopt: closed without a button); never after
  // the handle's close().
  virtual std::shared_ptr<BoxDialogHandle> show_nonblocking_question(const BoxQuestion& question,
                                                                     AnswerCallback on_answer) = 0;
  virtual void show_status(const std::string& text, int timeout_ms) = 0;
  // The operations panel reloads the dataset's layout and fields.
  virtual void apply_meta_update() = 0;
  virtual void refresh_overview() = 0;
  virtual void on_operation_completed(bool success) = 0;
  // The operations panel passes the notice on (to the AI panel).
  virtual void emit_external_operation_event(const Value& notice) = 0;
  // The manage-boxes dialog, modal, on the dataset's box layout: a request
  // mapping when accepted, nullopt when cancelled.
  virtual std::optional<Value> show_manage_boxes_dialog(const Value& box_layout) = 0;
  virtual void show_info(const std::string& title_key, const std::string& text) = 0;
  virtual void show_warning(const std::string& title_key, const std::string& text) = 0;
};

class ManageBoxesFlow;

// One asynchronous request while the user is asked. It holds the one dialog
// now shown. The outcome reaches the callback exactly once, unless the caller
// closes the session first (then nothing is delivered). Closing, by the caller
// or on delivery, closes the dialog shown; a dialog offered to a closed
// session is closed at once.
class ManageBoxesSession : public std::enable_shared_from_this<ManageBoxesSession> {
 public:
  using ResultCallback = std::function<void(const Value& response)>;

  // Closes the dialog now shown; no outcome is delivered afterwards.
  void close();
  bool is_closed() const noexcept { return closed_; }
  // True once the outcome went to the callback.
  bool is_finished() const noexcept { return finished_; }
  // The question now shown, if any (for the caller's display of what is pending).
  const std::optional<BoxQuestion>& pending_question() const noexcept { return pending_; }

  // Only the flow makes sessions; public for make_shared.
  ManageBoxesSession(ManageBoxesFlow* flow, ResultCallback callback, Value prepared, bool from_ai);

 private:
  friend class ManageBoxesFlow;
  void ask(BoxQuestion question, std::function<void(std::optional<BoxDialogButton>)> then);
  void finish(const Value& response);
  void confirm_add(const Value& preflight);
  void confirm_remove(const std::string& mode, Value preflight);
  void ask_mode();

  ManageBoxesFlow* flow_;
  ResultCallback callback_;
  Value prepared_;
  bool from_ai_;
  bool closed_ = false;
  bool finished_ = false;
  std::uint64_t generation_ = 0;  // which offered dialog is the current one
  std::shared_ptr<BoxDialogHandle> dialog_;
  std::optional<BoxQuestion> pending_;
};

// What handle_request_async gives: the response when the outcome was known at
// once (the callback is then not called), else the session that will deliver it.
struct ManageBoxesAsyncStart {
  Value response;
  std::shared_ptr<ManageBoxesSession> session;
};

class ManageBoxesFlow {
 public:
  // Both must outlive the flow and every session it makes.
  ManageBoxesFlow(ManageBoxesHost& host, const BoxLayoutMutationUseCase& use_case);

  // From the settings dialog: prompt, run synchronously, tell the user. The
  // response, or null when no request was given.
  Value manage_boxes(const fs::path& dataset_path_override = {});
  // The manage-boxes dialog on the dataset's layout; nullopt (after a warning
  // when the file is missing or unreadable) or its request.
  std::optional<Value> prompt_request(const fs::path& dataset_path_override = {});
  // Modal questions; returns the response.
  Value handle_request(const Value& request, bool from_ai = false, const fs::path& dataset_path_override = {});
  // Non-modal questions. Without a callback it runs handle_request.
  ManageBoxesAsyncStart handle_request_async(const Value& request, ManageBoxesSession::ResultCallback on_result,
                                             bool from_ai = true, const fs::path& dataset_path_override = {});
  // "keep_gaps" without asking when no box is higher than the target; else a
  // modal question: "keep_gaps", "renumber_contiguous" or nullopt (cancelled).
  std::optional<std::string> ask_remove_mode(const std::vector<std::int64_t>& box_numbers, std::int64_t target_box);

 private:
  friend class ManageBoxesSession;
  Value prepare(const Value& request, const fs::path& override_path) const;
  Value execute(const Value& prepared, bool from_ai);

  ManageBoxesHost& host_;
  const BoxLayoutMutationUseCase& use_case_;
};

// The questions of the flow, translated in the current language.
BoxQuestion box_confirmation_question(const Value& confirmation, bool nonmodal);
BoxQuestion box_remove_mode_question(std::int64_t box);

}  // namespace tundrel
