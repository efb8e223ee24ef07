// The window's flows through its real dialogs: a new dataset with two fields,
// one that is cancelled, rename and delete, the settings with one restart
// question, the restart itself, and what closing saves.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QMessageBox>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "app_gui/gui_config.h"
#include "app_gui/i18n.h"
#include "app_gui/ui/dialogs/custom_fields_dialog.h"
#include "app_gui/ui/dialogs/new_dataset_dialog.h"
#include "app_gui/ui/dialogs/settings_dialog.h"
#include "app_gui/ui/main_window.h"
#include "app_gui/ui/ui_text.h"
#include "lib/io/yaml_io.h"
#include "lib/paths/app_storage.h"
#include "support/test_support.h"
#include "ui/dialogs/modal_script.h"

namespace tundrel {
// GoogleTest finds this overload by argument-dependent lookup, so it stands in tundrel and outside
// the unnamed namespace. A failed comparison of two Values then prints their contents.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }

namespace {

using test::ModalScript;
using test::ScopedEnv;
using test::TempDir;

// Runs a real MainWindow on temporary folders, with the configuration and install directory
// redirected there, so each test starts from a fresh data root. Modal dialogs are answered by a
// ModalScript, whose steps run in the order in which the dialogs are expected.
class MainWindowFlowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char name[] = "main_window_flows_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
  void SetUp() override {
    set_install_dir_for_testing(install.path());
    data_root = root.path() / "data";
    // Saved before the window is built, so that the window starts with this data root and not with
    // a default one.
    save_gui_config(vmap({{"data_root", data_root.string()}, {"language", "en"}}));
    window = std::make_unique<MainWindow>();
    set_language("en");
  }
  void TearDown() override {
    // The window goes first, while the install directory and the environment still point at the
    // temporary folders.
    window.reset();
    set_install_dir_for_testing({});
  }
  fs::path inventories() const { return data_root / "inventories"; }
  std::size_t dataset_count() const {
    std::size_t n = 0;
    // Counts the folders directly under inventories, leaving out names that start with
    // "__preflight__". The iterator throws if inventories does not exist, so this is for use once
    // the window has been built.
    for (const auto& entry : fs::directory_iterator(inventories()))
      if (entry.is_directory() && entry.path().filename().string().rfind("__preflight__", 0) != 0) ++n;
    return n;
  }
  static ModalScript::Step add_fields(std::vector<std::pair<QString, QString>> fields) {
    // The list is captured by value because the step runs after add_fields() has returned. An
    // empty list adds no row and just presses OK. A widget of another type is left alone.
    return [fields](QWidget* w) {
      auto* dialog = qobject_cast<CustomFieldsDialog*>(w);
      if (!dialog) return;
      for (const auto& [key, label] : fields) {
        CustomFieldRow* row = dialog->add_row();
        row->key_edit()->setText(key);
        row->label_edit()->setText(label);
      }
      dialog->ok_button()->click();
    };
  }
  static ModalScript::Step accept_dialog() {
    return [](QWidget* w) {
      // Accepts the dialog as it stands, without changing any of its inputs.
      if (auto* d = qobject_cast<QDialog*>(w)) d->accept();
    };
  }

  // Members are built in this order and destroyed in reverse, so root has to come before the
  // environment overrides that take its path.
  TempDir root;
  TempDir install;
  ScopedEnv config_env{"TUNDREL_CONFIG_ROOT", root.path().c_str()};
  ScopedEnv data_env{"TUNDREL_DATA_ROOT", nullptr};
  ScopedEnv settings_env{"XDG_CONFIG_HOME", root.path().c_str()};
  fs::path data_root;
  std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowFlowsTest, ANewDatasetWithTwoFieldsIsCreatedAndOpened) {
  const std::size_t before = dataset_count();
  // The three steps answer the first dialog, the name prompt and the fields dialog. The script has
  // to exist before the click, which does not return until the dialogs have been dealt with.
  ModalScript script({accept_dialog(), test::answer_input("Freezer B"),
                      add_fields({{"clone", "Clone"}, {"passage", "Passage"}})});
  window->toolbar_buttons()[0]->click();
  EXPECT_TRUE(script.finished()) << script.failure();
  EXPECT_EQ(dataset_count(), before + 1);
  const fs::path current = window->current_yaml_path();
  // The dataset's name is the name of its folder, with the space kept; the YAML file lies inside.
  EXPECT_EQ(current.parent_path().filename(), "Freezer B");
  const Value doc = parse_yaml(test::read_file(current));
  // One arm of the conditional is a temporary, so the result is a copy that the reference keeps
  // alive. A missing path gives an empty Value instead of a null dereference.
  const Value& fields = doc.at_path("meta.custom_fields") ? *doc.at_path("meta.custom_fields") : Value();
  std::vector<std::string> keys;
  for (const Value& f : fields.as_list()) {
    keys.push_back(f.get("key").text());
    EXPECT_FALSE(f.contains("_original_key")) << "the editor's own marks stay out of the file";
  }
  // The script typed clone and passage; note is present without having been added, and it comes
  // first.
  EXPECT_EQ(keys, (std::vector<std::string>{"note", "clone", "passage"})) << doc.debug_string();
  // The combo box keeps each path as item data, and findData() returns -1 when there is no match.
  EXPECT_NE(window->dataset_combo()->findData(qstr(current.string())), -1) << "the switcher lists it";
  EXPECT_TRUE(window->statusBar()->currentMessage().startsWith("Created ")) << window->statusBar()->currentMessage().toStdString();
}

TEST_F(MainWindowFlowsTest, CancellingAtTheFieldsLeavesNoFolderBehind) {
  const std::size_t before = dataset_count();
  const fs::path current = window->current_yaml_path();
  // The name has already been given when the fields dialog is rejected, so this is the latest
  // point at which the user can back out. Neither a folder nor a switch of dataset may result.
  ModalScript script({accept_dialog(), test::answer_input("Abandoned"), test::reject_dialog()});
  EXPECT_FALSE(window->on_create_new_dataset(true));
  EXPECT_TRUE(script.finished()) << script.failure();
  EXPECT_EQ(dataset_count(), before);
  EXPECT_FALSE(fs::exists(inventories() / "Abandoned"));
  EXPECT_EQ(window->current_yaml_path(), current);
}

TEST_F(MainWindowFlowsTest, RenameAndDeleteSwitchAndSaySo) {
  // With no fields to add, the third step accepts the fields dialog unchanged.
  ModalScript script({accept_dialog(), test::answer_input("second"), add_fields({})});
  ASSERT_TRUE(window->on_create_new_dataset(true));
  const fs::path second = window->current_yaml_path();
  const fs::path renamed = window->on_rename_dataset(second, "renamed");
  EXPECT_EQ(window->current_yaml_path(), renamed);
  EXPECT_EQ(renamed.parent_path().filename(), "renamed");
  // Renaming moves the folder, so the old path must be gone and not left beside the new one.
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(window->statusBar()->currentMessage().startsWith("Renamed; now using "));
  EXPECT_NE(window->dataset_combo()->findData(qstr(renamed.string())), -1);

  // Deleting the open dataset makes the window open another one, and the returned path names it.
  const fs::path after = window->on_delete_dataset(renamed);
  EXPECT_FALSE(fs::exists(renamed));
  EXPECT_EQ(window->current_yaml_path(), after);
  EXPECT_NE(after, renamed);
  EXPECT_TRUE(window->statusBar()->currentMessage().startsWith("Deleted "));

  // This comes last because the test does not leave migration mode again. A refused rename throws,
  // and the file must still be where it was.
  window->request_migration_mode(true, "test");
  EXPECT_THROW(window->on_rename_dataset(after, "locked"), std::runtime_error);
  EXPECT_TRUE(fs::exists(after)) << "migration mode changes nothing";
}

TEST_F(MainWindowFlowsTest, LanguageAndThemeTogetherAskOnceAndLaterKeepsBoth) {
  int questions = 0;
  QString question;
  // The first step changes both settings and confirms; the second answers the restart question
  // that follows. If the changes led to two questions, the count below would not match the one
  // expected.
  ModalScript script({[](QWidget* w) {
                        auto* dialog = qobject_cast<SettingsDialog*>(w);
                        if (!dialog) return;
                        // Looked up by the stored code, so the choice does not depend on how the
                        // language is labelled.
                        dialog->language_combo()->setCurrentIndex(dialog->language_combo()->findData("zh-CN"));
                        // The configured theme is "light"; choosing another one is a change.
                        dialog->theme_combo()->setCurrentIndex(dialog->theme_combo()->findData("dark"));
                        dialog->ok_button()->click();
                      },
                      [&](QWidget* w) {
                        auto* box = qobject_cast<QMessageBox*>(w);
                        if (!box) return;
                        ++questions;
                        question = box->text();
                        for (QAbstractButton* b : box->buttons())
                          if (b->text() == ui_t("main.restartLater")) b->click();
                      }});
  // Replaces the real launcher, so an unwanted restart is recorded as a failure and starts no
  // process.
  window->set_restart_launcher([](const QString&, const QStringList&, const std::map<std::string, std::string>&) {
    ADD_FAILURE() << "no restart was asked for";
    return true;
  });
  window->toolbar_buttons()[3]->click();
  EXPECT_TRUE(script.finished()) << script.failure();
  EXPECT_EQ(questions, 1) << "one question for both changes";
  EXPECT_TRUE(question.contains(ui_t("main.languageChangedRestart")));
  EXPECT_TRUE(question.contains(ui_t("main.themeChangedRestart"))) << question.toStdString();
  const Value saved = load_gui_config();
  // Choosing "later" puts off the restart and not the saving: both settings are already on disk.
  EXPECT_EQ(saved.get("language"), Value("zh-CN"));
  EXPECT_EQ(saved.get("theme"), Value("dark"));
  EXPECT_EQ(saved.get("yaml_path"), Value(window->current_yaml_path().string()));
}

TEST_F(MainWindowFlowsTest, RestartingNowStartsTheProgramAgainWithItsScaleAndFreesTheLock) {
  bool released = false;
  // The lock has to be free by the time ask_restart() returns, which is before the delayed launch,
  // so that the new process can take it.
  window->set_instance_lock_release([&] { released = true; });
  QString program;
  std::map<std::string, std::string> environment;
  window->set_restart_launcher(
      [&](const QString& p, const QStringList&, const std::map<std::string, std::string>& env) {
        program = p;
        environment = env;
        return true;
      });
  // Applied directly, without the settings dialog. No script is in place yet at this point; the
  // question is asked by ask_restart() below. The scale of 1.25 is what the environment check
  // relies on.
  window->apply_settings_submission(vmap({{"language", "en"}, {"theme", "dark"}, {"ui_scale", 1.25}}));
  ModalScript script({[](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box) return;
    for (QAbstractButton* b : box->buttons())
      if (b->text() == ui_t("main.restartNow")) b->click();
  }});
  EXPECT_TRUE(window->ask_restart({"main.scaleChangedRestart"}));
  EXPECT_TRUE(released);
  QTest::qWait(130);  // the launch comes 100 ms later; quitting at 150 ms ends no test loop here
  EXPECT_EQ(program, QCoreApplication::applicationFilePath());
  EXPECT_FALSE(environment.empty()) << "the scale variables travel to the new process";
  EXPECT_EQ(load_gui_config().get("ui_scale"), Value(1.25));
}

TEST_F(MainWindowFlowsTest, ClosingSavesTheDatasetAndTheLocalApiDefaults) {
  ASSERT_TRUE(window->handle_close_event());
  const Value saved = load_gui_config();
  EXPECT_EQ(saved.get("yaml_path"), Value(window->current_yaml_path().string()));
  // SetUp saved no open_api section, so the port and the disabled state found here were filled in
  // by the window.
  EXPECT_EQ(saved.at_path("open_api.port") ? *saved.at_path("open_api.port") : Value(), Value(37666));
  EXPECT_EQ(saved.at_path("open_api.enabled") ? *saved.at_path("open_api.enabled") : Value(), Value(false));
}

TEST_F(MainWindowFlowsTest, TheSkillTemplateInTheSettingsCarriesThisComputersPortAndToken) {
  // Changed in the window's own configuration and not on disk. The API stays disabled, which shows
  // that the template is filled in whether or not the server runs.
  window->gui_config().set("open_api", vmap({{"enabled", false}, {"port", 40123}, {"token", "abc123token"}}));
  QString shown;
  // The text is copied while the dialog is open, and rejecting it then lets on_open_settings()
  // return.
  ModalScript script({[&](QWidget* w) {
    auto* dialog = qobject_cast<SettingsDialog*>(w);
    if (!dialog) return;
    shown = dialog->skill_template_view()->toPlainText();
    dialog->reject();
  }});
  window->on_open_settings();
  EXPECT_TRUE(script.finished()) << script.failure();
  EXPECT_TRUE(shown.contains("abc123token")) << shown.left(400).toStdString();
  EXPECT_TRUE(shown.contains("127.0.0.1:40123"));
  EXPECT_TRUE(shown.contains("/api/v1/health")) << "the route reference is filled in";
}

TEST_F(MainWindowFlowsTest, AnImportedDatasetIsOpenedAndSaidSo) {
  const fs::path imported = inventories() / "imported" / "inventory.yaml";
  // Puts a dataset file in place first, because the handler opens an existing file; the missing
  // path further down makes it throw.
  window->dataset_lifecycle().write_inventory_yaml(imported);
  const fs::path opened = window->handle_ai_imported_dataset(imported);
  EXPECT_EQ(window->current_yaml_path(), opened);
  EXPECT_EQ(opened.parent_path().filename(), "imported");
  EXPECT_TRUE(window->statusBar()->currentMessage().startsWith("Opened the imported dataset"));
  EXPECT_NE(window->dataset_combo()->findData(qstr(opened.string())), -1);
  EXPECT_THROW(window->handle_ai_imported_dataset(inventories() / "missing" / "inventory.yaml"), std::exception);
  EXPECT_EQ(window->current_yaml_path(), opened) << "a failed switch keeps the open dataset";
}

}  // namespace
}  // namespace tundrel
