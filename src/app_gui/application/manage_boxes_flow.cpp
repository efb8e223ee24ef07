/*
 * Prepares a box-layout request, previews it with preflight, gets the answers it needs, executes
 * it and reports the outcome to the host. handle_request does this in one call with blocking
 * questions; handle_request_async hands a request that needs an answer to a ManageBoxesSession,
 * where each answer starts the next step. Both end in the same execute. The prepared Value is the
 * state carried along: a chosen renumber mode is written into its payload before the confirmation,
 * so execution gets the mode the user was shown. A session's generation counter rejects answers to
 * questions it has replaced.
 */
#include "app_gui/application/manage_boxes_flow.h"

#include <system_error>
#include <utility>

#include "app_gui/i18n.h"
#include "lib/store/file_store.h"
#include "lib/tool_api/tool_response.h"
#include "lib/tools/box_tools.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

constexpr const char* TITLE_KEY = "main.manageBoxes";
constexpr const char* INFO_TITLE_KEY = "common.info";
constexpr int STATUS_TIMEOUT_MS = 3000;

std::string op_of(const Value& prepared) { return string_or_empty(prepared.get("op")); }

// The removal target of a prepared request (it passed the tool's own check
// when a preflight asked for a mode, so a conversion failure cannot reach here).
std::int64_t target_box_of(const Value& prepared) {
  return normalize_positive_box_number(prepared.get("payload").get("box")).value.value_or(0);
}

// Entries that are not integers are skipped, and a missing list gives an empty result, not an
// error.
std::vector<std::int64_t> box_numbers_of(const Value& loaded) {
  std::vector<std::int64_t> out;
  const Value& list = loaded.get("box_numbers");
  if (list.is_list())
    for (const Value& b : list.as_list())
      if (b.is_int()) out.push_back(b.as_int());
  return out;
}

Value with_mode(Value prepared, const std::string& mode) {
  prepared["payload"].set("renumber_mode", mode);
  return prepared;
}

// The remove confirmation for a mode the flow now knows.
Value remove_confirmation(const Value& prepared, const std::string& mode) {
  // A mode that cannot be normalised is labelled as keeping gaps. The label goes in as a
  // translation key; box_confirmation_question turns it into text.
  const bool keep = normalize_manage_boxes_renumber_mode(Value(mode)).value_or(std::string(RENUMBER_KEEP_GAPS)) ==
                    RENUMBER_KEEP_GAPS;
  return vmap({{"key", "main.boxConfirmRemove"},
               {"params", vmap({{"box", prepared.get("payload").get("box")},
                                {"mode", keep ? "main.boxDeleteKeepGaps" : "main.boxDeleteRenumber"}})}});
}

}  // namespace

const char* box_dialog_button_key(BoxDialogButton button) {
  switch (button) {
    case BoxDialogButton::Yes: return tr_key("common.yes");
    case BoxDialogButton::Cancel: return tr_key("common.cancel");
    case BoxDialogButton::KeepGaps: return tr_key("main.boxDeleteKeepGaps");
    case BoxDialogButton::Renumber: return tr_key("main.boxDeleteRenumber");
  }
  return "";
}

BoxQuestion box_confirmation_question(const Value& confirmation, bool nonmodal) {
  BoxQuestion q;
  q.title_key = TITLE_KEY;
  q.text_key = string_or_empty(confirmation.get("key"));
  q.params = confirmation.get("params");
  // Only this copy gets the translated mode. q.params keeps the key, such as
  // "main.boxDeleteKeepGaps", so a caller can still tell the mode without parsing text in the
  // current language.
  Value shown = q.params;
  if (const Value* mode = shown.find("mode"); mode && mode->is_string()) shown.set("mode", tr(mode->as_string()));
  q.text = tr(q.text_key, std::nullopt, shown);
  const bool removal = q.text_key == "main.boxConfirmRemove";
  q.warning = removal;
  q.buttons = {BoxDialogButton::Yes, BoxDialogButton::Cancel};
  // A modal box defaults to the safe answer. The assistant's add question was
  // asked for by the user and defaults to going ahead; a removal never does,
  // so a stray Enter cannot renumber or drop a box.
  q.default_button = nonmodal && !removal ? BoxDialogButton::Yes : BoxDialogButton::Cancel;
  return q;
}

BoxQuestion box_remove_mode_question(std::int64_t box) {
  BoxQuestion q;
  q.title_key = TITLE_KEY;
  q.text_key = "main.boxRemoveMiddlePrompt";
  q.params = vmap({{"box", box}});
  q.text = tr(q.text_key, std::nullopt, q.params);
  q.warning = true;
  q.buttons = {BoxDialogButton::KeepGaps, BoxDialogButton::Renumber, BoxDialogButton::Cancel};
  // Enter here only picks a mode. In a session, confirm_remove still asks before anything is
  // removed, and that question defaults to Cancel.
  q.default_button = BoxDialogButton::KeepGaps;
  return q;
}

// --- Flow ------------------------------------------------------------------------

ManageBoxesFlow::ManageBoxesFlow(ManageBoxesHost& host, const BoxLayoutMutationUseCase& use_case)
    : host_(host), use_case_(use_case) {}

Value ManageBoxesFlow::prepare(const Value& request, const fs::path& override_path) const {
  Value prepared = use_case_.prepare_request(request, override_path);
  // Only the message is replaced for a failed load; error_code and details stay as they were, so
  // callers can still test them.
  if (!is_ok_response(prepared) && prepared.get("error_code") == Value("load_failed")) {
    Value path = prepared.get("details").get("path");
    prepared.set("message", tr("main.fileNotFound", std::nullopt, vmap({{"path", path.is_null() ? Value("") : path}})));
  }
  return prepared;
}

Value ManageBoxesFlow::execute(const Value& prepared, bool from_ai) {
  Value response = use_case_.execute(prepared);
  // The window is reloaded only after a success, and before the notice goes out, so whoever
  // receives the notice finds the panels already updated. The status text and the event are sent
  // for failures too.
  if (is_ok_response(response)) {
    host_.apply_meta_update();
    host_.refresh_overview();
    host_.on_operation_completed(true);
  }
  Value notice = build_box_layout_notice(op_of(prepared), response, from_ai);
  host_.show_status(string_or_empty(notice.get("text")), STATUS_TIMEOUT_MS);
  host_.emit_external_operation_event(notice);
  return response;
}

std::optional<std::string> ManageBoxesFlow::ask_remove_mode(const std::vector<std::int64_t>& box_numbers,
                                                            std::int64_t target_box) {
  // With boxes 1, 2 and 3, removing 3 needs no question because no box is higher, while removing 2
  // asks. A nullopt result covers both Cancel and a dialog closed without a button.
  if (auto mode = remove_mode_without_asking(box_numbers, target_box)) return mode;
  auto answer = host_.ask_question(box_remove_mode_question(target_box));
  if (answer == BoxDialogButton::KeepGaps) return std::string(RENUMBER_KEEP_GAPS);
  if (answer == BoxDialogButton::Renumber) return std::string(RENUMBER_CONTIGUOUS);
  return std::nullopt;
}

Value ManageBoxesFlow::handle_request(const Value& request, bool from_ai, const fs::path& dataset_path_override) {
  Value prepared = prepare(request, dataset_path_override);
  if (!is_ok_response(prepared)) return prepared;

  Value preflight = use_case_.preflight(prepared);
  // This one preflight error is a request for input, not a failure. The preflight is repeated once
  // the mode is set, because the first response is still an error and would end the request at the
  // check below.
  if (op_of(prepared) == "remove" && preflight.get("error_code") == Value("renumber_mode_required")) {
    Value loaded = use_case_.load_box_numbers_for_presentation(fs::path(string_or_empty(prepared.get("yaml_path"))));
    if (!is_ok_response(loaded)) return loaded;
    auto mode = ask_remove_mode(box_numbers_of(loaded), target_box_of(prepared));
    if (!mode) return box_change_cancelled();
    prepared = with_mode(std::move(prepared), *mode);
    preflight = use_case_.preflight(prepared);
  }
  if (!is_ok_response(preflight)) return preflight;

  Value confirmation = box_change_confirmation(prepared, preflight);
  // A null confirmation means there is nothing to ask, and the request is executed directly.
  if (!confirmation.is_null()) {
    if (host_.ask_question(box_confirmation_question(confirmation, /*nonmodal=*/false)) != BoxDialogButton::Yes)
      return box_change_cancelled();
  }
  return execute(prepared, from_ai);
}

// The callback can run before this returns: when ask_mode fails to load the box numbers, or when
// the host answers at once. The returned session is then already closed and finished, so check
// is_finished before treating it as pending.
ManageBoxesAsyncStart ManageBoxesFlow::handle_request_async(const Value& request,
                                                            ManageBoxesSession::ResultCallback on_result, bool from_ai,
                                                            const fs::path& dataset_path_override) {
  ManageBoxesAsyncStart start;
  Value prepared = prepare(request, dataset_path_override);
  if (!is_ok_response(prepared)) {
    start.response = std::move(prepared);
    return start;
  }
  if (!on_result) {
    // Passes the original request, not the prepared one, since handle_request does its own
    // prepare.
    start.response = handle_request(request, from_ai, dataset_path_override);
    return start;
  }

  Value preflight = use_case_.preflight(prepared);
  const std::string op = op_of(prepared);
  // These two operations run without a confirmation, so their outcome is returned in response and
  // the callback is not used.
  if (op == "set_tag" || op == "set_indexing") {
    start.response = is_ok_response(preflight) ? execute(prepared, from_ai) : preflight;
    return start;
  }
  const bool needs_mode = op == "remove" && preflight.get("error_code") == Value("renumber_mode_required");
  if (!is_ok_response(preflight) && !needs_mode) {
    start.response = std::move(preflight);
    return start;
  }

  // The session must be owned by a shared_ptr before its first question, because ask calls
  // shared_from_this.
  auto session = std::make_shared<ManageBoxesSession>(this, std::move(on_result), prepared, from_ai);
  start.session = session;
  if (op == "add") {
    session->confirm_add(preflight);
  } else if (needs_mode) {
    session->ask_mode();
  } else {
    // The request already passed preflight, so that response is handed on and confirm_remove does
    // not run another. If the preview names no mode, keeping gaps is used and written into the
    // request.
    Value mode = preflight.get("preview").get("renumber_mode");
    session->confirm_remove(mode.is_string() ? std::string(mode.as_string()) : std::string(RENUMBER_KEEP_GAPS),
                            preflight);
  }
  return start;
}

std::optional<Value> ManageBoxesFlow::prompt_request(const fs::path& dataset_path_override) {
  fs::path path = dataset_path_override.empty() ? host_.current_yaml_path() : dataset_path_override;
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as missing instead of
  // throwing.
  if (path.empty() || !fs::is_regular_file(path, ec)) {
    host_.show_warning(INFO_TITLE_KEY, tr("main.fileNotFound", std::nullopt, vmap({{"path", path.string()}})));
    return std::nullopt;
  }
  Value box_layout;
  try {
    // If the load gives no document, box_layout stays null and the dialog is still shown with it.
    ValuePtr doc = use_case_.store().load_yaml(path, READONLY);
    if (doc) box_layout = doc->get("meta").get("box_layout");
  } catch (const std::exception& e) {
    host_.show_warning(INFO_TITLE_KEY, tr("main.boxAdjustFailed") + ": " + e.what());
    return std::nullopt;
  }
  return host_.show_manage_boxes_dialog(box_layout);
}

Value ManageBoxesFlow::manage_boxes(const fs::path& dataset_path_override) {
  fs::path path = dataset_path_override.empty() ? host_.current_yaml_path() : dataset_path_override;
  std::optional<Value> request = prompt_request(path);
  if (!request) return Value();
  // The request goes to the file whose layout the dialog showed.
  Value response = handle_request(*request, /*from_ai=*/false, path);
  if (is_ok_response(response)) {
    host_.show_info(INFO_TITLE_KEY, tr("main.boxAdjustSuccess"));
  } else if (response.get("error_code") != Value("user_cancelled")) {
    std::string message = string_or_empty(response.get("message"));
    host_.show_warning(INFO_TITLE_KEY, message.empty() ? tr("main.boxAdjustFailed") : message);
  }
  return response;
}

// --- Session ---------------------------------------------------------------------

ManageBoxesSession::ManageBoxesSession(ManageBoxesFlow* flow, ResultCallback callback, Value prepared, bool from_ai)
    : flow_(flow), callback_(std::move(callback)), prepared_(std::move(prepared)), from_ai_(from_ai) {}

void ManageBoxesSession::close() {
  if (closed_) return;
  // Set before the dialog is closed, so a nested close or finish returns at once. Raising the
  // generation makes an answer still on its way count as stale.
  closed_ = true;
  pending_.reset();
  ++generation_;
  if (auto dialog = std::move(dialog_)) dialog->close();
  callback_ = nullptr;  // drops whatever the caller captured
}

void ManageBoxesSession::finish(const Value& response) {
  if (closed_) return;
  // The callback is moved out first because close clears callback_. It is called last, when the
  // session is already closed and finished, so it sees the final state and a second finish
  // delivers nothing.
  ResultCallback callback = std::move(callback_);
  finished_ = true;
  close();
  if (callback) callback(response);
}

void ManageBoxesSession::ask(BoxQuestion question, std::function<void(std::optional<BoxDialogButton>)> then) {
  if (closed_) return;
  // Suppose this question gets generation 1. Its answer raises the counter to 2, so a repeated
  // answer still carrying 1 is dropped. A newer question or a close has the same effect.
  const std::uint64_t mine = ++generation_;
  if (auto previous = std::move(dialog_)) previous->close();
  pending_ = question;
  // The answer handler owns a reference to the session, which keeps it alive while the host holds
  // the handler. The `then` functions capture a plain this and depend on that reference.
  auto self = shared_from_this();
  auto handle = flow_->host_.show_nonblocking_question(
      question, [self, mine, then = std::move(then)](std::optional<BoxDialogButton> answer) {
        // Answers of a dialog that is no longer the current one, or of a
        // closed session, are ignored: each question is answered once.
        if (self->closed_ || self->generation_ != mine) return;
        // Cleared before `then` runs, because `then` may ask the next question and store a new
        // dialog here; clearing afterwards would lose it.
        self->dialog_.reset();
        self->pending_.reset();
        ++self->generation_;
        then(answer);
      });
  // The host may have answered already (or the session was closed meanwhile):
  // a dialog that is not current any more does not stay open.
  if (closed_ || generation_ != mine) {
    if (handle) handle->close();
    return;
  }
  dialog_ = std::move(handle);
}

void ManageBoxesSession::confirm_add(const Value& preflight) {
  Value confirmation = box_change_confirmation(prepared_, preflight);
  // Anything but Yes, including a dialog closed without a button, ends as cancelled.
  ask(box_confirmation_question(confirmation, /*nonmodal=*/true), [this](std::optional<BoxDialogButton> answer) {
    if (answer == BoxDialogButton::Yes)
      finish(flow_->execute(prepared_, from_ai_));
    else
      finish(box_change_cancelled());
  });
}

void ManageBoxesSession::ask_mode() {
  Value loaded =
      flow_->use_case_.load_box_numbers_for_presentation(fs::path(string_or_empty(prepared_.get("yaml_path"))));
  if (!is_ok_response(loaded)) {
    finish(loaded);
    return;
  }
  const std::int64_t target = target_box_of(prepared_);
  if (auto mode = remove_mode_without_asking(box_numbers_of(loaded), target)) {
    // The null preflight tells confirm_remove to run one itself, now that the mode is known.
    confirm_remove(*mode, Value());
    return;
  }
  ask(box_remove_mode_question(target), [this](std::optional<BoxDialogButton> answer) {
    if (answer == BoxDialogButton::KeepGaps)
      confirm_remove(std::string(RENUMBER_KEEP_GAPS), Value());
    else if (answer == BoxDialogButton::Renumber)
      confirm_remove(std::string(RENUMBER_CONTIGUOUS), Value());
    else
      finish(box_change_cancelled());
  });
}

void ManageBoxesSession::confirm_remove(const std::string& mode, Value preflight) {
  if (closed_) return;
  // The mode is stored before the question is shown, so a Yes executes the mode named in it. With
  // a null preflight the completed request is checked first, and a failure is delivered without
  // asking for confirmation.
  prepared_ = with_mode(std::move(prepared_), mode);
  if (preflight.is_null()) {
    preflight = flow_->use_case_.preflight(prepared_);
    if (!is_ok_response(preflight)) {
      finish(preflight);
      return;
    }
  }
  ask(box_confirmation_question(remove_confirmation(prepared_, mode), /*nonmodal=*/true),
      [this](std::optional<BoxDialogButton> answer) {
        if (answer == BoxDialogButton::Yes)
          finish(flow_->execute(prepared_, from_ai_));
        else
          finish(box_change_cancelled());
      });
}

}  // namespace tundrel
