// The operations panel's shell and forms on a real dataset: the layout, the
// prefills from the grid, the record shown in the takeout and move forms, the
// staged-add lock, the migration lock, the ranges the inputs take from the
// dataset, the days rolling over at midnight and the notice relay.
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QDoubleSpinBox>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>

#include <thread>

#include "app_gui/application/gui_write_guard.h"
#include "app_gui/operation_sheet.h"
#include "app_gui/ui/operations/context_field.h"
#include "app_gui/ui/operations/migration_lock_overlay.h"
#include "ui/operations/operations_panel_fixture.h"
#include "app_gui/ui/svg_watermark_label.h"
#include "lib/plan/plan_items.h"
#include "lib/platform/local_time.h"

namespace tundrel::test {
namespace {

// The row is used unchecked, so the form must have one for the key. A test that expects a row to
// be gone asks context_field itself and compares with nullptr.
QString ctx(OperationsPanel& p, const char* form, const char* key) { return p.context_field(form, key)->text(); }

// The combo and the form stack share their order: row 0 goes with takeout on page 0, row 2 with
// add on page 2. Moving an entry in one means moving it in the other.
TEST_F(OperationsPanelTest, TheShellHasTheModesTheFormsAndNamesEveryControl) {
  QComboBox* mode = forms().mode_combo;
  ASSERT_EQ(mode->count(), 3);
  EXPECT_EQ(mode->itemText(0), ui_t("overview.takeout"));
  EXPECT_EQ(mode->itemText(1), ui_t("operations.move"));
  EXPECT_EQ(mode->itemText(2), ui_t("operations.add"));
  EXPECT_EQ(panel->mode(), "takeout");
  EXPECT_EQ(forms().stack->currentIndex(), 0);

  // Choosing in the combo shows that form.
  mode->setCurrentIndex(2);
  EXPECT_EQ(panel->mode(), "add");
  EXPECT_EQ(forms().stack->currentIndex(), 2);
  // The panel stands in add mode here, so falling back to takeout is a real change, and the combo
  // has to follow it. An unknown name neither keeps the old form nor leaves the combo without a
  // choice.
  panel->set_mode("nonsense");
  EXPECT_EQ(panel->mode(), "takeout");
  EXPECT_EQ(mode->currentIndex(), 0);

  // The object name is streamed into the failure text, because the loop would otherwise not tell
  // which button is off.
  for (QPushButton* b : {forms().add_button, forms().takeout_button, forms().move_button}) {
    EXPECT_EQ(b->property("variant").toString(), "primary") << b->objectName().toStdString();
    EXPECT_GE(b->minimumWidth(), 96);
    EXPECT_GE(b->minimumHeight(), 28);
  }
  for (QSpinBox* s : {forms().add_box, forms().takeout_box, forms().move_box, forms().move_to_box})
    EXPECT_EQ(s->width(), 60) << s->objectName().toStdString();
  EXPECT_EQ(forms().takeout_position->width(), 60);
  // isHidden asks for the widget's own state, so the check holds whether or not the panel is on
  // screen.
  EXPECT_TRUE(forms().takeout_record_id->isHidden());
  EXPECT_TRUE(forms().takeout_positions->isHidden());

  // Every control a user reaches has a name assistive technology reads out.
  std::vector<std::string> unnamed;
  for (QWidget* w : panel->findChildren<QWidget*>()) {
    // qobject_cast gives null for a widget of another class, so labels and plain containers fall
    // out here and need no name.
    const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                         qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w) ||
                         qobject_cast<QPlainTextEdit*>(w);
    if (!control) continue;
    // The text box inside a spin box or a combo is that control's own.
    if (qobject_cast<QAbstractSpinBox*>(w->parentWidget()) || qobject_cast<QComboBox*>(w->parentWidget())) continue;
    // These are left out by pointer, so a further control without a name still fails the test even
    // if it is hidden.
    if (w == forms().takeout_record_id || w == forms().move_record_id || w == forms().takeout_positions) continue;
    // The names are gathered first and checked once after the loop, so one failure lists each
    // control that lacks one.
    if (w->accessibleName().isEmpty()) unnamed.push_back(w->metaObject()->className() + (" " + w->objectName().toStdString()));
  }
  EXPECT_TRUE(unnamed.empty()) << ::testing::PrintToString(unnamed);
}

// Starting in add mode proves that the click itself changes the form. The dataset has record 1 in
// box 1 at position 1, and the click names the cell by box, then position.
TEST_F(OperationsPanelTest, ClickingAnOccupiedCellFillsTheTakeoutFormEvenFromAddMode) {
  panel->set_mode("add");
  overview->on_cell_clicked(1, 1, Qt::NoModifier);
  EXPECT_EQ(panel->mode(), "takeout");
  EXPECT_EQ(forms().takeout_record_id->value(), 1);
  EXPECT_EQ(forms().takeout_box->value(), 1);
  EXPECT_EQ(forms().takeout_position->text(), "1");
  EXPECT_EQ(ctx(*panel, "takeout", "stored_at"), "2024-01-02");
  EXPECT_EQ(ctx(*panel, "takeout", "note"), "first");
  EXPECT_EQ(ctx(*panel, "takeout", "cell_line"), "HeLa");
  EXPECT_EQ(ctx(*panel, "takeout", "passage"), "3");
  EXPECT_EQ(ctx(*panel, "takeout", "conc"), "-") << "empty values show a dash";
  // The expected text is built from the same translation with the record's single event: one move
  // on 2024-02-01 with position 9. A change of wording in the translations therefore does not
  // break the test.
  EXPECT_EQ(panel->context_history("takeout")->text(),
            ui_t("operations.historySummary",
                 vmap({{"count", 1}, {"date", "2024-02-01"}, {"action", "move"}, {"positions", "9"}})));
  EXPECT_EQ(forms().takeout_positions->count(), 1);
  EXPECT_EQ(forms().takeout_positions->currentData().toLongLong(), 1);
  EXPECT_TRUE(forms().takeout_status->isHidden());

  // The second record has no events, so its line must replace the summary of record 1 rather than
  // leave it standing.
  overview->on_cell_clicked(1, 2, Qt::NoModifier);
  EXPECT_EQ(ctx(*panel, "takeout", "note"), "second");
  EXPECT_EQ(panel->context_history("takeout")->text(), ui_t("operations.noHistory"));
}

TEST_F(OperationsPanelTest, APrefillWithOnlyARecordIdFindsItsBoxAndPosition) {
  overview->on_cell_clicked(1, 1, Qt::NoModifier);  // an earlier slot that must not answer
  // Only the id is given. Box 2 and position 8 have to come from the record with id 3, not from
  // the slot clicked before.
  panel->set_prefill(vmap({{"record_id", 3}}));
  EXPECT_EQ(forms().takeout_record_id->value(), 3);
  EXPECT_EQ(forms().takeout_box->value(), 2);
  EXPECT_EQ(forms().takeout_position->text(), "8");
  EXPECT_EQ(ctx(*panel, "takeout", "cell_line"), "HEK293");

  // An id the dataset does not have is not cut down to one it has.
  panel->set_prefill(vmap({{"record_id", 4000}}));
  // A spin box cuts a value down to its maximum, and the maximum is the highest id in the dataset.
  // Setting 4000 directly would leave a real record's id in the field, so the form shows 0 for no
  // record instead.
  EXPECT_EQ(forms().takeout_record_id->value(), 0);
  EXPECT_FALSE(forms().takeout_status->isHidden());
  EXPECT_EQ(forms().takeout_status->text(), ui_t("operations.recordNotFound"));
  // The details and the position list of record 3 have to go as well, or the form would show one
  // record while saying that none was found.
  EXPECT_EQ(ctx(*panel, "takeout", "note"), "-");
  EXPECT_EQ(forms().takeout_positions->count(), 0);
}

TEST_F(OperationsPanelTest, TheMoveFormLooksUpByItsSourceSlotOnly) {
  panel->set_mode("move");
  forms().move_box->setValue(1);
  // The position is typed key by key, and the record is expected straight after, without Enter or
  // a change of focus. The lookup therefore runs on the text as it changes.
  QTest::keyClicks(forms().move_position, "2");
  EXPECT_EQ(forms().move_record_id->value(), 2);
  EXPECT_EQ(ctx(*panel, "move", "note"), "second");
  EXPECT_TRUE(forms().move_status->isHidden());

  forms().move_box->setValue(2);
  // Typed keys are added to the text already there, so without clearing, the old 2 and the new 8
  // would make one wrong position.
  forms().move_position->clear();
  QTest::keyClicks(forms().move_position, "8");
  EXPECT_EQ(forms().move_record_id->value(), 3);
  EXPECT_EQ(forms().move_to_box->value(), 2) << "the target box follows the record";

  // Box 2 has nothing at position 9. The lookup has to drop record 3, set the id back to 0 and
  // warn, so that a move cannot be staged for the record shown before.
  forms().move_position->clear();
  QTest::keyClicks(forms().move_position, "9");
  EXPECT_EQ(forms().move_record_id->value(), 0);
  EXPECT_FALSE(forms().move_status->isHidden());
  EXPECT_EQ(forms().move_status->text(), ui_t("operations.recordNotFound"));
  EXPECT_EQ(forms().move_status->property("role").toString(), "statusWarning");
  EXPECT_EQ(ctx(*panel, "move", "note"), "-");
}

TEST_F(OperationsPanelTest, AGridSelectionStagesOneAddThatLaterClicksShowLocked) {
  overview->on_cell_clicked(2, 4, Qt::NoModifier);
  // The Shift click extends the selection from position 4 to 6, so 5 is included although it was
  // never clicked.
  overview->on_cell_clicked(2, 6, Qt::ShiftModifier);
  EXPECT_EQ(panel->mode(), "add");
  EXPECT_EQ(forms().add_box->value(), 2);
  EXPECT_EQ(forms().add_positions->text(), "4,5,6");
  QTest::mouseClick(forms().add_button, Qt::LeftButton);
  // Three positions make one item, not three. The check stops the test because the next line reads
  // item 0, and the log is printed to show why a staging was refused.
  ASSERT_EQ(store().count(), 1u) << ::testing::PrintToString(log.lines);
  const Value item = staged().at(0);
  EXPECT_EQ(item.get("action"), Value("add"));
  EXPECT_EQ(item.at_path("payload.positions")->debug_string(), vlist({4, 5, 6}).debug_string());

  // Box 3 position 1 is empty and belongs to no staged add, so the form takes the new slot and
  // stays open for editing.
  overview->on_cell_clicked(3, 1, Qt::NoModifier);
  EXPECT_EQ(panel->staged_add_lock_source(), "");
  EXPECT_EQ(forms().add_positions->text(), "1");

  // Position 5 is only the middle of the staged add, yet the form shows the whole item with 4, 5
  // and 6. The lock belongs to the item, not to the clicked cell.
  overview->on_cell_clicked(2, 5, Qt::NoModifier);
  EXPECT_EQ(panel->staged_add_lock_source(), "overview");
  EXPECT_EQ(forms().add_box->value(), 2);
  EXPECT_EQ(forms().add_positions->text(), "4,5,6");
  // The casts are needed because a braced list in a range-for must have one element type, and the
  // form's members have different widget classes.
  for (QWidget* w : {static_cast<QWidget*>(forms().add_box), static_cast<QWidget*>(forms().add_positions),
                     static_cast<QWidget*>(forms().add_date), static_cast<QWidget*>(forms().add_button),
                     panel->add_field_widget("cell_line"), panel->add_field_widget("passage")})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();

  // An empty cell without a staged add opens the form again.
  overview->on_cell_clicked(3, 2, Qt::NoModifier);
  EXPECT_EQ(panel->staged_add_lock_source(), "");
  EXPECT_TRUE(forms().add_button->isEnabled());
  EXPECT_TRUE(forms().add_positions->isEnabled());

  // The lock lets go once its item leaves the plan, whichever thread removes it.
  overview->on_cell_clicked(2, 5, Qt::NoModifier);
  ASSERT_EQ(panel->staged_add_lock_source(), "overview");
  // The join makes sure the removal is over. The panel may hear of it later on its own thread, so
  // the lock is waited for and not checked at once.
  std::thread([this] { store().clear(); }).join();
  EXPECT_TRUE(wait_until([&] { return panel->staged_add_lock_source().empty(); }));
  EXPECT_TRUE(forms().add_button->isEnabled());
}

TEST_F(OperationsPanelTest, TheLockFollowsThePlanSelectionAndEachMetaUpdate) {
  const Value add = build_add_plan_item(Value(3), vlist({7, 8}), Value("2025-05-06"), Value(),
                                        vmap({{"cell_line", "CHO"}, {"passage", 12}, {"note", "plan row"}}));
  store().add(vlist({add}));
  // The selection is passed as a pointer, and nullptr further down stands for no selected row.
  panel->plan_selection_changed(&add);
  EXPECT_EQ(panel->staged_add_lock_source(), "plan");
  EXPECT_EQ(panel->mode(), "add");
  EXPECT_EQ(forms().add_positions->text(), "7,8");
  EXPECT_EQ(forms().add_date->date(), QDate(2025, 5, 6));
  // Each field's type decides the class of its editor: a choice is a combo, a number a spin box
  // and the note a text box. The casts are used unchecked, so another editor class would crash the
  // test here.
  EXPECT_EQ(qobject_cast<QComboBox*>(panel->add_field_widget("cell_line"))->currentText(), "CHO");
  EXPECT_EQ(qobject_cast<QSpinBox*>(panel->add_field_widget("passage"))->value(), 12);
  EXPECT_EQ(qobject_cast<QPlainTextEdit*>(panel->add_field_widget("note"))->toPlainText(), "plan row");

  // The rows are built anew: the item is shown again, still locked.
  panel->apply_meta_update();
  EXPECT_EQ(panel->staged_add_lock_source(), "plan");
  // The editors are asked for again by key. A pointer kept from before the update could belong to
  // a row that was replaced.
  EXPECT_EQ(qobject_cast<QComboBox*>(panel->add_field_widget("cell_line"))->currentText(), "CHO");
  EXPECT_FALSE(panel->add_field_widget("cell_line")->isEnabled());

  // A "plan" lock goes when the selection does; an "overview" one would stay.
  panel->plan_selection_changed(nullptr);
  EXPECT_EQ(panel->staged_add_lock_source(), "");
}

TEST_F(OperationsPanelTest, MigrationModeCoversThePanelAndRefusesEveryWrite) {
  // Record 1 is loaded into the takeout form first, so the refusals below cannot come from an
  // empty form.
  overview->on_cell_clicked(1, 1, Qt::NoModifier);
  panel->show();
  // The write guard belongs to the session and the mode to the panel. Setting one does not stand
  // in for the other, so the test switches both on here and both off at the end.
  session->write_guard().set_locked(true);
  panel->set_migration_mode_enabled(true);
  EXPECT_TRUE(panel->migration_mode_enabled());
  MigrationLockOverlay* overlay = panel->migration_overlay();
  EXPECT_FALSE(overlay->isHidden());
  EXPECT_EQ(overlay->objectName(), "operationsMigrationLockOverlay");
  EXPECT_EQ(overlay->label()->objectName(), "operationsMigrationLockOverlayLabel");
  EXPECT_EQ(overlay->label()->text(), ui_t("operations.migrationOverlayHint"));
  // The overlay's geometry is in its parent's coordinates, so it is compared with the panel's
  // rect, which starts at 0,0, and not with the panel's own geometry.
  EXPECT_EQ(overlay->geometry(), panel->rect());
  panel->resize(500, 700);
  EXPECT_EQ(overlay->geometry(), panel->rect()) << "sized to the panel on every resize";
  EXPECT_FALSE(forms().mode_combo->isEnabled());
  EXPECT_FALSE(forms().stack->isEnabled());

  const std::string locked = ui_t(MIGRATION_WRITE_LOCKED_KEY).toStdString();
  struct Action {
    const char* name;
    std::function<void()> run;
  };
  // The methods are called directly, past the disabled controls, so each has to refuse by itself.
  // A shortcut or another part of the program could reach them the same way.
  const Action actions[] = {
      {"takeout form", [this] { panel->stage_takeout_from_form(); }},
      {"move form", [this] { panel->stage_move_from_form(); }},
      {"add form", [this] { panel->stage_add_from_form(); }},
      {"add_plan_items",
       [this] {
         // The return value is the number of items taken into the plan, so a refusal gives 0.
         EXPECT_EQ(panel->add_plan_items(vlist({build_record_plan_item(Value("takeout"), Value(1), Value(1), Value(1),
                                                                       Value("2026-01-02"))})),
                   0u);
       }},
      {"inline edit", [this] { panel->confirm_context_edit("takeout", "note"); }},
  };
  for (const Action& a : actions) {
    // The log is emptied before each action, and the whole list is compared after it. An action
    // that stays silent fails just as one that warns twice does.
    log.clear();
    a.run();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"status warning 3000 " + locked})) << a.name;
  }
  // The grid's own menu takeout asks the same guard.
  overview->set_menu_runner([](QMenu& menu, const QPoint&) { return menu.actions().value(0); });
  // The runner picks the first menu entry without opening a menu, which would otherwise wait for a
  // user. The plan must still be empty after it.
  overview->on_cell_context_menu(1, 1, QPoint());
  EXPECT_EQ(store().count(), 0u);

  session->write_guard().set_locked(false);
  panel->set_migration_mode_enabled(false);
  EXPECT_TRUE(overlay->isHidden());
  EXPECT_TRUE(forms().mode_combo->isEnabled());
  EXPECT_TRUE(forms().stack->isEnabled());
}

TEST_F(OperationsPanelTest, BoxesAndRecordIdsTakeTheirRangesFromTheDataset) {
  write_file(path,
             "meta:\n  box_layout: {rows: 9, cols: 9, box_numbers: [2, 4, 7]}\ninventory:\n"
             "- {id: 5, box: 4, position: 1, stored_at: '2024-01-02'}\n"
             "- {id: 41, box: 7, position: 2, stored_at: '2024-01-02'}\n");
  // The limits are taken when the overview loads, so the rewritten file has no effect on the
  // inputs before this call.
  overview->refresh();
  // The boxes are 2, 4 and 7, so the range runs from the lowest to the highest number. It is not 1
  // to the count of boxes, which would shut out box 4 and box 7.
  for (QSpinBox* s : {forms().add_box, forms().takeout_box, forms().move_box, forms().move_to_box}) {
    EXPECT_EQ(s->minimum(), 2) << s->objectName().toStdString();
    EXPECT_EQ(s->maximum(), 7) << s->objectName().toStdString();
  }
  // The limit is the highest id, 41, and not the number of records, which is 2.
  EXPECT_EQ(forms().takeout_record_id->maximum(), 41);
  EXPECT_EQ(forms().move_record_id->maximum(), 41);
  panel->set_prefill(vmap({{"record_id", 41}}));
  EXPECT_EQ(forms().takeout_box->value(), 7);
}

TEST_F(OperationsPanelTest, UntouchedDatesMoveOnAtMidnightAndPickedOnesStay) {
  auto clock = std::make_shared<platform::FixedClock>(platform::local_time_point(2026, 3, 2, 23, 58));
  platform::ScopedClockOverride scoped(clock);
  // The panel is built after the clock is replaced, because its date fields take today from the
  // clock when they are made.
  build();
  EXPECT_EQ(forms().add_date->date(), QDate(2026, 3, 2));
  // Setting a date other than the default marks the field as picked. This one has to survive both
  // changes of day below.
  forms().move_date->setDate(QDate(2026, 2, 14));
  auto* harvested = qobject_cast<QDateEdit*>(panel->add_field_widget("harvested"));
  ASSERT_NE(harvested, nullptr);

  clock->set(platform::local_time_point(2026, 3, 3, 0, 1));
  EXPECT_EQ(forms().add_date->date(), QDate(2026, 3, 2)) << "nothing moves until the next action";
  // Changing the mode is the action that makes the panel look at the clock again. It moves the
  // untouched dates of the other forms too, not just the one it opens.
  panel->set_mode("add");
  EXPECT_EQ(forms().add_date->date(), QDate(2026, 3, 3));
  EXPECT_EQ(forms().takeout_date->date(), QDate(2026, 3, 3));
  EXPECT_EQ(harvested->date(), QDate(2026, 3, 3));
  EXPECT_EQ(forms().move_date->date(), QDate(2026, 2, 14));

  // A staging is an action too: the takeout is dated the new day.
  clock->set(platform::local_time_point(2026, 3, 4, 0, 0, 5));
  overview->on_cell_clicked(1, 1, Qt::NoModifier);
  panel->stage_takeout_from_form();
  ASSERT_EQ(store().count(), 1u) << ::testing::PrintToString(log.lines);
  // The item carries the date as text. It must be the 4th although the form last showed the 3rd,
  // so the new day has to reach the field before the item is built.
  EXPECT_EQ(*staged().at(0).at_path("payload.date_str"), Value("2026-03-04"));
}

TEST_F(OperationsPanelTest, TheWatermarkIsTheFaintCentredLogo) {
  SvgWatermarkLabel* mark = panel->watermark();
  ASSERT_NE(mark, nullptr);
  EXPECT_TRUE(mark->svg_path().endsWith("logo.svg")) << mark->svg_path().toStdString();
  EXPECT_FALSE(mark->isHidden());
  EXPECT_DOUBLE_EQ(mark->opacity(), 0.05);
  EXPECT_TRUE(mark->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(mark->min_width(), 140);
  EXPECT_EQ(mark->max_width(), 240);
  panel->show();
  // The layout may give the label its size only after the panel is shown, so the width is waited
  // for.
  EXPECT_TRUE(wait_until([&] { return mark->width() >= 140; })) << mark->width();
  EXPECT_LE(mark->width(), 240);
  // Centres are whole pixels, so an odd and an even width can differ by one without the logo being
  // off centre.
  EXPECT_LE(std::abs(mark->geometry().center().x() - mark->parentWidget()->rect().center().x()), 1);
}

TEST_F(OperationsPanelTest, NoticesGoToTheStatusBarThenTheAiPanelStampedAndNormalised) {
  // A value that is not a notice map is dropped whole: neither the status bar nor the event log
  // gets a line.
  panel->emit_external_operation_event(Value("not a notice"));
  EXPECT_TRUE(log.lines.empty());

  panel->emit_external_operation_event(
      vmap({{"type", "system_notice"}, {"code", "box.tag"}, {"text", "Tag set"}, {"level", "success"}}));
  ASSERT_EQ(log.lines.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // timeout and the text open.
  EXPECT_EQ(log.lines[0].rfind("status success", 0), 0u) << log.lines[0];
  EXPECT_EQ(log.lines[1], "event box.tag");
  const Value& notice = last_event();
  EXPECT_EQ(notice.get("source"), Value("app")) << "missing keys get their defaults";
  ASSERT_TRUE(notice.get("timestamp").is_string());
  // A date of 10 characters, the T and a time of 8 make 19, so the stamp has neither a fraction
  // nor a zone.
  EXPECT_EQ(notice.get("timestamp").as_string().size(), 19u);

  // A timestamp already there is kept.
  panel->emit_external_operation_event(
      vmap({{"type", "system_notice"}, {"code", "x"}, {"text", ""}, {"timestamp", "2020-01-01T00:00:00"}}));
  EXPECT_EQ(last_event().get("timestamp"), Value("2020-01-01T00:00:00"));
}

TEST_F(OperationsPanelTest, AReloadKeepsWhatIsBeingTypedUnlessTheFieldsChange) {
  overview->on_cell_clicked(3, 1, Qt::NoModifier);
  auto* note = qobject_cast<QPlainTextEdit*>(panel->add_field_widget("note"));
  ASSERT_NE(note, nullptr);
  note->setPlainText("half typed");
  // Another record changes on disk; the overview loads again.
  std::string text = read_file(path);
  text.replace(text.find("note: second"), 12, "note: edited");
  write_file(path, text);
  overview->refresh();
  // The takeout form holds no record yet. The new note must come from the prefill below, not from
  // something left over.
  EXPECT_EQ(ctx(*panel, "takeout", "note"), "-");
  panel->set_prefill(vmap({{"box", 1}, {"position", 2}, {"record_id", 2}}));
  EXPECT_EQ(ctx(*panel, "takeout", "note"), "edited") << "the records are the new ones";
  // The same pointer means that the row was not rebuilt. Equal text alone could also come from a
  // new editor that was filled again.
  ASSERT_EQ(panel->add_field_widget("note"), note);
  EXPECT_EQ(note->toPlainText(), "half typed");

  // New definitions: the rows are built for them.
  text.replace(text.find("  - {key: harvested"), 0, "  - {key: clone, label: Clone, type: str}\n");
  write_file(path, text);
  overview->refresh();
  // One added definition has to show up both as an editor in the add form and as a row in the move
  // form.
  ASSERT_NE(panel->add_field_widget("clone"), nullptr);
  EXPECT_NE(panel->context_field("move", "clone"), nullptr);
}

TEST_F(OperationsPanelTest, TheRecordsOfABigFileArriveOffTheGuiThread) {
  // With a threshold of 0, even this file of three records takes the background path, so the test
  // needs no big file.
  panel->set_background_staging_threshold(0);
  panel->reset_for_dataset_switch();
  // The prefill comes before the records, so the form has to remember it and look again when the
  // load ends.
  panel->set_prefill(vmap({{"box", 1}, {"position", 2}, {"record_id", 2}}));
  EXPECT_EQ(ctx(*panel, "takeout", "note"), "-") << "the dataset left behind answers nothing";
  overview->refresh();
  EXPECT_TRUE(wait_until([&] { return !panel->records_pending(); }));
  EXPECT_EQ(panel->records_cache().size(), 3u);
  EXPECT_EQ(ctx(*panel, "takeout", "note"), "second") << "the form looks again once they are in";
  EXPECT_EQ(forms().takeout_record_id->value(), 2);
}

TEST_F(OperationsPanelTest, ThePrintedGridIsTheOverviewsGrid) {
  const Value grid = panel->overview_grid_state();
  ASSERT_TRUE(grid.is_map()) << grid.debug_string();
  EXPECT_EQ(grid.get("rows"), Value(9));
  ASSERT_EQ(grid.get("boxes").size(), 3u);
  // A box of 9 rows and 9 columns gives 81 cells, so empty positions are listed as well as filled
  // ones.
  EXPECT_EQ(grid.get("boxes").at(0).get("cells").size(), 81u);
  EXPECT_EQ(grid, build_grid_state_for_print(load_file(), {1, 2, 3})) << "the same as printing the file";
}

TEST_F(OperationsPanelTest, FieldsTheBoxesCannotCarryEmptyTheForms) {
  Value meta = vmap({{"box_layout", vmap({{"rows", 9}, {"cols", 9}, {"box_count", 3}})},
                     {"box_fields", vmap({{"1", vlist({vmap({{"key", "a"}})})}})}});
  // This meta has three boxes but lists fields for box 1 alone. The rows go in both forms and an
  // error is shown for 5000 ms, so no form keeps fields from the earlier meta.
  panel->apply_meta_update(meta, Value::make_list());
  EXPECT_EQ(panel->add_field_widget("cell_line"), nullptr);
  EXPECT_EQ(panel->context_field("takeout", "cell_line"), nullptr);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().rfind("status error 5000 ", 0), 0u) << log.lines.back();

  // The next good load builds them again.
  overview->refresh();
  panel->apply_meta_update();
  EXPECT_NE(panel->add_field_widget("cell_line"), nullptr);
  EXPECT_NE(panel->context_row_label("takeout", "cell_line"), nullptr);
}

}  // namespace
}  // namespace tundrel::test
