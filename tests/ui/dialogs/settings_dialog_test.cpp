/*
 * Runs SettingsDialog against datasets written to disk by the fixture and checks what it shows,
 * what it submits and what it leaves in the files. Each test adjusts the shared config, callbacks
 * and options first and then builds the dialog from them. Nested modal dialogs are answered by a
 * ModalScript, which must exist before the click that opens them, since that click does not return
 * until they are closed. Tests that need geometry, focus or scrolling use a shown dialog, the
 * others an unshown one. File contents are read back from disk, so a change held just in the
 * dialog does not pass for a saved one.
 */
#include "app_gui/ui/dialogs/settings_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <stdexcept>
#include <string>
#include <vector>

#include "app_gui/ai_provider_catalog.h"
#include "app_gui/application/gui_write_guard.h"
#include "app_gui/gui_config.h"
#include "app_gui/i18n.h"
#include "app_gui/ui/dialogs/custom_fields_dialog.h"
#include "app_gui/ui/dialogs/dataset_dialogs.h"
#include "app_gui/ui/ui_text.h"
#include "lib/io/yaml_io.h"
#include "lib/store/file_store_fixture.h"
#include "ui/dialogs/modal_script.h"

namespace tundrel {
namespace {

using test::answer_input;
using test::click_box_button;
using test::document;
using test::FileStoreTest;
using test::ModalScript;
using test::read_box;
using test::read_file;
using test::record;
using test::reject_dialog;
using test::write_file;

// The id is also passed as the last argument, so records with different ids differ there too. The
// given fields are set after the base record is built: rec(1, {clone: A1}) is record(1, 1, 1) plus
// its clone.
Value rec(int id, Value fields) {
  Value r = record(id, 1, id);
  for (const auto& e : fields.as_map()) r.set(e.key(), e.value);
  return r;
}

Value field(const std::string& key) { return vmap({{"key", key}, {"label", key}, {"type", "str"}}); }

// Types into the typed-phrase dialog and presses its OK (when it is enabled),
// else rejects it.
ModalScript::Step type_phrase(const QString& typed) {
  // The text is captured by value because the step runs long after this function has returned. A
  // widget of another type is left alone.
  return [typed](QWidget* w) {
    auto* dialog = qobject_cast<TypedPhraseDialog*>(w);
    if (!dialog) return;
    // Key events are used instead of setText() so that the text takes the same way in as a user's
    // typing.
    QTest::keyClicks(dialog->input(), typed);
    if (dialog->ok_button()->isEnabled())
      dialog->ok_button()->click();
    else
      dialog->reject();
  };
}

class SettingsDialogTest : public FileStoreTest {
 protected:
  static void SetUpTestSuite() {
    // Qt allows one application object per process, so an existing one is kept. QApplication holds
    // on to argc and argv by reference, which is why they are static and not locals that end with
    // this function.
    if (!QApplication::instance()) {
      static int argc = 1;
      static char name[] = "settings_dialog_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
  // Writes two datasets: alpha, the configured one, with two records that carry a clone value, and
  // beta, the one that tests switch to.
  SettingsDialogTest() {
    set_language("en");
    Value alpha = document(vlist({rec(1, vmap({{"clone", "A1"}})), rec(2, vmap({{"clone", "B2"}}))}));
    // Declares clone as a custom field in the metadata; the field editor tests look up its row by
    // this key.
    alpha["meta"].set("custom_fields", vlist({field("clone")}));
    put(dataset("alpha"), alpha);
    put(dataset("beta"), document(vlist({record(1, 1, 1)})));
    // Dates alpha one hour back, so that beta, just written, is clearly the newer file.
    fs::last_write_time(dataset("alpha"), fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Several values are chosen to need handling: the scale 1.1 is no entry of the list, the model
    // is empty and the prompt has blanks around it. A test that depends on one of them checks how
    // it comes back out.
    config = vmap({{"data_root", root.path().string()},
                   {"yaml_path", dataset("alpha").string()},
                   {"api_keys", vmap({{"deepseek", "sk-abc"}})},
                   {"language", "en"},
                   {"theme", "light"},
                   {"ui_scale", 1.1},
                   {"open_api", vmap({{"enabled", true}, {"port", 38000}, {"token", "tok-123"}})},
                   {"ai", vmap({{"provider", "deepseek"},
                                {"model", ""},
                                {"max_steps", 30},
                                {"thinking_enabled", false},
                                {"custom_prompt", "  be brief  "}})}});
    // This callback is required: the constructor throws when it is given an empty set of
    // callbacks. It reads import_stage at the time of the click, so a test sets the outcome by
    // assigning the member.
    callbacks.on_import_existing_data = [this](QWidget*) { return import_stage; };
    options.skill_template = [](const std::string& language) { return "skill for " + language; };
  }
  // Everything the dialog starts from is passed here, so tests change config, callbacks and
  // options before the call.
  std::unique_ptr<SettingsDialog> make() {
    auto d = std::make_unique<SettingsDialog>(nullptr, config, store, callbacks, options);
    return d;
  }
  // The fixed size and the processed events give the page a settled layout, which the tests on
  // scroll positions and focus rely on.
  std::unique_ptr<SettingsDialog> shown() {
    auto d = make();
    d->resize(900, 650);
    d->show();
    QApplication::processEvents();
    return d;
  }
  // Parses the file anew on each call, so the result is what was really saved.
  Value on_disk(const std::string& name) const { return parse_yaml(read_file(dataset(name))); }

  Value config;
  SettingsDialogCallbacks callbacks;
  SettingsDialogOptions options;
  std::string import_stage = "cancelled";
};

TEST_F(SettingsDialogTest, ThePageHasItsSectionsAndTheirList) {
  auto d = make();
  EXPECT_EQ(d->windowTitle(), ui_t("settings.title"));
  EXPECT_EQ(d->minimumSize(), QSize(860, 650));
  QListWidget* nav = d->section_list();
  EXPECT_EQ(nav->objectName(), "settingsNav");
  EXPECT_EQ(nav->width(), 120);
  EXPECT_EQ(nav->focusPolicy(), Qt::NoFocus);
  ASSERT_EQ(nav->count(), 4);
  const char* titles[] = {"settings.data", "settings.ai", "settings.localApi", "settings.preferences"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(nav->item(i)->text(), ui_t(titles[i]));
    EXPECT_EQ(d->sections()[i]->title(), ui_t(titles[i]));
  }
  EXPECT_EQ(nav->currentRow(), 0);
  // Read-only stops the user's typing but not setText(), which later tests use to put paths in.
  EXPECT_TRUE(d->inventory_file_edit()->isReadOnly());
  EXPECT_TRUE(d->data_root_edit()->isReadOnly());
  EXPECT_EQ(d->model_combo()->objectName(), "settingsModelPreview");
  EXPECT_EQ(d->skill_template_view()->objectName(), "localApiSkillTemplateEdit");
  EXPECT_EQ(d->skill_copy_button()->objectName(), "localApiSkillCopyButton");
  EXPECT_EQ(d->max_steps_spin()->maximum(), MAX_AGENT_STEPS);
  EXPECT_EQ(d->local_api_port_spin()->minimum(), 1024);
  EXPECT_EQ(d->local_api_port_spin()->maximum(), 65535);
  // One key row per provider, in catalog order, its label naming the variable.
  for (const AiProviderDefaults& p : ai_provider_defaults()) {
    QLineEdit* edit = d->api_key_edit(p.id);
    ASSERT_NE(edit, nullptr) << p.id;
    EXPECT_EQ(d->api_key_lock(p.id)->objectName(), "inlineLockBtn");
    EXPECT_TRUE(edit->placeholderText().endsWith("...")) << p.id;
    bool labelled = false;
    // One and the same label must hold both the variable and the provider's name; finding them in
    // two labels does not count. The search is limited to section 1, the AI section.
    for (QLabel* l : d->sections()[1]->findChildren<QLabel*>())
      if (l->text().contains(QString::fromUtf8(p.env_key)) && l->text().contains(QString::fromUtf8(p.display_name)))
        labelled = true;
    EXPECT_TRUE(labelled) << p.id;
  }
  EXPECT_THROW(SettingsDialog(nullptr, config, store, SettingsDialogCallbacks{}, options), std::invalid_argument);
}

TEST_F(SettingsDialogTest, TheSubmissionCarriesTheConfiguredValuesAndAScaleOfOnePointOne) {
  auto d = make();
  SettingsDialogSubmission s = d->get_submission();
  EXPECT_EQ(s.yaml_path, dataset("alpha").string());
  EXPECT_EQ(s.api_keys, (std::vector<std::pair<std::string, std::string>>{{"deepseek", "sk-abc"}}));
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.theme, "light");
  // The configured 1.1 lies between the entries 1.0 and 1.25 and is shown as 100%, yet the
  // submission still gives 1.1. Reading the scale straight from the combo box would quietly change
  // the user's setting on an unrelated save.
  EXPECT_EQ(d->scale_combo()->currentText(), "100%");
  EXPECT_DOUBLE_EQ(s.ui_scale, 1.1) << "a scale the user did not touch stays as configured";
  EXPECT_TRUE(s.open_api_enabled);
  EXPECT_EQ(s.open_api_port, 38000);
  EXPECT_EQ(s.ai_provider, "deepseek");
  // The configured model is empty, so the provider's default takes its place.
  EXPECT_EQ(s.ai_model, default_ai_model("deepseek"));
  EXPECT_EQ(s.ai_max_steps, 30);
  EXPECT_FALSE(s.ai_thinking_enabled);
  EXPECT_EQ(s.ai_custom_prompt, "be brief");
  EXPECT_EQ(d->get_values(), s.as_dict());
  EXPECT_EQ(d->local_api_token_edit()->text(), "tok-123");

  // A scale the user picks is the one handed back, even the entry already shown.
  d->show();
  d->scale_combo()->setFocus();
  // Down moves from 100% to 125%, and Up returns to the entry shown at the start. The result is
  // now 1.0 and not 1.1, because the user has made a choice.
  QTest::keyClick(d->scale_combo(), Qt::Key_Down);
  EXPECT_DOUBLE_EQ(d->get_submission().ui_scale, 1.25);
  QTest::keyClick(d->scale_combo(), Qt::Key_Up);
  EXPECT_DOUBLE_EQ(d->get_submission().ui_scale, 1.0);
}

TEST_F(SettingsDialogTest, ConfiguredChoicesSelectTheirEntries) {
  struct Case {
    const char* name;
    Value scale;
    const char* theme;
    const char* shown_scale;
    const char* theme_data;
  };
  const std::vector<Case> cases = {
      {"above the list", 2.0, "auto", "150%", "auto"},
      {"an entry", 1.25, "dark", "125%", "dark"},
      {"unknown theme", 1.0, "sepia", "100%", "dark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.set("ui_scale", c.scale);
    config.set("theme", c.theme);
    auto d = make();
    EXPECT_EQ(d->scale_combo()->currentText(), c.shown_scale);
    EXPECT_EQ(d->theme_combo()->currentData().toString(), c.theme_data);
  }
  // No port, or a port out of the spin box's range.
  config.set("open_api", vmap({{"enabled", false}, {"port", "x"}}));
  EXPECT_EQ(make()->local_api_port_spin()->value(), LOCAL_OPEN_API_DEFAULT_PORT);
  config.set("open_api", vmap({{"port", 80}}));
  EXPECT_EQ(make()->local_api_port_spin()->value(), 1024);
}

TEST_F(SettingsDialogTest, TheModelListOffersEachModelOnceAndKeepsAConfiguredOne) {
  const AiProviderDefaults& deepseek = ai_provider_row("deepseek");
  struct Case {
    const char* name;
    std::string configured;
    std::string selected;
    int extra;  // entries beyond the catalog's
  };
  // Takes the last catalog model and so relies on that list not being empty.
  const std::string listed = deepseek.models.back();
  std::string shouting = listed;
  // The cast to unsigned char is needed because toupper() is undefined for negative values, which
  // a plain char can hold.
  for (char& ch : shouting) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Case> cases = {
      {"not in the catalog", "my-own-model", "my-own-model", 1},
      {"listed in another case", shouting, listed, 0},
      {"empty", "", deepseek.model, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config["ai"].set("model", c.configured);
    auto d = make();
    QComboBox* models = d->model_combo();
    EXPECT_EQ(models->currentText().toStdString(), c.selected);
    // An unknown model adds one entry to the catalog's. The upper-case spelling of a listed model
    // adds none and selects the catalog's own spelling, so the same model does not appear twice.
    EXPECT_EQ(models->count(), static_cast<int>(deepseek.models.size()) + c.extra);
    EXPECT_EQ(models->lineEdit()->placeholderText().toStdString(), deepseek.model);
  }
  // Another provider refills the list with its default selected.
  auto d = make();
  d->provider_combo()->setCurrentIndex(d->provider_combo()->findData("minimax"));
  EXPECT_EQ(d->model_combo()->currentText().toStdString(), default_ai_model("minimax"));
  EXPECT_EQ(d->get_submission().ai_provider, "minimax");
  // The text is two blanks, not an empty string, so this also shows that blanks count as no model.
  d->model_combo()->setEditText("  ");
  EXPECT_EQ(d->get_submission().ai_model, default_ai_model("minimax")) << "an emptied model is the default";
}

TEST_F(SettingsDialogTest, AKeyFieldUnlocksToShowAndLocksAgain) {
  auto d = shown();
  for (const AiProviderDefaults& p : ai_provider_defaults()) {
    SCOPED_TRACE(p.id);
    QLineEdit* edit = d->api_key_edit(p.id);
    QToolButton* lock = d->api_key_lock(p.id);
    EXPECT_TRUE(edit->isReadOnly());
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    // The first click makes the key readable, editable and focused; the second has to undo both
    // the echo mode and the editing, or a key would stay visible on screen.
    lock->click();
    EXPECT_FALSE(edit->isReadOnly());
    EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(edit->hasFocus());
    lock->click();
    EXPECT_TRUE(edit->isReadOnly()) << "shown once, locked again";
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
  }
  // Adds one key and empties the configured one. The submission trims the new key to mm-key and
  // leaves out deepseek altogether, instead of handing back an empty value for it.
  d->api_key_lock("minimax")->click();
  d->api_key_edit("minimax")->setText("  mm-key \n");
  d->api_key_lock("deepseek")->click();
  d->api_key_edit("deepseek")->clear();
  EXPECT_EQ(d->get_submission().api_keys, (std::vector<std::pair<std::string, std::string>>{{"minimax", "mm-key"}}));
}

TEST_F(SettingsDialogTest, TheOkButtonNeedsAnAllowedExistingYamlDataset) {
  // Both files exist, so each refusal has a single cause: notes.txt lies inside a dataset's
  // directory but has the wrong extension, and the other has the right name but lies outside the
  // datasets.
  write_file(dataset_dir("alpha") / "notes.txt", "x");
  write_file(root.path() / "elsewhere" / "inventory.yaml", "meta: {}\n");
  auto d = make();
  struct Case {
    const char* name;
    std::string text;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"a dataset", dataset("beta").string(), true},
      {"a directory", dataset_dir("alpha").string(), false},
      {"another extension", (dataset_dir("alpha") / "notes.txt").string(), false},
      {"outside the datasets", (root.path() / "elsewhere" / "inventory.yaml").string(), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // Setting the text is enough to have the button updated, so one dialog serves all the cases.
    // The valid path comes first, which makes the next case a real switch from enabled to
    // disabled.
    d->inventory_file_edit()->setText(QString::fromStdString(c.text));
    EXPECT_EQ(d->ok_button()->isEnabled(), c.enabled) << c.name;
  }
}

TEST_F(SettingsDialogTest, AcceptChecksTheOpenDatasetLightlyAndAChosenOneFully) {
  // The open dataset has a repeated id: only its metadata is checked.
  Value alpha = on_disk("alpha");
  // Id 1 is already taken by the first record, so a full check of the records would have something
  // to refuse here.
  alpha["inventory"].push_back(rec(1, vmap({{"clone", "C3"}})));
  put(dataset("alpha"), alpha);
  {
    auto d = shown();
    // A script without steps still notes which modal windows appear, so an empty seen() proves
    // that OK was accepted without a message.
    ModalScript none({});
    d->ok_button()->click();
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_TRUE(none.seen().empty());
  }
  // Another dataset with eleven errors is refused with eight of them listed.
  Value bad = document();
  // Eleven bad records are more than the message lists, which makes it cut the list short. The
  // file is written before the dialog is built so that its dataset list can offer it.
  for (int i = 1; i <= 11; ++i) bad["inventory"].push_back(vmap({{"id", i}, {"box", 1}, {"position", i}, {"stored_at", "2031-01-01"}}));
  put(dataset("gamma"), bad);
  auto d = shown();
  d->dataset_combo()->setCurrentIndex(d->dataset_combo()->findData(QString::fromStdString(dataset("gamma").string())));
  EXPECT_EQ(d->inventory_file_edit()->text().toStdString(), dataset("gamma").string());
  QString text;
  QString title;
  ModalScript script({[&](QWidget* w) {
    title = w->windowTitle();
    // read_box() returns a step, which is called at once on the same window after its title has
    // been noted.
    read_box(&text)(w);
  }});
  d->ok_button()->click();
  EXPECT_EQ(title, ui_t("main.importValidatedTitle"));
  EXPECT_TRUE(d->isVisible()) << "the dialog stays open";
  EXPECT_NE(d->result(), QDialog::Accepted);
  // The message consists of paragraphs split by blank lines, with the hint last, so the second
  // from the end is the error list.
  const QString list = text.section("\n\n", -2, -2);
  // Nine dashes are eight errors and the closing line for the rest: 11 - 8 = 3 more.
  EXPECT_EQ(list.count("- "), 9) << stdstr(text);
  EXPECT_TRUE(list.startsWith("- ")) << stdstr(text);
  EXPECT_TRUE(text.contains("\n- ... and 3 more\n\n" + ui_t("main.datasetYamlValidationHint"))) << stdstr(text);
}

TEST_F(SettingsDialogTest, TheSectionListAndThePageFollowEachOther) {
  auto d = shown();
  QScrollBar* bar = d->scroll_area()->verticalScrollBar();
  // Without room to scroll, every position below would be 0 and the comparisons would prove
  // nothing.
  ASSERT_GT(bar->maximum(), 0) << "the page must be taller than the dialog for this test";
  const auto& sections = d->sections();
  // Row 0 is current at the start, so it comes last; selecting it first would change nothing and
  // move nothing.
  for (int row : {1, 2, 0}) {
    d->section_list()->setCurrentRow(row);
    // The page stops 4 px above the section, held within the scroll range. A section at y = 300
    // gives 296 if the bar reaches that far, and one at y = 2 gives 0 instead of -2.
    EXPECT_EQ(bar->value(), std::min(bar->maximum(), std::max(0, sections[row]->y() - 4))) << row;
    EXPECT_EQ(d->section_list()->currentRow(), row) << "selecting does not feed back";
  }
  struct Case {
    const char* name;
    int value;
    int row;
  };
  const int ai_top = sections[1]->y();
  const std::vector<Case> cases = {
      {"top", 0, 0},
      {"just above the AI section's reach", ai_top - 9, 0},
      {"within 8 px of the AI section", ai_top - 8, 1},
      {"the end of the page", bar->maximum(), 3},
  };
  for (const Case& c : cases) {
    bar->setValue(c.value);
    EXPECT_EQ(d->section_list()->currentRow(), c.row) << c.name;
  }
}

TEST_F(SettingsDialogTest, TheWheelScrollsThePageNotTheChoices) {
  auto d = shown();
  QScrollBar* bar = d->scroll_area()->verticalScrollBar();
  bar->setValue(0);
  for (QWidget* target : std::initializer_list<QWidget*>{d->provider_combo(), d->max_steps_spin()}) {
    const int steps = d->max_steps_spin()->value();
    const int provider = d->provider_combo()->currentIndex();
    // Back to the top before each turn, so the page has room to move down and the later comparison
    // can succeed.
    bar->setValue(0);
    const int before = bar->value();
    // An angle of -120 is one notch downwards. On an ordinary combo box or spin box it would
    // change the value.
    QWheelEvent wheel(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
    EXPECT_EQ(d->max_steps_spin()->value(), steps);
    EXPECT_EQ(d->provider_combo()->currentIndex(), provider);
    EXPECT_GT(bar->value(), before) << target->objectName().toStdString();
  }
  // The custom prompt takes the wheel only while it has the focus.
  QWidget* prompt = d->custom_prompt_edit()->viewport();
  for (bool focused : {false, true}) {
    if (focused) d->custom_prompt_edit()->setFocus();
    else d->ok_button()->setFocus();
    QApplication::processEvents();
    bar->setValue(0);
    QWheelEvent wheel(QPointF(5, 5), prompt->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(prompt, &wheel);
    // Without the focus the event must reach the page and move it off 0; with the focus the page
    // must stay where it is.
    EXPECT_EQ(bar->value() > 0, !focused) << (focused ? "focused" : "not focused");
  }
}

TEST_F(SettingsDialogTest, RenameCallsBackWithTheTypedNameAndShowsFailures) {
  std::vector<std::pair<std::string, std::string>> calls;
  // Captured by reference, so the same dialog can first be given a rename that works and then one
  // that throws.
  bool fail = false;
  callbacks.on_rename_dataset = [&](const std::string& path, const std::string& name) {
    calls.emplace_back(path, name);
    if (fail) throw std::runtime_error("name taken");
    return dataset(name).string();
  };
  auto d = shown();
  EXPECT_TRUE(d->rename_button()->isEnabled());
  QString prefilled;
  {
    // The script must be in place before the click and gone before the next one is created, hence
    // the inner block.
    ModalScript script({[&](QWidget* w) {
      prefilled = qobject_cast<QInputDialog*>(w)->textValue();
      answer_input(" renamed ")(w);
    }});
    d->rename_button()->click();
  }
  EXPECT_EQ(prefilled, "alpha");
  ASSERT_EQ(calls.size(), 1u);
  // The callback gets the name with its blanks, as typed. The path the callback returns is what
  // the dialog normalizes and shows.
  EXPECT_EQ(calls[0], std::make_pair(dataset("alpha").string(), std::string(" renamed ")));
  EXPECT_EQ(d->inventory_file_edit()->text().toStdString(),
            normalize_inventory_yaml_path(dataset(" renamed ").string()).string());

  const QString before = d->inventory_file_edit()->text();
  fail = true;
  QString warning;
  {
    // Two windows open in turn: the name question, then the warning with the text of the
    // exception. The path shown must not move after a failed rename.
    ModalScript script({answer_input("other"), read_box(&warning)});
    d->rename_button()->click();
  }
  EXPECT_TRUE(warning.contains("name taken")) << stdstr(warning);
  EXPECT_EQ(d->inventory_file_edit()->text(), before);
  {
    ModalScript script({reject_dialog()});
    d->rename_button()->click();
  }
  // Two calls are the successful rename and the failed one; the cancelled question adds none.
  EXPECT_EQ(calls.size(), 2u) << "a cancelled name calls nothing";
}

TEST_F(SettingsDialogTest, DeleteStopsAtAnyOfItsThreeQuestions) {
  const QString remove = ui_t("settings.deleteDatasetAction");
  const QString cancel = ui_t("common.cancel");
  // The phrase contains the dataset's name, so the one typed for another dataset would not match.
  const QString phrase = ui_t("settings.deleteDatasetPhrase", vmap({{"name", "alpha"}}));
  struct Case {
    const char* name;
    std::vector<ModalScript::Step> steps;
    bool deleted;
  };
  std::vector<Case> cases;
  cases.push_back({"cancel at the warning", {click_box_button(cancel)}, false});
  cases.push_back({"cancel at the phrase", {click_box_button(remove), reject_dialog()}, false});
  // One leading blank is enough to keep OK disabled, so type_phrase() rejects the dialog. The
  // phrase for deleting a dataset is compared without trimming, unlike the one for removing a
  // field's data.
  cases.push_back({"phrase with other spacing", {click_box_button(remove), type_phrase(" " + phrase)}, false});
  cases.push_back(
      {"cancel at the last question", {click_box_button(remove), type_phrase(phrase), click_box_button(cancel)}, false});
  cases.push_back({"all three", {click_box_button(remove), type_phrase(phrase), click_box_button(remove)}, true});
  // Not a const reference, because the steps are moved out of the case into the script.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> deleted;
    // Set again for each case, because it captures that turn's list by reference. The dialog is
    // declared after the list and so is destroyed before it.
    callbacks.on_delete_dataset = [&](const std::string& path) {
      deleted.push_back(path);
      return dataset("beta").string();
    };
    auto d = shown();
    ModalScript script(std::move(c.steps));
    d->delete_button()->click();
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(script.failure().empty()) << script.failure();
    EXPECT_EQ(deleted.size(), c.deleted ? 1u : 0u);
    // After a deletion the dialog moves to the path the callback returned, here beta; after a
    // refusal at any question it still shows alpha.
    EXPECT_EQ(d->inventory_file_edit()->text().toStdString(),
              c.deleted ? dataset("beta").string() : dataset("alpha").string());
  }
}

TEST_F(SettingsDialogTest, TheTypedPhraseCannotBePasted) {
  TypedPhraseDialog dialog("t", "p", "DELETE", true);
  dialog.show();
  PasteProofLineEdit* input = dialog.input();
  EXPECT_EQ(input->placeholderText(), "DELETE");
  EXPECT_EQ(input->contextMenuPolicy(), Qt::NoContextMenu);
  EXPECT_FALSE(input->acceptDrops());
  // The clipboard holds the very phrase that is asked for, so any paste that got through would
  // fill the field and enable OK.
  QGuiApplication::clipboard()->setText("DELETE");
  input->setFocus();
  QTest::keyClick(input, Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(input, Qt::Key_Insert, Qt::ShiftModifier);
  QTest::mouseClick(input, Qt::MiddleButton);
  QMimeData mime;
  mime.setText("DELETE");
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  // Sending the event directly goes past the acceptDrops() setting and tests the field's own
  // handling of a drop.
  QApplication::sendEvent(input, &drop);
  EXPECT_EQ(input->text(), "") << "nothing arrives but typing";
  EXPECT_FALSE(dialog.ok_button()->isEnabled());

  struct Case {
    const char* typed;
    bool trim;
    bool matches;
  };
  // The last member turns trimming on: it makes the phrase with blanks on both sides match, while
  // one leading blank fails without it. Letter case counts either way, so delete does not match.
  for (const Case& c : {Case{" DELETE ", true, true}, Case{"delete", true, false}, Case{" DELETE", false, false},
                        Case{"DELETE", false, true}}) {
    TypedPhraseDialog d("t", "p", "DELETE", c.trim);
    QTest::keyClicks(d.input(), c.typed);
    EXPECT_EQ(d.matches(), c.matches) << c.typed;
    EXPECT_EQ(d.ok_button()->isEnabled(), c.matches) << c.typed;
  }
}

TEST_F(SettingsDialogTest, DataActionsGoThroughTheirCallbacks) {
  std::vector<std::string> calls;
  callbacks.on_create_new_dataset = [&](bool update) -> std::optional<std::string> {
    calls.push_back(update ? "create:update" : "create");
    // The dataset has to be on disk before its path is returned, as the dialog then selects it in
    // the list of datasets.
    put(dataset("fresh"), document());
    return dataset("fresh").string();
  };
  callbacks.on_manage_boxes = [&](const std::string& p) { calls.push_back("boxes:" + p); };
  callbacks.on_export_inventory_csv = [&](QWidget* parent, const std::string& p) {
    calls.push_back(std::string("export:") + (parent ? "dialog:" : "") + p);
  };
  // Starts as null, which stands for an answer without a mapping. The callback reads it at each
  // click, so one dialog can test both answers.
  Value root_answer;
  callbacks.on_change_data_root = [&](const std::string& current) {
    calls.push_back("root:" + current);
    return root_answer;
  };
  auto d = shown();
  d->new_dataset_button()->click();
  EXPECT_EQ(d->inventory_file_edit()->text().toStdString(), dataset("fresh").string());
  EXPECT_EQ(d->dataset_combo()->currentData().toString().toStdString(), dataset("fresh").string());
  d->manage_boxes_button()->click();
  d->export_button()->click();

  // No mapping changes nothing; a mapping moves the root and the initial path.
  d->change_data_root_button()->click();
  EXPECT_EQ(d->data_root_edit()->text().toStdString(), root.path().string());
  EXPECT_EQ(d->initial_path(), dataset("alpha").string());
  root_answer = vmap({{"data_root", "/new/root"}, {"yaml_path", dataset("beta").string()}});
  d->change_data_root_button()->click();
  EXPECT_EQ(d->data_root_edit()->text(), "/new/root");
  EXPECT_EQ(d->config().get("data_root"), Value("/new/root"));
  EXPECT_EQ(d->initial_path(), dataset("beta").string());
  EXPECT_EQ(d->inventory_file_edit()->text().toStdString(), dataset("beta").string());

  const std::string fresh = dataset("fresh").string();
  // Both root entries hold the old root: the first answer changed nothing, and the second call was
  // made before its own answer was applied. The box and export calls show that actions use the
  // dataset now selected, not the configured one.
  EXPECT_EQ(calls, (std::vector<std::string>{"create:update", "boxes:" + fresh, "export:dialog:" + fresh,
                                             "root:" + root.path().string(), "root:" + root.path().string()}));
}

TEST_F(SettingsDialogTest, AnImportThatHandsOverToTheAssistantClosesTheDialogUnapplied) {
  struct Case {
    const char* stage;
    bool closes;
  };
  // The stage is compared without regard to letter case or surrounding blanks, so the second
  // spelling closes the dialog as well.
  for (const Case& c : {Case{"awaiting_ai", true}, Case{" Awaiting_AI ", true}, Case{"cancelled", false}}) {
    import_stage = c.stage;
    auto d = shown();
    d->import_button()->click();
    EXPECT_EQ(!d->isVisible(), c.closes) << c.stage;
    if (c.closes) {
      // Rejected tells the caller not to apply the settings, although the dialog closed itself and
      // nobody pressed Cancel.
      EXPECT_EQ(d->result(), QDialog::Rejected);
    }
  }
}

TEST_F(SettingsDialogTest, TheSkillTemplateFollowsTheLanguageAndCopies) {
  auto d = shown();
  EXPECT_EQ(d->skill_template_view()->toPlainText(), "skill for en");
  // Changing the combo box is enough to render the template again; nothing has to be saved first.
  d->language_combo()->setCurrentIndex(d->language_combo()->findData("zh-CN"));
  EXPECT_EQ(d->skill_template_view()->toPlainText(), "skill for zh-CN");
  EXPECT_TRUE(d->skill_copy_button()->isEnabled());
  d->skill_copy_button()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "skill for zh-CN");
  EXPECT_EQ(d->skill_copy_button()->text(), ui_t("settings.localApiSkillCopied"));
  d->language_combo()->setCurrentIndex(d->language_combo()->findData("en"));
  EXPECT_EQ(d->skill_copy_button()->text(), ui_t("settings.localApiSkillCopy")) << "a new rendering resets the button";

  d->local_api_token_copy_button()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "tok-123");

  // A template of nothing but white space counts as none: a notice takes its place and copying is
  // disabled, so the notice cannot be copied as if it were a template.
  options.skill_template = [](const std::string&) { return std::string(" \n"); };
  auto none = make();
  EXPECT_EQ(none->skill_template_view()->toPlainText(), ui_t("settings.localApiSkillTemplateUnavailable"));
  EXPECT_FALSE(none->skill_copy_button()->isEnabled());
}

// --- The field editor from the settings dialog ---------------------------------------------------------

// Edits the field editor's rows, then presses OK.
ModalScript::Step edit_fields(std::function<void(CustomFieldsDialog&)> edit) {
  // Captures the edit by value, as the step outlives this call. Pressing OK here may open further
  // windows, which the script's next steps answer before click() returns.
  return [edit](QWidget* w) {
    auto* dialog = qobject_cast<CustomFieldsDialog*>(w);
    if (!dialog) return;
    edit(*dialog);
    dialog->ok_button()->click();
  };
}

// Looks at the text now in the key field, so a row that was just renamed is found under its new
// key. Returns null when none matches; the callers use the result directly and so need a key that
// exists.
CustomFieldRow* row_of(CustomFieldsDialog& d, const QString& key) {
  for (CustomFieldRow* row : d.rows())
    if (row->key_edit()->text() == key) return row;
  return nullptr;
}

TEST_F(SettingsDialogTest, ARenamedFieldCarriesItsValuesOverAndTellsTheWindow) {
  std::vector<std::pair<std::string, Value>> changed;
  callbacks.on_data_changed = [&](const std::string& path, const Value& meta) { changed.emplace_back(path, meta); };
  auto d = shown();
  ModalScript script({edit_fields([](CustomFieldsDialog& cf) { row_of(cf, "clone")->key_edit()->setText("clone_id"); })});
  d->custom_fields_button()->click();
  EXPECT_TRUE(script.finished());
  EXPECT_TRUE(script.failure().empty()) << script.failure();
  const Value doc = on_disk("alpha");
  // Both records must have their value under the new key, and the old key must be gone: a rename
  // that merely changed the metadata would leave the values behind.
  EXPECT_EQ(doc["inventory"].at(0).get("clone_id"), Value("A1"));
  EXPECT_EQ(doc["inventory"].at(1).get("clone_id"), Value("B2"));
  EXPECT_FALSE(doc["inventory"].at(0).contains("clone"));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].first, dataset("alpha").string());
  EXPECT_EQ(changed[0].second.get("display_key"), doc["meta"].get("display_key"));
  // The save makes exactly one backup, although it changes the metadata and the records together.
  EXPECT_EQ(backups("alpha").size(), 1u);
}

TEST_F(SettingsDialogTest, ARefusedSaveKeepsTheEditorOpenWithTheEdits) {
  // Record 1 already holds a different value under the new name: a conflict.
  Value alpha = on_disk("alpha");
  alpha["inventory"].as_list()[0].set("clone_id", "Z9");
  put(dataset("alpha"), alpha);
  // Read after the conflicting value was written, so the later comparison covers the refused save
  // alone.
  const std::string before = read_file(dataset("alpha"));
  int changed = 0;
  callbacks.on_data_changed = [&](const std::string&, const Value&) { ++changed; };
  auto d = shown();
  QString conflict;
  std::vector<std::string> keys_after_refusal;
  ModalScript script({edit_fields([](CustomFieldsDialog& cf) { row_of(cf, "clone")->key_edit()->setText("clone_id"); }),
                      read_box(&conflict), [&](QWidget* w) {
                        auto* cf = qobject_cast<CustomFieldsDialog*>(w);
                        ASSERT_NE(cf, nullptr);
                        for (CustomFieldRow* row : cf->rows()) keys_after_refusal.push_back(stdstr(row->key_edit()->text()));
                        cf->reject();
                      }});
  d->custom_fields_button()->click();
  EXPECT_TRUE(script.finished());
  EXPECT_TRUE(conflict.startsWith("Field rename conflict detected.")) << stdstr(conflict);
  EXPECT_TRUE(conflict.contains("id=1: clone='A1' vs clone_id='Z9'")) << stdstr(conflict);
  EXPECT_EQ(keys_after_refusal, (std::vector<std::string>{"note", "clone_id"})) << "the user's edit is still there";
  EXPECT_EQ(read_file(dataset("alpha")), before);
  EXPECT_EQ(changed, 0);
}

TEST_F(SettingsDialogTest, RemovingAFieldWithDataNeedsTheCleanButtonAndThePhrase) {
  const QString clean = ui_t("main.cfRemoveDataClean");
  // Removing the row asks first; the next step says yes.
  auto remove_clone = edit_fields([](CustomFieldsDialog& cf) { row_of(cf, "clone")->remove_button()->click(); });
  auto yes = [](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes)->click(); };
  struct Case {
    const char* name;
    ModalScript::Step after_prompt;  // null: the prompt is cancelled
    bool removed;
  };
  std::vector<Case> cases;
  cases.push_back({"cancelled at the prompt", nullptr, false});
  // The lower-case phrase leaves OK disabled, so type_phrase() rejects the dialog and the data
  // must stay.
  cases.push_back({"phrase in lower case", type_phrase("delete"), false});
  // Here the phrase is trimmed before the comparison, so the blanks do no harm. This case comes
  // last because it changes alpha on disk, which the cases before it need intact.
  cases.push_back({"phrase with blanks around it", type_phrase("  DELETE "), true});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = read_file(dataset("alpha"));
    auto d = shown();
    QString prompt;
    QString informative;
    // Both steps are the same for each case: take the row out, then confirm. The cases differ from
    // the data prompt onwards.
    std::vector<ModalScript::Step> steps = {remove_clone, yes};
    if (c.after_prompt) {
      // Notes the prompt's texts before clicking, because the box is closed by the click.
      steps.push_back([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        prompt = box->text();
        informative = box->informativeText();
        click_box_button(clean)(w);
      });
      steps.push_back(c.after_prompt);
    } else {
      steps.push_back(click_box_button(ui_t("common.cancel")));
    }
    // A refused removal returns to the editor, which has to be closed as well or the click below
    // would not return.
    if (!c.removed) steps.push_back(reject_dialog());  // the editor, still open
    ModalScript script(std::move(steps));
    d->custom_fields_button()->click();
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(script.failure().empty()) << script.failure();
    if (c.removed) {
      EXPECT_EQ(prompt, ui_t("main.cfRemoveDataPrompt", vmap({{"fields", "clone"}})));
      // The prompt shows the values that would be lost and where they are, so the user can judge
      // before typing the phrase.
      EXPECT_TRUE(informative.contains("id 1, box 1, position 1: A1")) << stdstr(informative);
      EXPECT_FALSE(on_disk("alpha")["inventory"].at(0).contains("clone"));
    } else {
      EXPECT_EQ(read_file(dataset("alpha")), before);
    }
  }
}

TEST_F(SettingsDialogTest, TheEditorDoesNotOpenOnAMissingFileOrInMigrationMode) {
  // The options hold a plain pointer to the guard, so it is declared before the dialogs and
  // outlives them.
  GuiWriteGuard guard;
  guard.set_locked(true);
  options.write_guard = &guard;
  struct Case {
    const char* name;
    bool locked;
    std::string path;
    QString expected;
  };
  const std::vector<Case> cases = {
      {"migration mode", true, dataset("alpha").string(), ui_t(MIGRATION_WRITE_LOCKED_KEY)},
      {"missing file", false, dataset("gone").string(),
       ui_t("main.fileNotFound", vmap({{"path", dataset("gone").string()}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guard.set_locked(c.locked);
    auto d = shown();
    d->inventory_file_edit()->setText(QString::fromStdString(c.path));
    QString text;
    ModalScript script({read_box(&text)});
    d->custom_fields_button()->click();
    EXPECT_EQ(text, c.expected);
    // The list names each modal window that came up, so an editor opened before or after the
    // message would show here as a second entry.
    EXPECT_EQ(script.seen(), (std::vector<std::string>{"QMessageBox"})) << "no editor opened";
  }
}

}  // namespace
}  // namespace tundrel
