/*
 * Edits a dataset's custom fields through the dialog's own widgets and checks the rows, the
 * selectors and the data handed back. A test builds the dialog from field maps, finds a row by the
 * key typed in it and changes its edits or presses its buttons. OK checks the keys first and only
 * then calls the save handler, whose answer decides whether the dialog closes. Warnings, questions
 * and the options editor block inside the click that opens them, so a ModalScript has to be alive
 * before that click.
 */
#include "app_gui/ui/dialogs/custom_fields_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <string>
#include <vector>

#include "app_gui/i18n.h"
#include "app_gui/ui/ui_text.h"
#include "ui/dialogs/modal_script.h"

namespace tundrel {
namespace {

using test::ModalScript;
using test::read_box;

// The extras are set last, so they can replace a default: field("count", {type: int}) keeps the
// label "count label" but has the type int.
Value field(const std::string& key, Value extra = Value::make_map()) {
  Value f = vmap({{"key", key}, {"label", key + " label"}, {"type", "str"}});
  for (const auto& e : extra.as_map()) f.set(e.key(), e.value);
  return f;
}

// Holds only static helpers, so tests share no dialog, just the application and the language.
class CustomFieldsDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char name[] = "custom_fields_dialog_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
    set_language("en");
  }
  // Keys as typed now, in row order, with unsaved edits and empty keys included.
  static std::vector<std::string> keys(const CustomFieldsDialog& d) {
    std::vector<std::string> out;
    for (CustomFieldRow* row : d.rows()) out.push_back(stdstr(row->key_edit()->text()));
    return out;
  }
  static std::vector<std::string> combo_items(QComboBox* combo) {
    std::vector<std::string> out;
    for (int i = 0; i < combo->count(); ++i) out.push_back(stdstr(combo->itemText(i)));
    return out;
  }
  // Matches the text now in the key edit, so a renamed row has to be asked for by its new key.
  // Null when no row has it.
  static CustomFieldRow* row_of(const CustomFieldsDialog& d, const QString& key) {
    for (CustomFieldRow* row : d.rows())
      if (row->key_edit()->text() == key) return row;
    return nullptr;
  }
};

TEST_F(CustomFieldsDialogTest, RowsAreTheEffectiveFieldsWithAFixedNoteRow) {
  // No note field is passed in, yet the dialog puts a note row ahead of the two given ones.
  CustomFieldsDialog d(nullptr, vlist({field("clone", vmap({{"options", vlist({"A", "B"})}, {"required", true}})),
                                       field("count", vmap({{"type", "int"}, {"default", 3}}))}));
  EXPECT_EQ(d.windowTitle(), ui_t("main.customFieldsTitle"));
  EXPECT_GE(d.minimumWidth(), 620);
  EXPECT_GE(d.minimumHeight(), 400);
  EXPECT_EQ(keys(d), (std::vector<std::string>{"note", "clone", "count"}));

  CustomFieldRow* note = row_of(d, "note");
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->is_note());
  EXPECT_TRUE(note->key_edit()->isReadOnly());
  EXPECT_TRUE(note->label_edit()->isEnabled()) << "the note's label can be edited";
  // The key edit is only read-only, while these widgets are disabled outright.
  for (QWidget* w : std::initializer_list<QWidget*>{note->type_combo(), note->default_edit(), note->required_check(),
                                                    note->options_button(), note->remove_button()})
    EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();

  CustomFieldRow* clone = row_of(d, "clone");
  // The button shows how many options the field has, or "..." when it has none, as for count
  // below.
  EXPECT_EQ(clone->options_button()->text(), "2");
  EXPECT_TRUE(clone->required_check()->isChecked());
  EXPECT_EQ(clone->original_key(), "clone");
  CustomFieldRow* count = row_of(d, "count");
  EXPECT_EQ(count->type_combo()->currentText(), "int");
  EXPECT_EQ(count->default_edit()->text(), "3");
  EXPECT_EQ(count->options_button()->text(), "...");

  // The five structural rows are shown and never editable.
  std::vector<std::string> structural;
  // Edits of custom rows have a parent named customFieldRow, so those left belong to the
  // structural rows. Each gives a key and then a label, which makes ten texts for five rows.
  for (QLineEdit* e : d.findChildren<QLineEdit*>())
    if (e->parentWidget()->objectName() != "customFieldRow") {
      EXPECT_FALSE(e->isEnabled()) << stdstr(e->text());
      structural.push_back(stdstr(e->text()));
    }
  EXPECT_EQ(structural, (std::vector<std::string>{"id", "ID", "box", "Box", "position", "Position", "stored_at",
                                                  "Deposited Date", "storage_events", "Storage Events"}));
  // Move buttons: the first row cannot go up, the last not down.
  EXPECT_FALSE(d.rows().front()->up_button()->isEnabled());
  EXPECT_TRUE(d.rows().front()->down_button()->isEnabled());
  EXPECT_FALSE(d.rows().back()->down_button()->isEnabled());
}

TEST_F(CustomFieldsDialogTest, HandingBackSkipsWhatCannotBeAFieldAndMarksRenames) {
  CustomFieldsDialog d(nullptr, vlist({field("clone"), field("passage"), field("old")}));
  row_of(d, "clone")->key_edit()->setText("clone_id");      // a rename
  row_of(d, "passage")->key_edit()->setText("box");         // a rename onto a structural key
  row_of(d, "old")->label_edit()->setText("  ");            // label falls back to the key
  row_of(d, "note")->label_edit()->setText("Remarks");
  CustomFieldRow* empty = d.add_row();                      // an empty key is ignored
  (void)empty;
  CustomFieldRow* structural = d.add_row();
  structural->key_edit()->setText("stored_at");             // a new row with a structural key
  CustomFieldRow* full = d.add_row();
  // Spaces around the key and the default are cut off. The label stays empty, so the key takes its
  // place.
  full->key_edit()->setText(" passage_no ");
  full->type_combo()->setCurrentIndex(full->type_combo()->findText("int"));
  full->default_edit()->setText(" 7 ");
  full->required_check()->setChecked(true);
  full->set_options({"1", "2"});

  // Seven rows give five fields: the empty row and the new stored_at row drop out. The row renamed
  // to "box" stays, because it came with an original key and the caller has to learn of that
  // rename.
  const Value got = d.get_custom_fields();
  // Settings that are not used, such as a default or options, are left out and not written as
  // empty. The default of the int field stays the text "7". Only rows that were there from the
  // start carry _original_key.
  const Value expected = vlist({
      vmap({{"key", "note"}, {"label", "Remarks"}, {"type", "str"}, {"multiline", true}, {"_original_key", "note"}}),
      vmap({{"key", "clone_id"}, {"label", "clone label"}, {"type", "str"}, {"_original_key", "clone"}}),
      vmap({{"key", "box"}, {"label", "passage label"}, {"type", "str"}, {"_original_key", "passage"}}),
      vmap({{"key", "old"}, {"label", "old"}, {"type", "str"}, {"_original_key", "old"}}),
      vmap({{"key", "passage_no"},
            {"label", "passage_no"},
            {"type", "int"},
            {"default", "7"},
            {"required", true},
            {"options", vlist({"1", "2"})}}),
  });
  EXPECT_TRUE(got.identical(expected)) << got.debug_string();
}

TEST_F(CustomFieldsDialogTest, InvalidOrRepeatedKeysKeepTheDialogOpen) {
  // Each key in new_keys is typed into a row of its own. An empty list stands for the other way to
  // a duplicate: renaming clone to passage.
  struct Case {
    const char* name;
    std::vector<const char*> new_keys;
    const char* title_key;
    const char* named;  // in the warning
  };
  const std::vector<Case> cases = {
      {"a key beginning with a digit", {"1abc"}, "main.cfKeyInvalidTitle", "\"1abc\""},
      {"a key with a hyphen", {"a-b"}, "main.cfKeyInvalidTitle", "\"a-b\""},
      {"a new row repeating a key", {"clone"}, "main.cfKeyDuplicateTitle", "\"clone\""},
      {"a field renamed onto another", {}, "main.cfKeyDuplicateTitle", "\"passage\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CustomFieldsDialog d(nullptr, vlist({field("clone"), field("passage")}));
    bool saved = false;
    // This handler would accept the save, so saved staying false shows that the key check comes
    // before it.
    d.set_save_handler([&](CustomFieldsDialog&) { return saved = true; });
    for (const char* k : c.new_keys) d.add_row()->key_edit()->setText(k);
    if (c.new_keys.empty()) row_of(d, "clone")->key_edit()->setText("passage");
    d.show();
    QString text;
    QString title;
    // The title is taken before read_box handles the box.
    ModalScript script({[&](QWidget* w) {
      title = w->windowTitle();
      read_box(&text)(w);
    }});
    d.ok_button()->click();
    EXPECT_EQ(title, ui_t(c.title_key));
    EXPECT_TRUE(text.contains(QString::fromUtf8(c.named))) << stdstr(text);
    EXPECT_TRUE(d.isVisible()) << "the dialog stays open";
    // Rejected is also the result of a dialog that was never closed, so the visibility check above
    // is what shows it still open.
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_FALSE(saved);
    EXPECT_TRUE(script.failure().empty()) << script.failure();
  }
}

TEST_F(CustomFieldsDialogTest, ARefusedSaveKeepsTheEditsAndAnAcceptedOneCloses) {
  CustomFieldsDialog d(nullptr, vlist({field("clone")}));
  int calls = 0;
  // The first OK finds note and clone_id, two fields, and is refused. With "extra" there are
  // three, and the second OK is accepted.
  d.set_save_handler([&](CustomFieldsDialog& self) {
    ++calls;
    return self.get_custom_fields().size() == 3;  // refused until a third field is there
  });
  d.show();
  row_of(d, "clone")->key_edit()->setText("clone_id");
  d.ok_button()->click();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(keys(d), (std::vector<std::string>{"note", "clone_id"})) << "the edit is still there";
  d.add_row()->key_edit()->setText("extra");
  d.ok_button()->click();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST_F(CustomFieldsDialogTest, SelectorsListTheKeysAndFollowEdits) {
  // The last two arguments are the display key and the colour key to select at the start.
  CustomFieldsDialog d(nullptr, vlist({field("clone"), field("passage")}), "passage", "missing");
  EXPECT_EQ(combo_items(d.display_combo()), (std::vector<std::string>{"note", "clone", "passage"}));
  EXPECT_EQ(d.get_display_key(), "passage");
  EXPECT_EQ(d.get_color_key(), "note") << "a key that is not listed selects the first";

  row_of(d, "clone")->key_edit()->setText("clone_id");
  // The selectors are filled again as a key is typed, with no need to save first.
  EXPECT_EQ(combo_items(d.color_combo()), (std::vector<std::string>{"note", "clone_id", "passage"}));
  EXPECT_EQ(d.get_display_key(), "passage") << "the previous choice is kept while listed";
  // The row itself stays, but an empty key is not offered in the selectors.
  row_of(d, "passage")->key_edit()->setText("");
  EXPECT_EQ(d.get_display_key(), "note") << "a choice no longer listed falls back to the first";

  // Moving rows reorders the lists and the move buttons.
  CustomFieldRow* last = d.rows().back();
  // The last row is the one with the emptied key. It moves above clone_id, which the key list
  // shows and the selectors pass over.
  last->up_button()->click();
  EXPECT_EQ(keys(d), (std::vector<std::string>{"note", "", "clone_id"}));
  EXPECT_EQ(combo_items(d.display_combo()), (std::vector<std::string>{"note", "clone_id"}));
  // The buttons go by position: clone_id is now last and cannot go down, while the row that was
  // last now can.
  EXPECT_FALSE(d.rows().back()->down_button()->isEnabled());
  EXPECT_TRUE(d.rows()[1]->down_button()->isEnabled());
}

TEST_F(CustomFieldsDialogTest, RemovingARowAsksFirst) {
  CustomFieldsDialog d(nullptr, vlist({field("clone"), field("passage")}));
  d.show();
  {
    // Each script lives in its own block, so the answer meant for the first question is gone
    // before the second one is asked.
    QString text;
    ModalScript script({[&](QWidget* w) {
      text = qobject_cast<QMessageBox*>(w)->text();
      qobject_cast<QMessageBox*>(w)->button(QMessageBox::Cancel)->click();
    }});
    row_of(d, "clone")->remove_button()->click();
    // The question names the field by its key, not by its label "clone label".
    EXPECT_EQ(text, ui_t("main.cfRemoveConfirm", vmap({{"field", "clone"}})));
    EXPECT_EQ(keys(d), (std::vector<std::string>{"note", "clone", "passage"})) << "Cancel keeps the row";
  }
  {
    ModalScript script({[](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); }});
    row_of(d, "clone")->remove_button()->click();
    EXPECT_EQ(keys(d), (std::vector<std::string>{"note", "passage"}));
    EXPECT_EQ(combo_items(d.display_combo()), (std::vector<std::string>{"note", "passage"}));
  }
  // The note row cannot be removed at all.
  ModalScript none({});
  // Qt ignores click() on a disabled button, so the script, which has no steps, sees no box.
  row_of(d, "note")->remove_button()->click();
  EXPECT_TRUE(none.seen().empty());
}

TEST_F(CustomFieldsDialogTest, OptionsAreOneTrimmedValuePerLine) {
  CustomFieldsDialog d(nullptr, vlist({field("clone", vmap({{"options", vlist({"A"})}}))}));
  d.show();
  CustomFieldRow* clone = row_of(d, "clone");
  QString title;
  // Runs while click() below is still waiting for the options editor, so the results are there
  // once click() returns.
  ModalScript script({[&](QWidget* w) {
    title = w->windowTitle();
    auto* editor = w->findChild<QPlainTextEdit*>("cfOptionsEdit");
    EXPECT_EQ(editor->toPlainText(), "A");
    // Six lines go in: three are empty, counting the one after the last newline, and one holds
    // only spaces. Those four are dropped, and "  red " and " blue" are trimmed.
    editor->setPlainText("\n  red \n\n blue\n  \n");
    qobject_cast<QDialog*>(w)->accept();
  }});
  clone->options_button()->click();
  EXPECT_EQ(title, ui_t("main.cfFieldOptionsTitle", vmap({{"field", "clone"}})));
  EXPECT_EQ(clone->options(), (QStringList{"red", "blue"}));
  // The count on the button follows the accepted edit, from one option to two.
  EXPECT_EQ(clone->options_button()->text(), "2");
}

}  // namespace
}  // namespace tundrel
