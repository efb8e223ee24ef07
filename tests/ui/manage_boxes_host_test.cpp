/*
 * Checks how the manage-boxes flow puts its questions to the user, first through a
 * WindowManageBoxesHost on a plain widget, then through a real MainWindow with a dataset on disk.
 * In the first half WindowLog supplies the callbacks and records what the host sends through them,
 * so a test drives the host and then compares the log. Modal calls block, so a ModalAnswer is set
 * up beforehand and presses the key or button from inside the dialog's own loop. Non-blocking
 * questions return at once and are answered by clicking the box that is then visible. The second
 * half starts from the session's flow and ends at the inventory file, the status bar and the
 * notices.
 */
#include "app_gui/ui/manage_boxes_host.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QComboBox>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>

#include <functional>
#include <optional>
#include <vector>

#include "app_gui/application/dataset_use_cases.h"
#include "app_gui/gui_config.h"
#include "app_gui/i18n.h"
#include "app_gui/ui/dialogs/manage_boxes_dialog.h"
#include "app_gui/ui/main_window.h"
#include "app_gui/ui/placeholder_panels.h"
#include "lib/io/yaml_io.h"
#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "support/test_support.h"
#include "ui/modal_answer.h"
#include "ui/widget_checks.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;
using Button = BoxDialogButton;
using test::ModalAnswer;

// The questions the flow asks, as it builds them.
BoxQuestion add_question(bool nonmodal) {
  // The flag decides which button Enter gives here: with false the box defaults to Cancel, with
  // true to Yes, as the table of questions below expects.
  return box_confirmation_question(vmap({{"key", "main.boxConfirmAdd"}, {"params", vmap({{"count", 2}})}}), nonmodal);
}
BoxQuestion remove_question(bool nonmodal) {
  // The mode is passed as a text key of its own, not as finished words. Unlike adding, removal
  // keeps Cancel as the default whether the flag is true or false.
  return box_confirmation_question(
      vmap({{"key", "main.boxConfirmRemove"}, {"params", vmap({{"box", 3}, {"mode", "main.boxDeleteRenumber"}})}}),
      nonmodal);
}

QAbstractButton* button_of(QMessageBox* box, Button which) {
  // Buttons are found by their translated label, so the language must be the same as when the box
  // was built. A label that no button carries gives null, and clicking that result would not work,
  // so a test that clicks relies on the button being there.
  for (QAbstractButton* b : box->buttons())
    if (b->text().toStdString() == t(box_dialog_button_key(which))) return b;
  return nullptr;
}

// Everything the host tells the window, in order.
struct WindowLog {
  // One list for all notifications, so a test can compare their order as well as their content.
  std::vector<std::string> calls;
  // Raw pointers to dialogs that delete themselves on closing. An entry dangles after that, so a
  // test that looks at a box later keeps it in a QPointer.
  std::vector<QDialog*> shown;
  // The callbacks capture this log by address, so it has to outlive the host that gets them and
  // must not be moved. With with_show false the show callback stays empty, and the host has to
  // show the box itself.
  WindowManageBoxesCallbacks callbacks(bool with_show = true) {
    WindowManageBoxesCallbacks c;
    c.current_yaml_path = [] { return fs::path("/data/inventories/a/inventory.yaml"); };
    if (with_show)
      c.show_nonblocking_dialog = [this](QDialog* d) {
        shown.push_back(d);
        // A closed box is deleted by a deferred delete event, not on the spot, which is why the
        // tests call settle() before they expect it to be gone.
        d->setAttribute(Qt::WA_DeleteOnClose, true);
        d->setModal(false);
        d->show();
      };
    c.show_status = [this](const QString& text, int ms) {
      calls.push_back("status " + text.toStdString() + " " + std::to_string(ms));
    };
    c.apply_meta_update = [this] { calls.push_back("meta"); };
    c.refresh_overview = [this] { calls.push_back("refresh"); };
    c.on_operation_completed = [this](bool ok) { calls.push_back(ok ? "completed ok" : "completed failed"); };
    c.emit_external_operation_event = [this](const Value& n) { calls.push_back("notice " + n.get("code").text()); };
    return c;
  }
};

// The host is a local of each test and so is destroyed before the window and the log it points to.
class ManageBoxesHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensure_application("manage_boxes_host_test"); }
  // The language is global state and button_of() compares translated labels, so it is set again
  // before each test.
  void SetUp() override { set_language("en"); }
  void settle() {
    // processEvents() called outside a running event loop leaves deferred deletes in the queue.
    // The second call sends exactly those, so boxes closed before settle() are really destroyed
    // when it returns.
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QWidget window;
  WindowLog log;
};

// Every question's box: its words, icon and buttons, and the button that
// Enter, Escape and a click each give.
TEST_F(ManageBoxesHostTest, QuestionsAreBoxesWhoseEnterKeyGivesTheDefault) {
  // The enter column holds the default button. It differs from the first button in three rows:
  // both modal confirmations and the assistant's removal give Cancel, while the assistant's add
  // gives Yes and the removal mode gives KeepGaps.
  struct Case {
    const char* name;
    BoxQuestion question;
    std::vector<Button> buttons;
    Button enter;
    QMessageBox::Icon icon;
  } cases[] = {
      {"add, modal", add_question(false), {Button::Yes, Button::Cancel}, Button::Cancel, QMessageBox::Question},
      {"add, from the assistant", add_question(true), {Button::Yes, Button::Cancel}, Button::Yes,
       QMessageBox::Question},
      {"removal, modal", remove_question(false), {Button::Yes, Button::Cancel}, Button::Cancel, QMessageBox::Warning},
      {"removal, from the assistant", remove_question(true), {Button::Yes, Button::Cancel}, Button::Cancel,
       QMessageBox::Warning},
      {"removal mode", box_remove_mode_question(3), {Button::KeepGaps, Button::Renumber, Button::Cancel},
       Button::KeepGaps, QMessageBox::Warning},
  };
  WindowManageBoxesHost host(&window, log.callbacks());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The box has a parent and is owned by the unique_ptr too. Deleting it first takes it out of
    // the window's children, so it is not deleted twice.
    std::unique_ptr<QMessageBox> box(create_box_question(&window, c.question));
    EXPECT_EQ(box->windowTitle().toStdString(), t("main.manageBoxes"));
    EXPECT_EQ(box->text().toStdString(), c.question.text);
    EXPECT_EQ(box->icon(), c.icon);
    ASSERT_EQ(box->buttons().size(), static_cast<int>(c.buttons.size()));
    for (Button b : c.buttons) EXPECT_NE(button_of(box.get(), b), nullptr) << box_dialog_button_key(b);
    // The pointers are compared, so a default button that is missing on both sides would pass
    // here; the label check above catches a missing button.
    EXPECT_EQ(box->defaultButton(), button_of(box.get(), c.enter));
    EXPECT_EQ(box->escapeButton(), button_of(box.get(), Button::Cancel));
    // The box built for inspection goes away before the host builds its own for the same question.
    box.reset();

    // Through the modal path: Enter, Escape, then a click on each button.
    std::vector<std::function<void(QMessageBox*)>> acts = {
        [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); },
        [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); },
    };
    // Entry i here belongs to entry i of acts, so both lists must grow together. For the removal
    // mode they end with five entries: Enter gives KeepGaps, Escape gives Cancel, then clicks give
    // KeepGaps, Renumber and Cancel.
    std::vector<std::optional<Button>> expected = {c.enter, Button::Cancel};
    for (Button b : c.buttons) {
      // The button is captured by value because the action runs after this loop has moved on.
      acts.push_back([b](QMessageBox* box) { QTest::mouseClick(button_of(box, b), Qt::LeftButton); });
      expected.push_back(b);
    }
    for (std::size_t i = 0; i < acts.size(); ++i) {
      // Must exist before ask_question(), which does not return until the box is closed. The timer
      // it starts fires inside the modal loop and performs the action there.
      ModalAnswer<QMessageBox> answer(acts[i]);
      EXPECT_EQ(host.ask_question(c.question), expected[i]) << i;
      // Tells a wrong answer apart from a box that never showed or a dialog of another type.
      EXPECT_EQ(answer.failure(), "") << i;
    }
  }
}

TEST_F(ManageBoxesHostTest, ANonBlockingQuestionAnswersOnceThroughTheWindow) {
  WindowManageBoxesHost host(&window, log.callbacks());
  std::vector<std::optional<Button>> answers;
  // The answers go into a list instead of a single variable, so a second delivery would be seen as
  // a second entry.
  auto handle = host.show_nonblocking_question(add_question(true), [&](auto a) { answers.push_back(a); });
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(log.shown.size(), 1u);
  // The QPointer turns null when the box is destroyed, so the deletion can be checked below
  // without touching freed memory.
  QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(log.shown[0]);
  ASSERT_TRUE(box);
  EXPECT_FALSE(box->isModal());
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->parentWidget(), &window);
  EXPECT_TRUE(answers.empty()) << "it returns at once";

  QTest::mouseClick(button_of(box, Button::Yes), Qt::LeftButton);
  // No event loop turn lies between the click and this check, so the answer has to be delivered
  // during the click itself.
  EXPECT_EQ(answers, (std::vector<std::optional<Button>>{Button::Yes}));
  handle->close();  // as the flow does on delivery
  // Closing twice has to be harmless. After both calls and the deletion there must still be one
  // answer, not a second one reporting the close.
  handle->close();
  settle();
  EXPECT_TRUE(box.isNull()) << "deleted once closed";
  EXPECT_EQ(answers.size(), 1u);
}

// The assistant's removal confirmation: Enter cancels, like the modal one.
TEST_F(ManageBoxesHostTest, EnterOnTheAssistantsRemovalConfirmationCancels) {
  WindowManageBoxesHost host(&window, log.callbacks());
  std::vector<std::optional<Button>> answers;
  auto handle = host.show_nonblocking_question(remove_question(true), [&](auto a) { answers.push_back(a); });
  ASSERT_EQ(log.shown.size(), 1u);
  // The key goes to the box itself, and QMessageBox passes Enter to its default button. The add
  // question with the same flag would answer Yes here.
  QTest::keyClick(log.shown[0], Qt::Key_Return);
  EXPECT_EQ(answers, (std::vector<std::optional<Button>>{Button::Cancel}));
  settle();
}

TEST_F(ManageBoxesHostTest, ClosingTheHandleClosesTheBoxWithoutAnAnswer) {
  // The first round shows the box through the window's callback, the second leaves that callback
  // out so the host takes its own path. Both must behave the same.
  for (bool with_show : {true, false}) {
    SCOPED_TRACE(with_show ? "through the window" : "shown by the host");
    WindowLog own;
    WindowManageBoxesHost host(&window, own.callbacks(with_show));
    int answers = 0;
    auto handle = host.show_nonblocking_question(box_remove_mode_question(2), [&](auto) { ++answers; });
    QPointer<QMessageBox> box;
    // Looked up among the window's children because in the second round nothing is written to the
    // log's list of shown dialogs. The box of the first round is already deleted by then, so it
    // cannot be found by mistake.
    for (QMessageBox* b : window.findChildren<QMessageBox*>())
      if (b->isVisible()) box = b;
    ASSERT_TRUE(box);
    EXPECT_FALSE(box->isModal());
    handle->close();
    // Right after the close the box may be hidden and still waiting for its deletion, or already
    // gone. Both count as closed.
    EXPECT_FALSE(box && box->isVisible());
    settle();
    EXPECT_TRUE(box.isNull());
    // Closing through the handle is the flow taking its question back, not the user choosing, so
    // the answer callback must not run, not even with Cancel.
    EXPECT_EQ(answers, 0);
    handle->close();  // again: nothing left to close
    EXPECT_EQ(answers, 0);
  }
}

TEST_F(ManageBoxesHostTest, WhatTheFlowTellsTheWindowGoesToItsCallbacks) {
  WindowManageBoxesHost host(&window, log.callbacks());
  EXPECT_EQ(host.current_yaml_path(), fs::path("/data/inventories/a/inventory.yaml"));
  host.show_status("Boxes adjusted", 3000);
  host.apply_meta_update();
  host.refresh_overview();
  host.on_operation_completed(true);
  host.on_operation_completed(false);
  host.emit_external_operation_event(vmap({{"code", "box.layout.adjusted"}}));
  // The whole list is compared, so a call that is lost, doubled or out of order fails. The two
  // completions differ in their flag and show that it is passed on.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"status Boxes adjusted 3000", "meta", "refresh", "completed ok",
                                                 "completed failed", "notice box.layout.adjusted"}));

  // A window that offers none of them is simply not told.
  WindowManageBoxesHost bare(&window, {});
  // With no callback for the path the answer is an empty path. The calls that follow pass if they
  // simply return, the last one even with a null notice.
  EXPECT_EQ(bare.current_yaml_path(), fs::path());
  bare.show_status("x", 1);
  bare.apply_meta_update();
  bare.refresh_overview();
  bare.on_operation_completed(true);
  bare.emit_external_operation_event(Value());
}

TEST_F(ManageBoxesHostTest, InformationAndWarningsAreTitledInfo) {
  WindowManageBoxesHost host(&window, log.callbacks());
  struct Case {
    bool warning;
    QMessageBox::Icon icon;
  } cases[] = {{false, QMessageBox::Information}, {true, QMessageBox::Warning}};
  for (const Case& c : cases) {
    // These live outside the lambda because the box is gone once the call returns, and its title,
    // text and icon can no longer be asked for.
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    ModalAnswer<QMessageBox> answer([&](QMessageBox* box) {
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      // Comes last in the action, since Enter closes the box and the values must be read while it
      // is open.
      QTest::keyClick(box, Qt::Key_Return);
    });
    if (c.warning)
      host.show_warning("common.info", "Box <2> & more");
    else
      host.show_info("common.info", "Box <2> & more");
    EXPECT_EQ(answer.failure(), "");
    EXPECT_EQ(title.toStdString(), t("common.info"));
    // The title is a key and gets translated, but the text has to arrive unchanged: the angle
    // brackets and the ampersand must be neither escaped nor dropped by the host.
    EXPECT_EQ(text, "Box <2> & more");
    EXPECT_EQ(icon, c.icon);
  }
}

TEST_F(ManageBoxesHostTest, TheManageBoxesDialogGivesItsRequestOrNothing) {
  WindowManageBoxesHost host(&window, log.callbacks());
  const Value layout = vmap({{"box_numbers", vlist({1, 2})}, {"box_count", 2}});
  struct Case {
    bool accept;
    std::optional<Value> request;
  } cases[] = {{true, vmap({{"operation", "add"}, {"count", 4}})}, {false, std::nullopt}};
  for (const Case& c : cases) {
    Value shown_boxes;
    ModalAnswer<ManageBoxesDialog> answer([&](ManageBoxesDialog* d) {
      // The item data carry the box numbers, separate from the words shown. A missing item has no
      // data and reads as 0, so a short list fails the comparison with 1 and 2 instead of
      // crashing.
      shown_boxes = vlist({d->remove_box_combo()->itemData(0).toLongLong(),
                           d->remove_box_combo()->itemData(1).toLongLong()});
      // Set in the rejected round too, so that round shows that an entered count of 4 is dropped
      // when the dialog is cancelled.
      d->add_count_spin()->setValue(4);
      if (c.accept)
        d->accept();
      else
        d->reject();
    });
    EXPECT_EQ(host.show_manage_boxes_dialog(layout), c.request);
    EXPECT_EQ(answer.failure(), "");
    EXPECT_EQ(shown_boxes, vlist({1, 2}));
  }
}

TEST_F(ManageBoxesHostTest, QuestionBoxesAreNamedAndReachableByKeyboard) {
  // No window is needed for building a question, so these boxes have no parent and are owned by
  // the unique_ptr alone.
  for (const BoxQuestion& q : {add_question(true), box_remove_mode_question(4)}) {
    std::unique_ptr<QMessageBox> box(create_box_question(nullptr, q));
    test::expect_named_and_reachable_by_tab(box.get());
  }
}

// --- In the real window ----------------------------------------------------------

// A window on a data root of its own, in English, with one dataset of boxes 1 to 5.
class ManageBoxesInWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensure_application("manage_boxes_host_test"); }
  void SetUp() override {
    // Done before the configuration is saved, and undone in TearDown(), because the setting is
    // global to the program and would reach into later tests.
    set_install_dir_for_testing(install.path());
    data_root = root.path() / "data";
    // MainWindow is created without arguments in these tests, so the data root and language have
    // to be on disk before a test builds its window.
    save_gui_config(vmap({{"data_root", data_root.string()}, {"language", "en"}}));
    yaml = data_root / "inventories" / "cells" / "inventory.yaml";
    FileStore store(data_root);
    DatasetLifecycleUseCase(store).write_inventory_yaml(yaml);
  }
  void TearDown() override { set_install_dir_for_testing({}); }
  // Reads the file anew on each call, so it reports what was really written and not what the
  // window holds in memory.
  Value disk_boxes() const { return parse_yaml(test::read_file(yaml)).get("meta").get("box_layout").get("box_numbers"); }

  // The directories come before the environment settings, which use root's path in their
  // initializers. Members are destroyed in reverse order, so the settings also end before the
  // directories do.
  test::TempDir root;
  test::TempDir install;
  test::ScopedEnv config_env{"TUNDREL_CONFIG_ROOT", root.path().c_str()};
  test::ScopedEnv data_env{"TUNDREL_DATA_ROOT", nullptr};
  test::ScopedEnv settings_env{"XDG_CONFIG_HOME", root.path().c_str()};
  fs::path data_root;
  fs::path yaml;
};

TEST_F(ManageBoxesInWindowTest, TheAssistantsAddIsAskedWithoutBlockingAndCarriedOut) {
  MainWindow w;
  ManageBoxesFlow* flow = w.session().manage_boxes_flow();
  ASSERT_NE(flow, nullptr) << "the window hands its host to the session";
  // Taken from the file and not written as a constant, so the expectation below is built from what
  // the dataset really contains.
  const Value before = disk_boxes();
  std::vector<Value> results;
  ManageBoxesAsyncStart start = flow->handle_request_async(vmap({{"operation", "add"}, {"count", 2}}),
                                                           [&](const Value& r) { results.push_back(r); });
  ASSERT_TRUE(start.session);
  EXPECT_EQ(w.open_dialog_count(), 1u) << "shown through the window's non-modal dialogs";
  // Together with the visible box this shows that the assistant's question leaves the rest of the
  // window usable.
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  QMessageBox* box = nullptr;
  for (QMessageBox* b : w.findChildren<QMessageBox*>())
    if (b->isVisible()) box = b;
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(results.empty());

  QTest::mouseClick(button_of(box, Button::Yes), Qt::LeftButton);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].get("ok").as_bool()) << results[0].debug_string();
  Value after = before;
  // New boxes are numbered on from the existing ones. With boxes 1 to 5 on disk, the two pushes
  // expect 6 and then 7 at the end of the list.
  after.push_back(static_cast<std::int64_t>(before.size() + 1));
  after.push_back(static_cast<std::int64_t>(before.size() + 2));
  EXPECT_EQ(disk_boxes(), after);
  EXPECT_EQ(w.open_dialog_count(), 0u);
  const auto& events = w.ai_panel()->operation_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().get("code"), Value("box.layout.adjusted"));
  EXPECT_EQ(events.back().get("source"), Value("ai"));
  // The notice and the status bar must tell the user the same words, so the expected text is taken
  // from the notice itself.
  EXPECT_EQ(w.statusBar()->currentMessage().toStdString(), events.back().get("text").text());
}

TEST_F(ManageBoxesInWindowTest, EnterOnTheAssistantsRemovalLeavesTheBoxes) {
  MainWindow w;
  ManageBoxesFlow* flow = w.session().manage_boxes_flow();
  ASSERT_NE(flow, nullptr);
  // The raw text is kept, not the parsed value, so even a rewrite with the same content would be
  // noticed at the end.
  const std::string file_before = test::read_file(yaml);
  std::vector<Value> results;
  auto start = flow->handle_request_async(vmap({{"operation", "remove"}, {"box", 3}}),
                                          [&](const Value& r) { results.push_back(r); });
  ASSERT_TRUE(start.session);
  // Searches again on each call, since the removal asks two questions and the second comes in a
  // box of its own.
  auto visible_box = [&]() -> QMessageBox* {
    for (QMessageBox* b : w.findChildren<QMessageBox*>())
      if (b->isVisible()) return b;
    return nullptr;
  };
  QMessageBox* mode = visible_box();
  ASSERT_NE(mode, nullptr);
  QTest::mouseClick(button_of(mode, Button::Renumber), Qt::LeftButton);
  QApplication::processEvents();
  QMessageBox* confirm = visible_box();
  ASSERT_NE(confirm, nullptr);
  // Guards the Enter below: sent to the mode question, whose default is KeepGaps, it would choose
  // a mode instead of cancelling.
  ASSERT_NE(confirm, mode);
  EXPECT_EQ(confirm->icon(), QMessageBox::Warning);
  QTest::keyClick(confirm, Qt::Key_Return);
  ASSERT_EQ(results.size(), 1u);
  // Cancelling is reported as a result with a code, so the caller hears back once in this case as
  // well.
  EXPECT_EQ(results[0].get("error_code"), Value("user_cancelled"));
  EXPECT_EQ(test::read_file(yaml), file_before);
}

TEST_F(ManageBoxesInWindowTest, TheWindowTakesItsHostBackWhenItCloses) {
  // Declared before the window, so the session outlives it and can still be asked for its flow
  // after the window is gone.
  auto session = AppSession::open_for_window();
  EXPECT_EQ(session->manage_boxes_flow(), nullptr);
  auto w = std::make_unique<MainWindow>(*session);
  EXPECT_NE(session->manage_boxes_flow(), nullptr);
  // Destroying the window must withdraw the host from the session. Otherwise the flow would keep
  // pointing at a deleted window.
  w.reset();
  EXPECT_EQ(session->manage_boxes_flow(), nullptr) << "no flow asks a window that is gone";
}

}  // namespace
}  // namespace tundrel
