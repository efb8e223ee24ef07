// Staging from the operations panel's forms and through add_plan_items on a
// real dataset: the items each form builds, the notices in their order, the
// feedback label, number fields left untouched, stagings off the GUI thread,
// the choice constraint of option fields and the one-field edit written at once.
#include <QAbstractItemView>
#include <QCompleter>
#include <QDoubleSpinBox>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include "app_gui/ui/operations/choice_constraint.h"
#include "app_gui/ui/operations/context_field.h"
#include "ui/operations/operations_panel_fixture.h"
#include "lib/plan/plan_items.h"

namespace tundrel::test {
namespace {

// The faults are measured against the fixture's dataset, which has three 9 x 9 boxes: box 99 does
// not exist, position 200 is beyond the last one at 81, record 999 is unknown, record 1 sits at
// position 1 and not 7, and the last date has a month 13.
Value bad_items() {
  // Five items, each wrong in its own way.
  return vlist({
      build_add_plan_item(Value(99), vlist({1}), Value("2026-01-02")),
      build_add_plan_item(Value(1), vlist({200}), Value("2026-01-02")),
      build_record_plan_item(Value("takeout"), Value(999), Value(9), Value(1), Value("2026-01-02")),
      build_record_plan_item(Value("takeout"), Value(1), Value(7), Value(1), Value("2026-01-02")),
      build_record_plan_item(Value("takeout"), Value(2), Value(2), Value(1), Value("2026-13-02")),
  });
}

TEST_F(OperationsPanelTest, StagingTheSameTakeoutTwiceDoesNotGrowThePlan) {
  // The click goes to the overview and reaches the panel through the fixture's connections. It
  // fills the takeout form with record 1, which is stored in box 1 at position 1.
  overview->on_cell_clicked(1, 1, Qt::NoModifier);
  log.clear();
  forms().takeout_button->setFocus();
  QTest::keyClick(forms().takeout_button, Qt::Key_Return);  // Enter on the stage button
  ASSERT_EQ(store().count(), 1u) << ::testing::PrintToString(log.lines);
  const Value item = staged().at(0);
  EXPECT_EQ(item.get("action"), Value("takeout"));
  EXPECT_EQ(item.get("record_id"), Value(1));
  EXPECT_EQ(item.get("box"), Value(1));
  EXPECT_EQ(item.get("position"), Value(1));
  EXPECT_EQ(item.get("source"), Value("human"));
  // The action is spelled in lower case on the item but capitalised in its payload, so code that
  // reads one must not compare it with the other's spelling.
  EXPECT_EQ(*item.at_path("payload.action"), Value("Takeout"));
  const std::string added = ui_t("operations.planAddedCount", vmap({{"count", 1}})).toStdString();
  // The status comes before the notice, and nothing else may be said. Comparing the full list
  // would also catch an extra message.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"status info 2000 " + added, "event plan.stage.accepted"}));
  EXPECT_EQ(last_event().get("source"), Value("operations_panel"));
  EXPECT_TRUE(last_event().get("timestamp").is_string());

  log.clear();
  // The form still holds the same record, so this asks for an identical item by mouse instead of
  // by keyboard.
  QTest::mouseClick(forms().takeout_button, Qt::LeftButton);
  EXPECT_EQ(store().count(), 1u);
  const std::string already = ui_t("operations.planAlreadyStagedCount", vmap({{"count", 1}})).toStdString();
  // A repeated item is an answer of its own, at the level info and with its own code. It is
  // neither counted as added nor treated as an error.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"status info 2000 " + already, "event plan.stage.already_staged"}));
  EXPECT_EQ(*last_event().at_path("data.already_staged_count"), Value(1));
  // The feedback label is for refusals, so a duplicate leaves it hidden.
  EXPECT_TRUE(forms().feedback->isHidden());
}

TEST_F(OperationsPanelTest, FiveBlockedItemsShowThreeLinesAndTheCountOfTheRest) {
  overview->on_cell_clicked(1, 1, Qt::NoModifier);
  log.clear();
  // The return value is the number of items added. None of the five is valid, so both it and the
  // plan stay at zero.
  EXPECT_EQ(panel->add_plan_items(bad_items()), 0u);
  EXPECT_EQ(store().count(), 0u);
  QLabel* feedback = forms().feedback;
  ASSERT_FALSE(feedback->isHidden());
  const QStringList lines = feedback->text().split('\n');
  // Three reasons are written out and the fourth line counts the remainder: 5 blocked minus 3
  // shown gives "... +2".
  ASSERT_EQ(lines.size(), 4) << feedback->text().toStdString();
  EXPECT_EQ(lines[3], "... +2");
  EXPECT_EQ(feedback->toolTip(), feedback->text());
  EXPECT_TRUE(forms().takeout_status->isHidden()) << "the feedback takes the status slot";
  ASSERT_EQ(log.lines.size(), 2u);
  // The status bar has room for one line, so it carries just the first reason, for 5000
  // milliseconds.
  EXPECT_EQ(log.lines[0],
            "status error 5000 " + ui_t("operations.planRejected", vmap({{"error", stdstr(lines[0])}})).toStdString());
  EXPECT_EQ(log.lines[1], "event plan.stage.blocked");
  EXPECT_EQ(last_event().get("details"), Value(stdstr(feedback->text())));
  // The notice's details repeat the shortened text, but its data hold all five items. Code that
  // needs the complete set has to read the data.
  EXPECT_EQ(last_event().at_path("data.blocked_items")->size(), 5u);

  // A later change of the form clears it.
  forms().takeout_position->setText("2");
  // setText() emits textChanged but not textEdited, so the label also has to clear when a form
  // field is changed by code and not by typing.
  EXPECT_TRUE(feedback->isHidden());
}

TEST_F(OperationsPanelTest, TheMoveFormStagesAMoveAndSaysWhatIsMissing) {
  panel->set_mode("move");
  struct Case {
    const char* name;
    int box;
    const char* from;
    int to_box;
    const char* to;
    std::string message;  // empty: staged
  };
  // Record 2 sits in box 1 at position 2, and position 5 there is empty. The refused cases come
  // first and leave the plan empty, so the count of 1 after the last case can only be its own
  // item.
  const Case cases[] = {
      {"no record there", 1, "5", 1, "6", ui_t("operations.recordNotFound").toStdString()},
      {"no target", 1, "2", 1, "", "Position is required"},
      {"unreadable target", 1, "2", 1, "zz", "Invalid position: zz"},
      {"target is the source", 1, "2", 1, "2", ui_t("operations.moveMustDiffer").toStdString()},
      {"to another box", 1, "2", 3, "5", ""},
  };
  for (const Case& c : cases) {
    log.clear();
    forms().move_box->setValue(c.box);
    forms().move_position->setText(c.from);
    forms().move_to_box->setValue(c.to_box);
    forms().move_to_position->setText(c.to);
    panel->stage_move_from_form();
    if (c.message.empty()) {
      EXPECT_EQ(store().count(), 1u) << c.name << ::testing::PrintToString(log.lines);
    } else {
      // A form that cannot build an item reports a status for 4000 milliseconds and sends no
      // notice. Refusals of finished items, as in the test above, take 5000 and do send one.
      EXPECT_EQ(log.lines, (std::vector<std::string>{"status error 4000 " + c.message})) << c.name;
      EXPECT_EQ(store().count(), 0u) << c.name;
    }
  }
  const Value item = staged().at(0);
  EXPECT_EQ(item.get("action"), Value("move"));
  EXPECT_EQ(item.get("record_id"), Value(2));
  EXPECT_EQ(item.get("position"), Value(2));
  EXPECT_EQ(item.get("to_position"), Value(5));
  // The source box is 1 and the target box 3, so the item has to name the target box.
  EXPECT_EQ(item.get("to_box"), Value(3));
  EXPECT_EQ(*item.at_path("payload.action"), Value("Move"));

  // Within one box the target box stays out of the item.
  store().clear();
  // The plan was emptied just before, so the count below belongs to this move from position 1 to 9
  // alone.
  forms().move_box->setValue(1);
  forms().move_position->setText("1");
  forms().move_to_box->setValue(1);
  forms().move_to_position->setText("9");
  panel->stage_move_from_form();
  ASSERT_EQ(store().count(), 1u) << ::testing::PrintToString(log.lines);
  // Code that reads a plan must therefore take a null target box to mean the box the record is
  // already in.
  EXPECT_TRUE(staged().at(0).get("to_box").is_null()) << staged().at(0).debug_string();
}

TEST_F(OperationsPanelTest, TheTakeoutFormNeedsAFoundRecord) {
  // Box 1 has records at positions 1 and 2, so position 6 names an empty place and the form finds
  // nothing to take out.
  panel->set_prefill(vmap({{"box", 1}, {"position", 6}}));
  panel->stage_takeout_from_form();
  EXPECT_EQ(log.lines.back(), "status error 4000 " + ui_t("operations.positionRequired").toStdString());
  EXPECT_EQ(store().count(), 0u);
}

TEST_F(OperationsPanelTest, AnUntouchedNumberFieldStagesNothingForIt) {
  // Box 3 holds no records in this dataset, so the click leads to the form for adding.
  overview->on_cell_clicked(3, 1, Qt::NoModifier);
  // Each widget is fetched once and used again after the next click, so the test also relies on
  // the form keeping its widgets when it is filled anew.
  auto* passage = qobject_cast<QSpinBox*>(panel->add_field_widget("passage"));
  auto* seeded = qobject_cast<QSpinBox*>(panel->add_field_widget("seeded"));
  auto* conc = qobject_cast<QDoubleSpinBox*>(panel->add_field_widget("conc"));
  ASSERT_TRUE(passage && seeded && conc);
  EXPECT_EQ(passage->text().trimmed(), "") << "nothing entered shows nothing";
  EXPECT_EQ(seeded->value(), 2) << "the default shows";
  QTest::mouseClick(forms().add_button, Qt::LeftButton);
  ASSERT_EQ(store().count(), 1u) << ::testing::PrintToString(log.lines);
  Value fields = *staged().at(0).at_path("payload.fields");
  // An untouched number is left out of the item instead of being stored as 0, which would look
  // like a measured value. The field with a default does go in, with its 2.
  EXPECT_FALSE(fields.contains("passage")) << fields.debug_string();
  EXPECT_FALSE(fields.contains("conc")) << fields.debug_string();
  EXPECT_EQ(fields.get("seeded"), Value(2));
  EXPECT_EQ(fields.get("cell_line"), Value("HeLa")) << "the first option is chosen";

  // A zero typed on purpose is a value.
  overview->on_cell_clicked(3, 2, Qt::NoModifier);
  passage->setFocus();
  // Selecting everything first makes the typed digit replace what the box shows instead of being
  // added to it.
  passage->selectAll();
  QTest::keyClicks(passage, "0");
  conc->setValue(1.5);
  QTest::mouseClick(forms().add_button, Qt::LeftButton);
  ASSERT_EQ(store().count(), 2u) << ::testing::PrintToString(log.lines);
  fields = *staged().at(1).at_path("payload.fields");
  // The counterpart of the untouched case: the same number 0, but entered, must be kept. The
  // decimal is set by code and counts as entered as well.
  EXPECT_EQ(fields.get("passage"), Value(0)) << fields.debug_string();
  EXPECT_EQ(fields.get("conc"), Value(1.5));
}

TEST_F(OperationsPanelTest, AddPositionsThatDoNotParseStageNothing) {
  panel->set_mode("add");
  // Looks like a range whose end is no number. It must not be read as position 1 alone.
  forms().add_positions->setText("1-x");
  panel->stage_add_from_form();
  ASSERT_FALSE(log.lines.empty());
  // rfind() with start 0 matches at the beginning only, so this tests the prefix and leaves the
  // wording of the parse error open.
  EXPECT_EQ(log.lines.back().rfind("status error 5000 ", 0), 0u) << log.lines.back();
  EXPECT_EQ(store().count(), 0u);
}

TEST_F(OperationsPanelTest, BigFilesStageOffTheGuiThreadOneAfterAnother) {
  // With a threshold of 0 even this small dataset is staged in the background, so the test needs
  // no big file.
  panel->set_background_staging_threshold(0);
  // Connected before the first staging, so no finished job can be missed.
  QSignalSpy finished(panel.get(), &OperationsPanel::staging_finished);
  const Value first = build_record_plan_item(Value("takeout"), Value(1), Value(1), Value(1), Value("2026-01-02"));
  const Value second = build_record_plan_item(Value("takeout"), Value(2), Value(2), Value(1), Value("2026-01-02"));
  // Zero here does not mean refused. The outcome comes later with staging_finished, so a caller
  // must not judge a background staging by this number.
  EXPECT_EQ(panel->add_plan_items(vlist({first})), 0u) << "queued";
  EXPECT_EQ(panel->add_plan_items(vlist({second})), 0u);
  // No events have run since the calls, so the jobs cannot have been reported as finished yet.
  EXPECT_FALSE(panel->staging_idle());
  EXPECT_TRUE(static_cast<PlanSectionHost&>(*panel).staging_in_progress()) << "Execute waits for it";
  ASSERT_TRUE(wait_until([&] { return finished.count() == 2; }, 20000)) << finished.count();
  EXPECT_TRUE(panel->staging_idle());
  EXPECT_FALSE(static_cast<PlanSectionHost&>(*panel).staging_in_progress());
  // The first index picks the emission and the second its argument, the result of one job. There
  // is one per call, so the two stagings are not merged.
  EXPECT_EQ(finished.at(0).at(0).value<Value>().get("status"), Value("accepted"));
  EXPECT_EQ(finished.at(1).at(0).value<Value>().get("added"), Value(1));
  ASSERT_EQ(store().count(), 2u);
  // The second item must not overtake the first, however long each job takes.
  EXPECT_EQ(staged().at(0).get("record_id"), Value(1)) << "in the order asked";
  EXPECT_EQ(staged().at(1).get("record_id"), Value(2));

  // A blocked one leaves the plan alone there too.
  panel->add_plan_items(bad_items());
  ASSERT_TRUE(wait_until([&] { return finished.count() == 3; }, 20000)) << finished.count();
  EXPECT_EQ(finished.at(2).at(0).value<Value>().get("status"), Value("blocked"));
  // The plan keeps its two earlier items. A blocked batch neither adds to the plan nor clears it.
  EXPECT_EQ(store().count(), 2u);
}

TEST_F(OperationsPanelTest, WithoutASharedStoreThePanelKeepsAPlanOfItsOwn) {
  // The three null arguments stand for the shared plan, the overview and the write guard, so the
  // panel must work without any of them.
  auto own = std::make_unique<OperationsPanel>(session->gui_bridge(), [this] { return path; }, nullptr, nullptr,
                                               session->plan_run_use_case(), nullptr);
  own->set_background_staging_threshold(0);  // a job still out when it goes
  own->add_plan_items(vlist({build_record_plan_item(Value("takeout"), Value(1), Value(1), Value(1), Value("2026-01-02"))}));
  ASSERT_TRUE(wait_until([&] { return own->staging_idle(); }));
  EXPECT_EQ(own->plan_store().count(), 1u);
  EXPECT_EQ(store().count(), 0u) << "the session's plan is not touched";
  // Nothing waits for this second job. The panel is destroyed while it may still be running, and
  // the check is that this ends cleanly, without a hang or a crash.
  own->add_plan_items(vlist({build_record_plan_item(Value("takeout"), Value(2), Value(2), Value(1), Value("2026-01-02"))}));
  own.reset();
}

TEST_F(OperationsPanelTest, OptionFieldsTakeOnlyTheirOptions) {
  panel->set_mode("add");
  auto* combo = qobject_cast<QComboBox*>(panel->add_field_widget("cell_line"));
  ASSERT_NE(combo, nullptr);
  // An empty item (the field is optional), the options, then the two hint rows.
  ASSERT_EQ(combo->count(), 6);
  EXPECT_EQ(combo->itemText(0), "");
  EXPECT_EQ(combo->itemText(1), "HeLa");
  auto* model = qobject_cast<QStandardItemModel*>(combo->model());
  ASSERT_NE(model, nullptr);
  // Items 1 to 3 are the options, so the two hint rows sit at 4 and 5. They are part of the model,
  // and code that counts the options has to leave them out.
  EXPECT_EQ(model->item(4)->text(), ui_t("operations.cellLineOptionsHintLine1"));
  EXPECT_FALSE(model->item(4)->flags() & Qt::ItemIsSelectable) << "hints are seen, never chosen";
  EXPECT_FALSE(model->item(5)->flags() & Qt::ItemIsEnabled);
  // All six rows fit at once, so the list needs no scroll bar and the hints at its end are in
  // view.
  EXPECT_EQ(combo->maxVisibleItems(), 6);
  EXPECT_EQ(combo->view()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(combo->view()->maximumHeight(), combo_all_rows_height(combo));

  QLineEdit* edit = combo->lineEdit();
  ChoiceConstraint* constraint = ChoiceConstraint::of(edit);
  ASSERT_NE(constraint, nullptr);
  struct Case {
    const char* typed;
    const char* shown;       // what the edit holds afterwards
    int rows;                // rows the completer offers (hints included)
  };
  // The completer has no empty row, so its full list is 3 options plus 2 hints, which makes 5.
  // "he" keeps two options and gives 4, while "HEK" and "cho" keep one and give 3. Upper and lower
  // case do not matter.
  const Case cases[] = {
      {"x", "", 5},       // rejected as typed
      {"he", "he", 4},    // the start of HeLa and HEK293
      {"HEK", "HEK", 3},
      {"cho", "cho", 3},
  };
  for (const Case& c : cases) {
    edit->clear();
    // The filter is set back as well as the text, so a case does not start from the rows the
    // previous one left.
    constraint->filter(QString());
    edit->setFocus();
    // Real key presses are needed because a validator checks typed input, while setText() would
    // put "x" into the edit unchecked.
    QTest::keyClicks(edit, c.typed);
    EXPECT_EQ(edit->text(), c.shown) << c.typed;
    EXPECT_EQ(constraint->model()->rowCount(), c.rows) << c.typed;
  }
  int pos = 0;
  QString text = "hela";
  // validate() takes its text and position by reference, so it needs variables. A whole option in
  // another case is already acceptable, not merely the start of one.
  EXPECT_EQ(edit->validator()->validate(text, pos), QValidator::Acceptable);
  text = "";
  EXPECT_EQ(edit->validator()->validate(text, pos), QValidator::Acceptable) << "optional field";
  // The constraint filters the model itself, so the completer must show every row it finds there.
  // Filtering a second time could hide the hint rows.
  EXPECT_EQ(constraint->completer()->completionMode(), QCompleter::UnfilteredPopupCompletion);
  EXPECT_EQ(constraint->completer()->caseSensitivity(), Qt::CaseInsensitive);
  EXPECT_EQ(constraint->completer()->popup()->maximumHeight(), constraint->popup_height());
}

TEST_F(OperationsPanelTest, AChoicePopupShowsEveryRowOrScrollsTenAtMost240Pixels) {
  std::vector<std::string> options;
  for (int i = 0; i < 15; ++i) options.push_back("Line " + std::to_string(i));
  QLineEdit edit;
  struct Case {
    bool all_rows;
    int visible;
    Qt::ScrollBarPolicy scroll;
  };
  const Case cases[] = {{true, 15, Qt::ScrollBarAlwaysOff}, {false, 10, Qt::ScrollBarAsNeeded}};
  for (const Case& c : cases) {
    // The second round applies a new constraint to the same edit, so it also checks that a new one
    // takes the old one's place. No hint rows are passed, so 15 options make 15 rows.
    ChoiceConstraint* constraint = ChoiceConstraint::apply(&edit, options, true, {}, c.all_rows);
    ASSERT_EQ(ChoiceConstraint::of(&edit), constraint) << "one constraint at a time";
    EXPECT_EQ(edit.completer(), constraint->completer());
    // With all rows asked for, the 15 options are visible at once. Otherwise 10 are, and the
    // remaining 5 are reached by scrolling.
    EXPECT_EQ(constraint->completer()->maxVisibleItems(), c.visible) << c.all_rows;
    QAbstractItemView* popup = constraint->completer()->popup();
    EXPECT_EQ(popup->verticalScrollBarPolicy(), c.scroll) << c.all_rows;
    if (c.all_rows)
      EXPECT_EQ(popup->maximumHeight(), constraint->popup_height());
    else
      EXPECT_EQ(popup->maximumHeight(), 240);
    // The large number is practically no limit for the first case, whose height follows from its
    // rows. The cap of 240 applies to the scrolling one.
    EXPECT_LE(constraint->popup_height(), c.all_rows ? 100000 : 240);
  }
  // Removing must take away the validator and the completer too, or the edit would still refuse
  // free text.
  ChoiceConstraint::remove(&edit);
  EXPECT_EQ(ChoiceConstraint::of(&edit), nullptr);
  EXPECT_EQ(edit.validator(), nullptr);
  EXPECT_EQ(edit.completer(), nullptr);
}

TEST_F(OperationsPanelTest, AContextFieldIsEditedInPlaceAndWrittenAtOnce) {
  overview->on_cell_clicked(1, 1, Qt::NoModifier);
  ContextField* note = panel->context_field("takeout", "note");
  ASSERT_NE(note, nullptr);
  // A field starts locked. The lock button opens it, and the confirm button is hidden until then,
  // so nothing can be written from a closed field.
  EXPECT_TRUE(note->text_edit()->isReadOnly());
  EXPECT_EQ(note->text_edit()->property("role").toString(), "contextEditable");
  EXPECT_TRUE(note->confirm_button()->isHidden());
  EXPECT_EQ(note->lock_button()->objectName(), "inlineLockBtn");
  EXPECT_EQ(note->confirm_button()->objectName(), "inlineConfirmBtn");
  EXPECT_EQ(note->lock_button()->size(), QSize(16, 16));

  // Opened and closed again: the stored value comes back.
  QTest::mouseClick(note->lock_button(), Qt::LeftButton);
  EXPECT_FALSE(note->text_edit()->isReadOnly());
  EXPECT_FALSE(note->confirm_button()->isHidden());
  note->text_edit()->setPlainText("scratch");
  QTest::mouseClick(note->lock_button(), Qt::LeftButton);
  EXPECT_TRUE(note->text_edit()->isReadOnly());
  // Closing with the lock throws the typed text away and shows the stored value again. The confirm
  // button or Enter is what saves.
  EXPECT_EQ(note->text(), "first");

  // No change: nothing written.
  QTest::mouseClick(note->lock_button(), Qt::LeftButton);
  log.clear();
  QTest::mouseClick(note->confirm_button(), Qt::LeftButton);
  // The text equals the stored one, so there is one status and neither a notice nor a completion.
  // The field closes as after a save.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"status info 2000 " + ui_t("operations.editNoChange").toStdString()}));
  EXPECT_FALSE(note->editing());

  // A change is written to the file.
  QTest::mouseClick(note->lock_button(), Qt::LeftButton);
  note->text_edit()->setPlainText("  thawed once  ");
  log.clear();
  QTest::mouseClick(note->confirm_button(), Qt::LeftButton);
  // Read back from disk and without the spaces typed around it. The notice below carries the same
  // trimmed text.
  EXPECT_EQ(load_file().get("inventory").at(0).get("note"), Value("thawed once"));
  ASSERT_EQ(log.events.size(), 1u) << ::testing::PrintToString(log.lines);
  EXPECT_EQ(last_event().get("code"), Value("record.edit.saved"));
  EXPECT_EQ(last_event().get("data"),
            vmap({{"record_id", 1}, {"field", "note"}, {"before", "first"}, {"after", "thawed once"}}));
  // One completion with true goes with the saved edit. Unlike staging, this change does not wait
  // in the plan.
  EXPECT_EQ(log.completed, (std::vector<bool>{true}));
  EXPECT_FALSE(note->editing());

  // The cell line is held to its options, written in their spelling.
  ContextField* line = panel->context_field("takeout", "cell_line");
  QTest::mouseClick(line->lock_button(), Qt::LeftButton);
  ASSERT_NE(ChoiceConstraint::of(line->line_edit()), nullptr);
  // setText() bypasses the validator, but Enter passes it, because the check ignores case. The
  // stored option is HeLa at this point.
  line->line_edit()->setText("cho");
  QTest::keyClick(line->line_edit(), Qt::Key_Return);
  // The option's own spelling is written, so "cho" does not add a second variant of the same cell
  // line to the file.
  EXPECT_EQ(load_file().get("inventory").at(0).get("cell_line"), Value("CHO"));

  // Refused by the Tool API: the field stays open and nothing changes.
  ContextField* stored = panel->context_field("takeout", "stored_at");
  QTest::mouseClick(stored->lock_button(), Qt::LeftButton);
  stored->line_edit()->setText("2024-13-45");
  log.clear();
  QTest::mouseClick(stored->confirm_button(), Qt::LeftButton);
  // The refusal arrives as a notice at the level error that names the field, so a listener can
  // tell which entry was not accepted.
  EXPECT_EQ(last_event().get("code"), Value("record.edit.failed"));
  EXPECT_EQ(last_event().get("level"), Value("error"));
  EXPECT_EQ(*last_event().at_path("data.field"), Value("stored_at"));
  // The field stays open so the rejected date can be corrected, while the file keeps the old one.
  EXPECT_TRUE(stored->editing());
  EXPECT_EQ(load_file().get("inventory").at(0).get("stored_at"), Value("2024-01-02"));
}

}  // namespace
}  // namespace tundrel::test
