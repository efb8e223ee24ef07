/*
 * Drives the box management flow against a real dataset file while a scripted host plays the
 * window and its dialogs. A request is first previewed as a dry run, then confirmed if it adds or
 * removes boxes, then executed, and the host is told the outcome. The tests compare three records
 * of that path: the file on disk, the count of executions, and what the host noted. The host and
 * the count gather over a whole test, so loops replace the host between cases. Synchronous
 * requests take queued answers; asynchronous ones leave a dialog open until the test answers it.
 */
#include "app_gui/application/manage_boxes_flow.h"

#include "app_gui/application/box_layout_bridge.h"
#include "lib/dispatch/gui_bridge.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_gui/i18n.h"
#include "lib/store/file_store.h"
#include "lib/store/file_store_fixture.h"
#include "lib/io/yaml_io.h"

namespace tundrel {
namespace {

using test::document;
using test::FileStoreTest;
using test::layout;
using test::read_file;
using test::record;
using test::write_file;
using Button = BoxDialogButton;

// The window and the dialogs, answering from queues the test fills and
// noting everything the flow tells them.
class ScriptedHost : public ManageBoxesHost {
 public:
  // Shared between the host's list and the flow, so a test can still inspect a dialog the flow has
  // let go.
  struct Dialog : BoxDialogHandle {
    BoxQuestion question;
    AnswerCallback on_answer;
    bool closed = false;
    // Closing from the flow's side is not an answer: the callback is dropped without being called.
    void close() override {
      closed = true;
      on_answer = nullptr;
    }
  };

  fs::path yaml_path;
  // An entry of nullopt means that the question was closed without pressing a button.
  std::deque<std::optional<Button>> modal_answers;
  std::vector<BoxQuestion> modal_questions;
  // Holds every dialog shown so far, in order, closed ones included; open_dialogs() picks those
  // still on screen.
  std::vector<std::shared_ptr<Dialog>> dialogs;
  // When set, a non-modal question is answered while it is being shown,
  // before its dialog is closed.
  std::optional<Button> answer_while_showing;
  std::deque<std::optional<Value>> dialog_requests;
  std::vector<Value> dialog_layouts;
  std::vector<std::pair<std::string, int>> statuses;
  int meta_updates = 0, refreshes = 0;
  std::vector<bool> completed;
  std::vector<Value> notices;
  std::vector<std::string> infos, warnings;

  fs::path current_yaml_path() override { return yaml_path; }
  std::optional<Button> ask_question(const BoxQuestion& q) override {
    modal_questions.push_back(q);
    if (modal_answers.empty()) ADD_FAILURE() << "unexpected question " << q.text_key;
    // ADD_FAILURE only records the failure and goes on, so this return is needed to keep front()
    // off an empty queue.
    if (modal_answers.empty()) return std::nullopt;
    auto a = modal_answers.front();
    modal_answers.pop_front();
    return a;
  }
  std::shared_ptr<BoxDialogHandle> show_nonblocking_question(const BoxQuestion& q, AnswerCallback cb) override {
    auto d = std::make_shared<Dialog>();
    d->question = q;
    d->on_answer = std::move(cb);
    // Stored before any answer is given: the callback may show the next question from inside this
    // call, and the list must keep the order in which they appeared.
    dialogs.push_back(d);
    // A toolkit may report the answer before the dialog object goes away;
    // closing it is then the flow's job.
    if (answer_while_showing && d->on_answer) d->on_answer(*answer_while_showing);
    return d;
  }
  // The user presses a button of a shown dialog; a closed one has no buttons.
  static void answer(const std::shared_ptr<Dialog>& d, std::optional<Button> b) {
    if (d->closed) return;
    // The callback is moved out and the dialog marked closed before the call, because the callback
    // may open another dialog or close this one. The local copy stays valid even if close() clears
    // on_answer meanwhile.
    auto cb = std::move(d->on_answer);
    d->closed = true;
    if (cb) cb(b);
  }
  std::vector<std::shared_ptr<Dialog>> open_dialogs() const {
    std::vector<std::shared_ptr<Dialog>> out;
    for (const auto& d : dialogs)
      if (!d->closed) out.push_back(d);
    return out;
  }
  void show_status(const std::string& text, int ms) override { statuses.emplace_back(text, ms); }
  void apply_meta_update() override { ++meta_updates; }
  void refresh_overview() override { ++refreshes; }
  void on_operation_completed(bool ok) override { completed.push_back(ok); }
  void emit_external_operation_event(const Value& n) override { notices.push_back(n); }
  std::optional<Value> show_manage_boxes_dialog(const Value& box_layout) override {
    dialog_layouts.push_back(box_layout);
    // An empty queue counts as a cancelled dialog here, unlike modal_answers, where it fails the
    // test.
    if (dialog_requests.empty()) return std::nullopt;
    auto r = dialog_requests.front();
    dialog_requests.pop_front();
    return r;
  }
  void show_info(const std::string& title, const std::string& text) override {
    EXPECT_EQ(title, "common.info");
    infos.push_back(text);
  }
  void show_warning(const std::string& title, const std::string& text) override {
    EXPECT_EQ(title, "common.info");
    warnings.push_back(text);
  }
};

// The GUI's own bridge over the tools ("app_gui", a dry run for previews, a
// request backup before each execution), counting the executions.
class ManageBoxesFlowTest : public FileStoreTest {
 protected:
  ManageBoxesFlowTest() {
    set_language("en");
    host.yaml_path = dataset();
    const BoxLayoutBridge real = box_layout_bridge_for(gui);
    auto counted = [this](BoxLayoutBridge::Operation op) {
      // op is captured by value, so it outlives the constructor's local bridge. The count rises
      // before the call, so a refused execution counts as well, while dry runs do not.
      return [this, op](const fs::path& p, const Value& params, bool dry_run, const std::string& mode) {
        if (!dry_run) ++executions;
        return op(p, params, dry_run, mode);
      };
    };
    // use_case received the address of bridge before this body ran, so filling in the members now
    // is enough for it to see them.
    bridge.manage_boxes = counted(real.manage_boxes);
    bridge.set_box_tag = counted(real.set_box_tag);
    bridge.set_box_layout_indexing = counted(real.set_box_layout_indexing);
    // Boxes 1, 2, 5: box 1 and box 5 hold a record, box 2 is empty.
    put(dataset(), document(vlist({record(1, 1, 3), record(2, 5, 1)}), layout(9, 9, vlist({1, 2, 5}))));
  }

  Value on_disk() const { return parse_yaml(read_file(dataset())); }
  Value disk_layout() const {
    const Value doc = on_disk();
    return doc.get("meta").get("box_layout");
  }
  Value disk_box_of(int id) const {
    const Value doc = on_disk();
    for (const Value& r : doc.get("inventory").as_list())
      if (r.get("id") == Value(id)) return r.get("box");
    // Null when the file holds no record with that id.
    return Value();
  }
  // Nothing written and the window told nothing.
  void expect_untouched(const std::string& before) {
    EXPECT_EQ(read_file(dataset()), before);
    EXPECT_EQ(executions, 0);
    EXPECT_TRUE(host.notices.empty());
    EXPECT_TRUE(host.statuses.empty());
    EXPECT_EQ(host.meta_updates, 0);
    EXPECT_EQ(host.refreshes, 0);
  }
  // One successful execution told to the window.
  void expect_told_success(const std::string& operation, const std::string& source) {
    // These are totals since the host was created, so this helper fits only after exactly one
    // execution on a fresh host.
    EXPECT_EQ(host.meta_updates, 1);
    EXPECT_EQ(host.refreshes, 1);
    EXPECT_EQ(host.completed, std::vector<bool>{true});
    ASSERT_EQ(host.notices.size(), 1u);
    const Value& n = host.notices[0];
    EXPECT_EQ(n.get("type"), Value("system_notice"));
    EXPECT_EQ(n.get("code"), Value("box.layout.adjusted"));
    EXPECT_EQ(n.get("level"), Value("success"));
    EXPECT_EQ(n.get("source"), Value(source));
    EXPECT_EQ(n.get("timeout_ms"), Value(3000));
    EXPECT_EQ(n.get("data").get("operation"), Value(operation));
    EXPECT_EQ(n.get("data").get("ok"), Value(true));
    EXPECT_TRUE(n.get("data").get("preview").is_map());
    ASSERT_EQ(host.statuses.size(), 1u);
    // The status line repeats the notice's text and stays for the same 3000 ms.
    EXPECT_EQ(host.statuses[0].first, std::string(n.get("text").as_string()));
    EXPECT_EQ(host.statuses[0].second, 3000);
  }

  GuiToolBridge gui{store};
  BoxLayoutBridge bridge;
  int executions = 0;
  // The path is asked for at each call, not now: host is declared below and does not exist yet at
  // this point.
  BoxLayoutMutationUseCase use_case{store, &bridge, [this] { return host.yaml_path; }};
  ScriptedHost host;
  // Holds on to host and use_case, so it is declared after both and destroyed before them.
  ManageBoxesFlow flow{host, use_case};
};

// --- Synchronous flow ------------------------------------------------------------

TEST_F(ManageBoxesFlowTest, AddingAsksOnceThenWrites) {
  host.modal_answers = {Button::Yes};
  // add_boxes is accepted as another word for add; the notice below reports the plain "add".
  Value r = flow.handle_request(vmap({{"operation", "add_boxes"}, {"count", 2}}));
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  ASSERT_EQ(host.modal_questions.size(), 1u);
  const BoxQuestion& q = host.modal_questions[0];
  EXPECT_EQ(q.title_key, "main.manageBoxes");
  EXPECT_EQ(q.text_key, "main.boxConfirmAdd");
  EXPECT_EQ(q.params, vmap({{"count", 2}}));
  EXPECT_EQ(q.text, "Add 2 box(es) to this dataset?");
  EXPECT_EQ(q.buttons, (std::vector<Button>{Button::Yes, Button::Cancel}));
  EXPECT_EQ(q.default_button, Button::Cancel);
  // New numbers continue after the highest box, so 5 is followed by 6 and 7 and the gap at 3 and 4
  // stays open. The count is that of the boxes, 3 + 2 = 5, not the highest number.
  EXPECT_EQ(disk_layout().get("box_numbers"), vlist({1, 2, 5, 6, 7}));
  EXPECT_EQ(disk_layout().get("box_count"), Value(5));
  expect_told_success("add", "settings");
}

// Every way out before the write leaves the file and the window alone.
TEST_F(ManageBoxesFlowTest, RefusalsAndFailuresChangeNothing) {
  struct Case {
    const char* name;
    Value request;
    std::deque<std::optional<Button>> answers;
    std::string code;
    // How many questions come before the way out: none when the preview already refuses, one for a
    // cancelled addition or mode, two when the mode is chosen and the removal then refused.
    std::size_t questions;
  } cases[] = {
      {"add refused", vmap({{"operation", "add"}, {"count", 1}}), {Button::Cancel}, "user_cancelled", 1},
      {"add box closed", vmap({{"operation", "add"}}), {std::nullopt}, "user_cancelled", 1},
      {"mode cancelled", vmap({{"operation", "remove"}, {"box", 2}}), {Button::Cancel}, "user_cancelled", 1},
      {"mode given, removal refused", vmap({{"operation", "remove"}, {"box", 2}}), {Button::KeepGaps, Button::Cancel},
       "user_cancelled", 2},
      {"box with a record", vmap({{"operation", "remove"}, {"box", 5}}), {}, "box_not_empty", 0},
      {"unknown box", vmap({{"operation", "remove"}, {"box", 4}}), {}, "invalid_box", 0},
      {"bad count", vmap({{"operation", "add"}, {"count", 0}}), {}, "invalid_count", 0},
      {"bad mode", vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "shuffle"}}), {},
       "invalid_renumber_mode", 0},
      {"unknown operation", vmap({{"operation", "paint"}}), {}, "invalid_operation", 0},
      {"not a mapping", Value("add"), {}, "invalid_tool_input", 0},
      {"long tag", vmap({{"operation", "set_tag"}, {"box", 1}, {"tag", std::string(81, 'x')}}), {}, "invalid_tag", 0},
      {"tag with a line break", vmap({{"operation", "set_tag"}, {"box", 1}, {"tag", "a\nb"}}), {}, "invalid_tag", 0},
      {"bad indexing", vmap({{"operation", "set_indexing"}, {"indexing", "roman"}}), {}, "invalid_indexing", 0},
  };
  const std::string before = read_file(dataset());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning into the same object empties all its records while the flow's hold on host stays
    // valid.
    host = ScriptedHost();
    host.yaml_path = dataset();
    host.modal_answers = c.answers;
    Value r = flow.handle_request(c.request);
    EXPECT_EQ(r.get("ok"), Value(false));
    EXPECT_EQ(r.get("error_code"), Value(c.code)) << r.debug_string();
    if (c.code == "user_cancelled") {
      EXPECT_EQ(r.get("message"), Value("Box change cancelled."));
    }
    EXPECT_EQ(host.modal_questions.size(), c.questions);
    // No scripted answer is left over, so the flow did not stop earlier than the case expects.
    EXPECT_TRUE(host.modal_answers.empty());
    expect_untouched(before);
  }
}

TEST_F(ManageBoxesFlowTest, AMissingDatasetIsNamedInTheUsersLanguage) {
  const fs::path missing = root.path() / "inventories" / "gone" / "inventory.yaml";
  // The path given here takes precedence over the host's current one, which does exist and would
  // have led to a question.
  Value r = flow.handle_request(vmap({{"operation", "add"}}), false, missing);
  EXPECT_EQ(r.get("error_code"), Value("load_failed"));
  EXPECT_EQ(r.get("message"), Value("Dataset file not found: " + missing.string()));
  EXPECT_TRUE(host.modal_questions.empty());
}

TEST_F(ManageBoxesFlowTest, RemovingAMiddleBoxAsksForTheMode) {
  // Removing box 2 from 1, 2, 5 leaves 1, 5. Keeping gaps stops there; renumbering turns 5 into 2,
  // and record 2 has to move along from box 5 to box 2.
  struct Case {
    Button mode_answer;
    Value boxes_after;
    Value box_of_record_2;
    const char* mode_label;
  } cases[] = {
      {Button::KeepGaps, vlist({1, 5}), Value(5), "main.boxDeleteKeepGaps"},
      {Button::Renumber, vlist({1, 2}), Value(2), "main.boxDeleteRenumber"},
  };
  const std::string before = read_file(dataset());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode_label);
    // The pass before has changed the file, so each one starts again from the same bytes.
    write_file(dataset(), before);
    host = ScriptedHost();
    host.yaml_path = dataset();
    host.modal_answers = {c.mode_answer, Button::Yes};
    // action and delete are accepted in place of operation and remove.
    Value r = flow.handle_request(vmap({{"action", "delete"}, {"box", 2}}));
    ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
    ASSERT_EQ(host.modal_questions.size(), 2u);
    const BoxQuestion& mode_q = host.modal_questions[0];
    EXPECT_EQ(mode_q.text_key, "main.boxRemoveMiddlePrompt");
    EXPECT_EQ(mode_q.params, vmap({{"box", 2}}));
    EXPECT_TRUE(mode_q.warning);
    EXPECT_EQ(mode_q.buttons, (std::vector<Button>{Button::KeepGaps, Button::Renumber, Button::Cancel}));
    EXPECT_EQ(mode_q.default_button, Button::KeepGaps);
    const BoxQuestion& confirm = host.modal_questions[1];
    EXPECT_EQ(confirm.text_key, "main.boxConfirmRemove");
    // The parameter carries the translation key of the mode; only the finished text holds its
    // translation.
    EXPECT_EQ(confirm.params, vmap({{"box", 2}, {"mode", c.mode_label}}));
    EXPECT_EQ(confirm.text, "Remove box 2? Mode: " + tr(c.mode_label));
    EXPECT_EQ(confirm.default_button, Button::Cancel);
    EXPECT_EQ(disk_layout().get("box_numbers"), c.boxes_after);
    EXPECT_EQ(disk_box_of(2), c.box_of_record_2);
    EXPECT_EQ(disk_box_of(1), Value(1));
    expect_told_success("remove", "settings");
  }
}

TEST_F(ManageBoxesFlowTest, AGivenModeOrTheLastBoxNeedsNoModeQuestion) {
  // Without record 2, box 5 is empty and may go. No box is numbered above it, so both modes would
  // give the same result and the mode question is left out.
  put(dataset(), document(vlist({record(1, 1, 3)}), layout(9, 9, vlist({1, 2, 5}))));
  host.modal_answers = {Button::Yes};
  Value last = flow.handle_request(vmap({{"operation", "remove"}, {"box", 5}}));
  ASSERT_TRUE(last.get("ok").as_bool()) << last.debug_string();
  ASSERT_EQ(host.modal_questions.size(), 1u);
  EXPECT_EQ(host.modal_questions[0].params, vmap({{"box", 5}, {"mode", "main.boxDeleteKeepGaps"}}));
  EXPECT_EQ(disk_layout().get("box_numbers"), vlist({1, 2}));

  // Restores the starting layout but not the host, so the next question is the second in the list,
  // at index 1.
  put(dataset(), document(vlist({record(1, 1, 3), record(2, 5, 1)}), layout(9, 9, vlist({1, 2, 5}))));
  host.modal_answers = {Button::Yes};
  // compact is taken as renumbering, as the label in the confirmation shows.
  Value given = flow.handle_request(vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "compact"}}));
  ASSERT_TRUE(given.get("ok").as_bool()) << given.debug_string();
  ASSERT_EQ(host.modal_questions.size(), 2u);
  EXPECT_EQ(host.modal_questions[1].params, vmap({{"box", 2}, {"mode", "main.boxDeleteRenumber"}}));
  EXPECT_EQ(disk_layout().get("box_numbers"), vlist({1, 2}));
  EXPECT_EQ(disk_box_of(2), Value(2));
}

TEST_F(ManageBoxesFlowTest, TagsAndIndexingRunWithoutConfirmation) {
  Value tag = flow.handle_request(vmap({{"operation", "set_tag"}, {"box", 5}, {"tag", "  Virus stocks  "}}));
  ASSERT_TRUE(tag.get("ok").as_bool()) << tag.debug_string();
  // Blanks around the tag are cut off before it is stored under the box number, which is a text
  // key here.
  EXPECT_EQ(disk_layout().get("box_tags"), vmap({{"5", "Virus stocks"}}));
  Value cleared = flow.handle_request(vmap({{"operation", "set_tag"}, {"box", 5}, {"tag", Value()}}));
  ASSERT_TRUE(cleared.get("ok").as_bool()) << cleared.debug_string();
  // Clearing the only tag removes the whole mapping instead of leaving it empty.
  EXPECT_FALSE(disk_layout().contains("box_tags"));
  Value indexing = flow.handle_request(vmap({{"operation", "set_indexing"}, {"indexing", "Alphanumeric"}}));
  ASSERT_TRUE(indexing.get("ok").as_bool()) << indexing.debug_string();
  // The value was given with a capital letter and is stored in lower case.
  EXPECT_EQ(disk_layout().get("indexing"), Value("alphanumeric"));
  EXPECT_TRUE(host.modal_questions.empty());
  EXPECT_EQ(host.notices.size(), 3u);
  EXPECT_EQ(host.completed, (std::vector<bool>{true, true, true}));
}

TEST_F(ManageBoxesFlowTest, AskRemoveModeOnlyAsksWhenABoxIsHigher) {
  // Nothing is queued, so any question here would fail the test; with no box above 5 the answer is
  // fixed.
  EXPECT_EQ(flow.ask_remove_mode({1, 2, 5}, 5), std::optional<std::string>("keep_gaps"));
  EXPECT_TRUE(host.modal_questions.empty());
  struct Case {
    std::optional<Button> answer;
    std::optional<std::string> mode;
  } cases[] = {{Button::KeepGaps, "keep_gaps"},
               {Button::Renumber, "renumber_contiguous"},
               {Button::Cancel, std::nullopt},
               {std::nullopt, std::nullopt}};
  // Box 5 lies above box 2, so each pass asks. Pressing Cancel and closing the question both come
  // back as no mode.
  for (const auto& c : cases) {
    host.modal_answers = {c.answer};
    EXPECT_EQ(flow.ask_remove_mode({1, 2, 5}, 2), c.mode);
  }
}

// --- Asynchronous flow ------------------------------------------------------------

struct Outcomes {
  std::vector<Value> got;
  // The callback writes into this object, so it must stay in place for as long as a session may
  // still deliver.
  ManageBoxesSession::ResultCallback callback() {
    return [this](const Value& r) { got.push_back(r); };
  }
};

TEST_F(ManageBoxesFlowTest, AsyncAddShowsOneQuestionAndDeliversOnce) {
  Outcomes out;
  ManageBoxesAsyncStart start = flow.handle_request_async(vmap({{"operation", "add"}, {"count", 2}}), out.callback());
  ASSERT_TRUE(start.session);
  // A start carries either a session or an immediate response; while a question is pending the
  // response is null.
  EXPECT_TRUE(start.response.is_null());
  ASSERT_EQ(host.dialogs.size(), 1u);
  EXPECT_TRUE(host.modal_questions.empty());
  auto dialog = host.dialogs[0];
  EXPECT_EQ(dialog->question.text_key, "main.boxConfirmAdd");
  // An addition asked for asynchronously defaults to Yes, while the modal question in the
  // synchronous flow defaults to Cancel.
  EXPECT_EQ(dialog->question.default_button, Button::Yes);
  ASSERT_TRUE(start.session->pending_question());
  EXPECT_TRUE(out.got.empty());
  EXPECT_EQ(executions, 0);

  // The write and the delivery both happen inside this call, so the checks below need no waiting.
  ScriptedHost::answer(dialog, Button::Yes);
  ASSERT_EQ(out.got.size(), 1u);
  EXPECT_TRUE(out.got[0].get("ok").as_bool()) << out.got[0].debug_string();
  EXPECT_TRUE(start.session->is_finished());
  EXPECT_FALSE(start.session->pending_question());
  EXPECT_EQ(disk_layout().get("box_numbers"), vlist({1, 2, 5, 6, 7}));
  expect_told_success("add", "ai");

  // Closing afterwards or a second press delivers nothing more.
  start.session->close();
  ScriptedHost::answer(dialog, Button::Yes);
  EXPECT_EQ(out.got.size(), 1u);
  // The second press found a closed dialog, so no further question was opened either.
  EXPECT_EQ(host.dialogs.size(), 1u);
  EXPECT_EQ(executions, 1);
}

TEST_F(ManageBoxesFlowTest, AsyncRemovalAsksModeThenConfirmation) {
  struct Case {
    Button mode;
    std::optional<Button> confirm;
    Value boxes_after;  // null: unchanged
  } cases[] = {
      {Button::Renumber, Button::Yes, vlist({1, 2})},
      {Button::KeepGaps, Button::Yes, vlist({1, 5})},
      {Button::KeepGaps, Button::Cancel, Value()},
      {Button::Renumber, std::nullopt, Value()},  // the question closed without an answer
  };
  const std::string before = read_file(dataset());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boxes_after.debug_string());
    write_file(dataset(), before);
    host = ScriptedHost();
    host.yaml_path = dataset();
    Outcomes out;
    auto start = flow.handle_request_async(vmap({{"operation", "remove"}, {"box", 2}}), out.callback());
    ASSERT_TRUE(start.session);
    ASSERT_EQ(host.open_dialogs().size(), 1u);
    EXPECT_EQ(host.dialogs[0]->question.text_key, "main.boxRemoveMiddlePrompt");
    // Answering the mode question closes it and opens the confirmation within the same call, still
    // without a result.
    ScriptedHost::answer(host.dialogs[0], c.mode);
    EXPECT_TRUE(out.got.empty());
    ASSERT_EQ(host.open_dialogs().size(), 1u);  // one dialog at a time
    const auto confirm = host.open_dialogs()[0];
    EXPECT_EQ(confirm->question.text_key, "main.boxConfirmRemove");
    EXPECT_TRUE(confirm->question.warning);
    EXPECT_EQ(confirm->question.default_button, Button::Cancel);
    EXPECT_EQ(confirm->question.params.get("mode"),
              Value(c.mode == Button::KeepGaps ? "main.boxDeleteKeepGaps" : "main.boxDeleteRenumber"));
    ScriptedHost::answer(confirm, c.confirm);
    ASSERT_EQ(out.got.size(), 1u);
    EXPECT_TRUE(host.open_dialogs().empty());
    if (c.boxes_after.is_null()) {
      EXPECT_EQ(out.got[0].get("error_code"), Value("user_cancelled"));
      // A cancel after the mode was chosen must leave the file byte for byte as it was.
      EXPECT_EQ(read_file(dataset()), before);
      EXPECT_TRUE(host.notices.empty());
    } else {
      EXPECT_TRUE(out.got[0].get("ok").as_bool()) << out.got[0].debug_string();
      EXPECT_EQ(disk_layout().get("box_numbers"), c.boxes_after);
      EXPECT_EQ(host.notices.size(), 1u);
    }
  }
  // Two of the four cases are confirmed. The count belongs to the fixture, not the host, so
  // replacing the host does not reset it.
  EXPECT_EQ(executions, 2);
}

TEST_F(ManageBoxesFlowTest, AsyncRemovalOfTheLastBoxGoesStraightToConfirmation) {
  put(dataset(), document(vlist({record(1, 1, 3)}), layout(9, 9, vlist({1, 2, 5}))));
  Outcomes out;
  auto start = flow.handle_request_async(vmap({{"operation", "remove"}, {"box", 5}}), out.callback());
  ASSERT_EQ(host.dialogs.size(), 1u);
  EXPECT_EQ(host.dialogs[0]->question.params, vmap({{"box", 5}, {"mode", "main.boxDeleteKeepGaps"}}));
  ScriptedHost::answer(host.dialogs[0], Button::Yes);
  ASSERT_EQ(out.got.size(), 1u);
  EXPECT_EQ(disk_layout().get("box_numbers"), vlist({1, 2}));
}

TEST_F(ManageBoxesFlowTest, ClosingTheSessionClosesItsDialogAndDeliversNothing) {
  const std::string before = read_file(dataset());
  Outcomes out;
  auto start = flow.handle_request_async(vmap({{"operation", "remove"}, {"box", 2}}), out.callback());
  ASSERT_TRUE(start.session);
  // A copy of the pointer, so the dialog can still be checked after the session has dropped it.
  auto dialog = host.dialogs.at(0);
  start.session->close();
  EXPECT_TRUE(dialog->closed);
  EXPECT_TRUE(start.session->is_closed());
  // Closed and finished are different ends: finished means that an outcome was delivered, and here
  // there was none.
  EXPECT_FALSE(start.session->is_finished());
  ScriptedHost::answer(dialog, Button::Renumber);
  EXPECT_EQ(host.dialogs.size(), 1u);
  EXPECT_TRUE(out.got.empty());
  expect_untouched(before);
}

// A dialog answered while it is being offered (or offered after the outcome)
// must not stay open, and the outcome still arrives once.
TEST_F(ManageBoxesFlowTest, ADialogAnsweredWhileShownDoesNotLinger) {
  host.answer_while_showing = Button::Renumber;  // the mode question; then Renumber means nothing to Yes/Cancel
  Outcomes out;
  auto start = flow.handle_request_async(vmap({{"operation", "remove"}, {"box", 2}}), out.callback());
  // Both dialogs are answered before handle_request_async returns: Renumber picks the mode and
  // opens the confirmation, where the same button is not Yes and so counts as a refusal.
  ASSERT_EQ(host.dialogs.size(), 2u);
  EXPECT_TRUE(host.open_dialogs().empty());
  ASSERT_EQ(out.got.size(), 1u);
  EXPECT_EQ(out.got[0].get("error_code"), Value("user_cancelled"));
  // The caller thus receives a session that has already ended, after its callback has run.
  EXPECT_TRUE(start.session->is_finished());
}

TEST_F(ManageBoxesFlowTest, AsyncGivesImmediateOutcomesWithoutASession) {
  const std::string before = read_file(dataset());
  struct Case {
    Value request;
    std::string code;
  } cases[] = {
      {vmap({{"operation", "add"}, {"count", -1}}), "invalid_count"},
      {vmap({{"operation", "remove"}, {"box", 5}}), "box_not_empty"},
      {vmap({{"operation", "remove"}, {"box", 1}}), "box_not_empty"},
      {vmap({{"operation", "set_tag"}, {"box", 9}, {"tag", "x"}}), "invalid_box"},
      {vmap({{"operation", "frobnicate"}}), "invalid_operation"},
  };
  for (const auto& c : cases) {
    Outcomes out;
    auto start = flow.handle_request_async(c.request, out.callback());
    EXPECT_FALSE(start.session);
    EXPECT_EQ(start.response.get("error_code"), Value(c.code)) << start.response.debug_string();
    // An immediate outcome comes back only in the response, so a caller has to look there and must
    // not wait for the callback.
    EXPECT_TRUE(out.got.empty());
  }
  EXPECT_TRUE(host.dialogs.empty());
  // Must come before the tag below is written, since the cases so far are to leave everything
  // unchanged.
  expect_untouched(before);

  Outcomes out;
  // Setting a tag needs no confirmation, so even with a callback it runs at once and answers
  // through the response.
  auto tag = flow.handle_request_async(vmap({{"operation", "set_tag"}, {"box", 2}, {"tag", "spare"}}), out.callback());
  EXPECT_FALSE(tag.session);
  ASSERT_TRUE(tag.response.get("ok").as_bool()) << tag.response.debug_string();
  EXPECT_EQ(disk_layout().get("box_tags"), vmap({{"2", "spare"}}));
  EXPECT_TRUE(host.dialogs.empty());
  EXPECT_TRUE(out.got.empty());
  expect_told_success("set_tag", "ai");
}

TEST_F(ManageBoxesFlowTest, AsyncWithoutACallbackAsksModally) {
  host.modal_answers = {Button::Yes};
  // Without a callback nobody could receive a later result, so the question is asked modally and
  // the response is complete on return. The source is still reported as "ai".
  auto start = flow.handle_request_async(vmap({{"operation", "add"}}), nullptr);
  EXPECT_FALSE(start.session);
  ASSERT_TRUE(start.response.get("ok").as_bool()) << start.response.debug_string();
  EXPECT_EQ(host.modal_questions.size(), 1u);
  EXPECT_TRUE(host.dialogs.empty());
  EXPECT_EQ(host.notices.at(0).get("source"), Value("ai"));
}

// The file changes while the user thinks: the write is refused, the refusal is
// reported, and the window is not told of a completed change.
TEST_F(ManageBoxesFlowTest, AFailedExecutionIsReportedAsAnError) {
  Outcomes out;
  // The mode is given, keep standing for keeping gaps, so the one dialog shown is the
  // confirmation.
  auto start = flow.handle_request_async(vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "keep"}}),
                                         out.callback());
  ASSERT_EQ(host.dialogs.size(), 1u);
  // Record 3 now sits in box 2, which was empty when the preview allowed its removal. The check at
  // execution time has to catch this.
  put(dataset(), document(vlist({record(1, 1, 3), record(2, 5, 1), record(3, 2, 7)}), layout(9, 9, vlist({1, 2, 5}))));
  const std::string changed = read_file(dataset());
  ScriptedHost::answer(host.dialogs[0], Button::Yes);
  ASSERT_EQ(out.got.size(), 1u);
  EXPECT_EQ(out.got[0].get("error_code"), Value("box_not_empty"));
  // Compared with the bytes after the outside change, so that change must survive the refused
  // write.
  EXPECT_EQ(read_file(dataset()), changed);
  EXPECT_EQ(host.meta_updates, 0);
  EXPECT_TRUE(host.completed.empty());
  ASSERT_EQ(host.notices.size(), 1u);
  EXPECT_EQ(host.notices[0].get("level"), Value("error"));
  EXPECT_EQ(host.notices[0].get("data").get("error_code"), Value("box_not_empty"));
  // Window and caller get the same text for the failure.
  EXPECT_EQ(host.notices[0].get("text"), out.got[0].get("message"));
  EXPECT_EQ(host.statuses.at(0).second, 3000);
}

// --- From the settings dialog --------------------------------------------------------

TEST_F(ManageBoxesFlowTest, SettingsDialogRequestIsConfirmedAndReported) {
  host.dialog_requests = {vmap({{"operation", "add"}, {"count", 1}})};
  host.modal_answers = {Button::Yes};
  Value r = flow.manage_boxes();
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  ASSERT_EQ(host.dialog_layouts.size(), 1u);
  // The dialog is given the layout as it was before the change.
  EXPECT_EQ(host.dialog_layouts[0].get("box_numbers"), vlist({1, 2, 5}));
  EXPECT_EQ(host.infos, std::vector<std::string>{"Boxes updated."});
  EXPECT_TRUE(host.warnings.empty());
  EXPECT_EQ(disk_layout().get("box_numbers"), vlist({1, 2, 5, 6}));
  EXPECT_EQ(host.notices.at(0).get("source"), Value("settings"));
}

TEST_F(ManageBoxesFlowTest, SettingsDialogOutcomesThatChangeNothing) {
  const std::string before = read_file(dataset());
  const fs::path missing = root.path() / "inventories" / "gone" / "inventory.yaml";
  const fs::path broken = dataset("broken");
  // The bracket is never closed, so the file exists but cannot be parsed as YAML.
  put(broken, "meta: [unclosed\n");
  struct Case {
    const char* name;
    fs::path path;
    std::optional<Value> request;
    std::deque<std::optional<Button>> answers;
    std::vector<std::string> warnings;  // a prefix of each is checked
    // Whether the flow got as far as the settings dialog; a dataset that cannot be loaded ends it
    // with a warning before that.
    bool dialog_shown;
  } cases[] = {
      {"dialog cancelled", {}, std::nullopt, {}, {}, true},
      {"confirmation refused", {}, vmap({{"operation", "add"}}), {Button::Cancel}, {}, true},
      {"request refused", {}, vmap({{"operation", "remove"}, {"box", 1}}), {}, {"Cannot remove box with active records"},
       true},
      {"missing file", missing, std::nullopt, {}, {"Dataset file not found: " + missing.string()}, false},
      {"unreadable file", broken, std::nullopt, {}, {"The boxes could not be changed: "}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = ScriptedHost();
    host.yaml_path = dataset();
    // A case without a request leaves the queue empty, which the host treats as a cancelled
    // dialog.
    if (c.request) host.dialog_requests = {c.request};
    host.modal_answers = c.answers;
    // An empty path makes the flow use the host's current dataset; the two file cases name their
    // own.
    flow.manage_boxes(c.path);
    EXPECT_EQ(host.dialog_layouts.size(), c.dialog_shown ? 1u : 0u);
    // Stops here on a different count, so the loop below never indexes past the end. Cancelling or
    // refusing gives no warning; only a failed request or load does.
    ASSERT_EQ(host.warnings.size(), c.warnings.size());
    for (std::size_t i = 0; i < c.warnings.size(); ++i)
      EXPECT_EQ(host.warnings[i].substr(0, c.warnings[i].size()), c.warnings[i]) << host.warnings[i];
    EXPECT_TRUE(host.infos.empty());
    expect_untouched(before);
  }
}

}  // namespace
}  // namespace tundrel
