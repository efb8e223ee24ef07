/*
 * Drives a real MainWindow against temporary config and data folders and checks what can be
 * observed from outside: widgets, the saved config, published events and the staged plan. Datasets
 * and config are put on disk before the window is built, because the constructor chooses and opens
 * the startup dataset. The tests then act by emitting widget signals, calling window, panel or
 * session methods, or answering a modal dialog from a timer that was started beforehand. Direct
 * signals and bus events are checked at once, while results that come through the event loop need
 * processEvents or a QTest wait first.
 */
#include "app_gui/ui/main_window.h"

#include <gtest/gtest.h>
#include <QSignalSpy>
#include "app_gui/ui/operations/plan_section.h"
#include <QPushButton>
#include <QTableWidget>
#include "lib/dispatch/tool_dispatcher.h"
#include "app_gui/ui/dialogs/audit_log_dialog.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QToolButton>
#include <QTest>

#include <chrono>
#include <functional>

#include "app_gui/application/dataset_use_cases.h"
#include "app_gui/gui_config.h"
#include "app_gui/i18n.h"
#include "app_gui/ui/icons.h"
#include "app_gui/ui/overview/cell_button.h"
#include "app_gui/ui/operations/context_field.h"
#include "app_gui/ui/operations/operations_panel.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "app_gui/ui/placeholder_panels.h"
#include "lib/paths/app_storage.h"
#include "lib/plan/plan_items.h"
#include "lib/io/yaml_io.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Answers the next modal dialog once it shows: the modal loop of the code under
// test runs meanwhile, so the answer comes from a timer that looks again every
// 20 ms for up to 20 seconds. A dialog of another kind is rejected, so that a
// failing test ends instead of leaving the dialog open for good.
template <typename Dialog>
class ModalAnswer {
 public:
  // Create this object before the call that opens the dialog, and keep it in scope until that call
  // returns: the call blocks in its own event loop, so nothing after it could start the timer in
  // time.
  explicit ModalAnswer(std::function<void(Dialog*)> answer) : answer_(std::move(answer)) {
    // The lambda captures this, so the object must stay where it was built. The connection ends
    // with timer_, which is a member, so no look can run after destruction.
    QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
    timer_.start(20);
  }
  ~ModalAnswer() { timer_.stop(); }
  // Empty when the dialog showed and was answered.
  std::string failure() const { return answered_ ? failure_ : "no dialog showed"; }

 private:
  // Runs on each tick until a modal widget is found or the looks run out. In the second case
  // answered_ stays false, and failure() reports that no dialog showed.
  void look() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) {
      // At 20 ms a look, the 1001st empty look stops the timer, roughly 20 seconds after the
      // start.
      if (++looks_ > 1000) timer_.stop();
      return;
    }
    // Stopped before the answer runs, because an answer that enters an event loop of its own would
    // otherwise let the next tick answer the same dialog twice.
    timer_.stop();
    answered_ = true;
    if (auto* dialog = qobject_cast<Dialog*>(modal)) {
      answer_(dialog);
      return;
    }
    // The class name is read before the widget is dismissed. The text makes failure() non-empty,
    // so a test that compares it with an empty string reports which dialog came instead.
    failure_ = std::string("another dialog showed: ") + modal->metaObject()->className();
    if (auto* other = qobject_cast<QDialog*>(modal))
      other->reject();
    else
      modal->close();
  }

  std::function<void(Dialog*)> answer_;
  QTimer timer_;
  int looks_ = 0;
  // True once a modal widget was seen, even one of the wrong kind; failure_ tells these two cases
  // apart.
  bool answered_ = false;
  std::string failure_;
};

// A config root and a data root of their own; the window is built as at a
// start after the data-root bootstrap, in English so texts can be compared.
class MainWindowTest : public ::testing::Test {
 protected:
  // Qt allows one application object per process, so an existing one is reused. QApplication keeps
  // references to argc and argv for its whole life, hence the statics, and it is left alive for
  // later tests.
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char name[] = "main_window_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
  // The environment overrides are members and so are already in force when the config is saved
  // here. The window reads the config as it is built, so a test that needs other settings calls
  // write_config again before creating its window.
  void SetUp() override {
    set_install_dir_for_testing(install.path());
    data_root = root.path() / "data";
    write_config(vmap({{"data_root", data_root.string()}, {"language", "en"}}));
  }
  // The install folder override is not a fixture member, so without this reset it would go on
  // naming this test's folder after the fixture is gone.
  void TearDown() override { set_install_dir_for_testing({}); }
  void write_config(const Value& config) { save_gui_config(config); }
  // A dataset whose file is `age_hours` old, so the listing order is known.
  fs::path dataset(const std::string& name, int age_hours) {
    fs::path p = data_root / "inventories" / name / "inventory.yaml";
    FileStore store(data_root);
    DatasetLifecycleUseCase(store).write_inventory_yaml(p);
    // Set after the file is written, since writing would bring the time back to now. With ages of
    // 3 for alpha and 1 for beta, beta is the newer and is listed first.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
    return p;
  }
  // Reads the rows in display order. The item data holds the full path of the YAML file, while the
  // visible text is just the dataset's folder name.
  std::vector<std::string> combo_paths(const MainWindow& w) const {
    std::vector<std::string> out;
    for (int i = 0; i < w.dataset_combo()->count(); ++i)
      out.push_back(w.dataset_combo()->itemData(i).toString().toStdString());
    return out;
  }
  std::string combo_current(const MainWindow& w) const {
    return w.dataset_combo()->currentData().toString().toStdString();
  }
  // findData gives -1 for a path that is not listed, so the dataset must have been on disk when
  // the switcher was last filled.
  int row_of(const MainWindow& w, const fs::path& p) const {
    return w.dataset_combo()->findData(QString::fromStdString(p.string()));
  }

  // Declared before the overrides, which take its path in their initialisers: members are built in
  // this order and destroyed in reverse, so the overrides end before the folder object does.
  TempDir root;
  TempDir install;
  ScopedEnv config_env{"TUNDREL_CONFIG_ROOT", root.path().c_str()};
  ScopedEnv data_env{"TUNDREL_DATA_ROOT", nullptr};
  // On Linux, QSettings keeps its user files under this folder, so settings saved through it
  // during a test land in the temporary root and not in the user's own.
  ScopedEnv settings_env{"XDG_CONFIG_HOME", root.path().c_str()};
  fs::path data_root;
};

TEST_F(MainWindowTest, FrameHasTheNamedPiecesAndSizes) {
  dataset("cells", 1);
  MainWindow w;
  EXPECT_EQ(w.windowTitle().toStdString(), t("app.title"));

  auto* top = w.findChild<QWidget*>("mainTopBar");
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top->testAttribute(Qt::WA_StyledBackground));
  QLabel* label = nullptr;
  // The label is found by its role property, not by object name; if several matched, the last one
  // would be used.
  for (auto* l : top->findChildren<QLabel*>())
    if (l->property("role").toString() == "mutedInline") label = l;
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text().toStdString(), "Dataset:");
  EXPECT_GE(w.dataset_combo()->minimumWidth(), 180);

  const std::vector<std::string> texts = {"New dataset", "Audit log", "Help", "Settings"};
  const char* icons[] = {Icons::FILE_PLUS, Icons::FILE_TEXT, Icons::HELP_CIRCLE, Icons::SETTINGS};
  ASSERT_EQ(w.toolbar_buttons().size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    QToolButton* b = w.toolbar_buttons()[i];
    EXPECT_FALSE(b->icon().isNull()) << texts[i];
    // Two QIcon objects share a cache key when they share the same data, so this holds if the
    // button got its icon from the same cached entry that get_icon returns here, at size 16.
    EXPECT_EQ(b->icon().cacheKey(), get_icon(icons[i], 16).cacheKey()) << texts[i];
    EXPECT_EQ(b->objectName(), "mainToolbarIconBtn");
    EXPECT_EQ(b->size(), QSize(28, 28));
    EXPECT_EQ(b->iconSize(), QSize(16, 16));
    EXPECT_EQ(b->toolTip().toStdString(), texts[i]);
    EXPECT_EQ(b->accessibleName().toStdString(), texts[i]);
    // Every button has its dialog or flow.
    EXPECT_TRUE(b->isEnabled()) << texts[i];
  }
  EXPECT_EQ(w.migration_badge()->objectName(), "mainMigrationModeBadge");
  // isHidden is used because the window has not been shown yet: isVisible would be false for every
  // child at this point, whether or not it had been hidden on purpose.
  EXPECT_TRUE(w.migration_badge()->isHidden());

  QSplitter* s = w.splitter();
  EXPECT_EQ(s->objectName(), "mainSplitter");
  EXPECT_FALSE(s->childrenCollapsible());
  EXPECT_EQ(s->handleWidth(), 6);
  ASSERT_EQ(s->count(), 3);
  EXPECT_EQ(s->widget(0)->objectName(), "OverviewPanel");
  EXPECT_EQ(s->widget(1)->objectName(), "operationsPanel");
  EXPECT_EQ(s->widget(2)->objectName(), "aiPanel");
  // Assistive technology meets the panes in the order they are seen.
  std::vector<QString> heard;
  QAccessibleInterface* splitter = QAccessible::queryAccessibleInterface(s);
  for (int i = 0; i < splitter->childCount(); ++i)
    if (QObject* o = splitter->child(i)->object(); o && !o->objectName().startsWith("qt_"))
      heard.push_back(o->objectName());
  EXPECT_EQ(heard, (std::vector<QString>{"OverviewPanel", "operationsPanel", "aiPanel"}));
  // The window opens wide enough for every pane at its narrowest.
  int narrowest = 2 * s->handleWidth();
  // Three panes have two handles between them, so the sum starts at 2 * 6 = 12 pixels before the
  // minimum widths are added.
  for (int i = 0; i < 3; ++i) narrowest += s->widget(i)->minimumWidth();
  EXPECT_GE(w.width(), narrowest);
  EXPECT_GT(w.height(), 0);
  // The side panes have a width range; each pane opens inside its own.
  for (int i : {1, 2}) EXPECT_LT(s->widget(i)->minimumWidth(), s->widget(i)->maximumWidth()) << i;
  // The splitter hands out its final sizes when it is shown and laid out, so they are read after
  // the pending events have run.
  w.show();
  QApplication::processEvents();
  const QList<int> opened = s->sizes();
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(opened[i], s->widget(i)->minimumWidth()) << i;
    EXPECT_LE(opened[i], s->widget(i)->maximumWidth()) << i;
  }
  // Only the overview grows with the window.
  w.resize(w.width() + 300, w.height());
  QApplication::processEvents();
  const QList<int> wider = s->sizes();
  // The first pane takes all of the 300 added pixels. The comparison is with the sizes measured
  // before the resize, so it does not depend on the actual opening width.
  EXPECT_EQ(wider[0], opened[0] + 300);
  EXPECT_EQ(wider[1], opened[1]);
  EXPECT_EQ(wider[2], opened[2]);

  EXPECT_FALSE(w.statusBar()->isSizeGripEnabled());
  EXPECT_EQ(w.stats_bar()->objectName(), "mainStatsBar");
  EXPECT_EQ(w.stats_bar()->textFormat(), Qt::PlainText) << "hover texts come from record values";
  EXPECT_EQ(w.migration_status_indicator()->objectName(), "mainMigrationStatusIndicator");
  EXPECT_EQ(w.migration_status_indicator()->text().toStdString(), t("main.migrationModeStatus"));
  EXPECT_TRUE(w.migration_status_indicator()->isHidden());
  EXPECT_FALSE(w.overview_panel()->summary_cards_visible());
  EXPECT_GE(w.overview_panel()->refresh_count(), 1);
}

TEST_F(MainWindowTest, StartupFillsTheSwitcherNewestFirstAndSavesTheChoice) {
  fs::path alpha = dataset("alpha", 3);
  fs::path beta = dataset("beta", 1);
  {
    // The inner scope destroys this window before the config is written again, so the second
    // window starts from exactly the file below.
    MainWindow w;
    EXPECT_EQ(w.current_yaml_path(), beta);
    EXPECT_EQ(combo_paths(w), (std::vector<std::string>{beta.string(), alpha.string()}));
    EXPECT_EQ(w.dataset_combo()->itemText(0).toStdString(), "beta");
    EXPECT_EQ(combo_current(w), beta.string());
    EXPECT_EQ(w.dataset_combo()->toolTip().toStdString(), beta.string());
    EXPECT_TRUE(w.dataset_combo()->isEnabled());
    // The choice made at startup is written back to the config file, although the config named no
    // dataset.
    EXPECT_EQ(load_yaml_file(default_config_file()).get("yaml_path").as_string(), beta.string());
    EXPECT_EQ(w.session().store().session_data_root(), data_root);
  }
  // Now the config names the older dataset. The saved path wins over the newest one, but the list
  // keeps its order, so alpha is current at row 1.
  write_config(vmap({{"data_root", data_root.string()}, {"yaml_path", alpha.string()}, {"language", "en"}}));
  MainWindow w;
  EXPECT_EQ(w.current_yaml_path(), alpha);
  EXPECT_EQ(combo_current(w), alpha.string());
  EXPECT_EQ(w.dataset_combo()->currentIndex(), 1);
}

TEST_F(MainWindowTest, AFreshDataRootGetsTheDefaultDataset) {
  MainWindow w;
  // No dataset was prepared, so the window has to create this file itself, below the configured
  // data root.
  fs::path created = data_root / "inventories" / "inventory" / "inventory.yaml";
  EXPECT_EQ(w.current_yaml_path(), created);
  EXPECT_TRUE(fs::is_regular_file(created));
  EXPECT_EQ(combo_paths(w), std::vector<std::string>{created.string()});
  EXPECT_EQ(w.dataset_combo()->itemText(0).toStdString(), "inventory");
  EXPECT_TRUE(w.startup_error().isEmpty());
}

// The window's box-layout changes go through its bridge, which knows the plan:
// renumbering boxes is refused while items are staged, since they name the old numbers.
TEST_F(MainWindowTest, BoxChangesUseTheBridgeAndRespectTheStagedPlan) {
  MainWindow w;
  const BoxLayoutMutationUseCase& boxes = w.box_layout_use_case();
  // The prepared request is kept and checked twice, so the staged item added in between is the one
  // difference between the accepted and the refused preflight.
  Value remove = boxes.prepare_request(vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "renumber"}}));
  ASSERT_TRUE(remove.get("ok").as_bool()) << remove.debug_string();
  EXPECT_TRUE(boxes.preflight(remove).get("ok").as_bool());

  w.plan_store().add(vlist({build_edit_plan_item(1, vmap({{"note", "x"}}), 1, 1)}));
  Value refused = boxes.preflight(remove);
  EXPECT_EQ(refused.get("error_code"), Value("plan_items_staged")) << refused.debug_string();
}

TEST_F(MainWindowTest, ChoosingADatasetSwitchesOnceAndReportsIt) {
  fs::path alpha = dataset("alpha", 3);
  fs::path beta = dataset("beta", 1);
  MainWindow w;
  int published = 0;
  // Subscribed after the window is built, so the count starts at zero whatever was published
  // during startup.
  w.event_bus().subscribe<DatasetSwitched>([&](const DatasetSwitched&) { ++published; });

  // activated is the signal for a choice made by the user. Setting the index from code would not
  // emit it, so the test emits it directly with the row of the wanted path.
  emit w.dataset_combo()->activated(row_of(w, alpha));
  EXPECT_EQ(w.current_yaml_path(), alpha);
  EXPECT_EQ(published, 1);
  EXPECT_EQ(combo_current(w), alpha.string());
  EXPECT_EQ(w.dataset_combo()->toolTip().toStdString(), alpha.string());
  EXPECT_EQ(load_yaml_file(default_config_file()).get("yaml_path").as_string(), alpha.string());
  EXPECT_EQ(w.gui_config().get("yaml_path").as_string(), alpha.string());

  ASSERT_FALSE(w.ai_panel()->operation_events().empty());
  const Value& notice = w.ai_panel()->operation_events().back();
  // The operations panel stamps every notice it relays with the local time.
  EXPECT_EQ(notice.as_map().keys(),
            (std::vector<std::string>{"type", "code", "level", "text", "source", "timeout_ms", "data", "timestamp"}));
  // The clock value cannot be predicted, so just the length is compared: 19 characters, which
  // means whole seconds and no zone suffix.
  EXPECT_EQ(notice.get("timestamp").as_string().size(), std::string("2026-01-02T03:04:05").size());
  EXPECT_EQ(notice.get("type").as_string(), "system_notice");
  EXPECT_EQ(notice.get("code").as_string(), "dataset.switch");
  EXPECT_EQ(notice.get("level").as_string(), "info");
  EXPECT_EQ(notice.get("source").as_string(), "main_window");
  EXPECT_EQ(notice.get("timeout_ms").as_int(), 3000);
  EXPECT_EQ(notice.get("text").as_string(), "Switched to dataset " + alpha.string());
  EXPECT_EQ(notice.get("data"),
            vmap({{"reason", "manual_switch"}, {"from_path", beta.string()}, {"to_path", alpha.string()}}));
  EXPECT_EQ(w.statusBar()->currentMessage().toStdString(), notice.get("text").as_string());

  // The active dataset again: nothing is published, the list is read again.
  fs::path gamma = dataset("gamma", 5);
  // gamma was created after the list was last filled. Choosing the current dataset again still
  // picks it up, in last place because it is 5 hours old against 1 and 3.
  emit w.dataset_combo()->activated(row_of(w, alpha));
  EXPECT_EQ(published, 1);
  EXPECT_EQ(combo_paths(w), (std::vector<std::string>{beta.string(), alpha.string(), gamma.string()}));
  EXPECT_EQ(combo_current(w), alpha.string());
}

TEST_F(MainWindowTest, DatasetSwitchedResetsTheFormsThenTheSwitcherThenTheOverviewThenNotifies) {
  fs::path alpha = dataset("alpha", 3);
  fs::path beta = dataset("beta", 1);
  MainWindow w;
  std::vector<std::string> order;
  // These handlers run directly inside the emitting call, so each entry records what the switcher
  // showed at that moment: still beta at the form reset, already alpha at the overview refresh.
  QObject::connect(w.operations_panel(), &OperationsPanel::dataset_switch_reset, [&] {
    order.push_back("reset combo=" + combo_current(w));
  });
  QObject::connect(w.overview_panel(), &OverviewPanel::refreshed, [&] {
    order.push_back("refresh combo=" + combo_current(w));
  });
  QObject::connect(w.operations_panel(), &OperationsPanel::operation_event, [&](const Value& e) {
    order.push_back("notice " + std::string(e.get("code").as_string()));
  });
  // Switches through the controller and not the combo box, so the switcher has to follow the
  // event, and the given reason must arrive in the notice data.
  w.session_controller().switch_to(alpha, "api_switch");
  EXPECT_EQ(order, (std::vector<std::string>{"reset combo=" + beta.string(), "refresh combo=" + alpha.string(),
                                             "notice dataset.switch"}));
  EXPECT_EQ(w.ai_panel()->operation_events().back().at_path("data.reason")->as_string(), "api_switch");
}

TEST_F(MainWindowTest, AFailedSwitchKeepsTheCurrentDatasetAndSaysWhy) {
  fs::path alpha = dataset("alpha", 3);
  fs::path beta = dataset("beta", 1);
  MainWindow w;
  int published = 0;
  w.event_bus().subscribe<DatasetSwitched>([&](const DatasetSwitched&) { ++published; });
  // The row is looked up while alpha still exists. The folder then vanishes without the window
  // knowing, so the switcher offers a path that can no longer be opened.
  const int row = row_of(w, alpha);
  fs::remove_all(alpha.parent_path());
  emit w.dataset_combo()->activated(row);
  EXPECT_EQ(w.current_yaml_path(), beta);
  EXPECT_EQ(published, 0);
  EXPECT_NE(w.statusBar()->currentMessage().toStdString().find(alpha.string()), std::string::npos)
      << w.statusBar()->currentMessage().toStdString();
  // The failed switch also reads the list again, so the missing dataset disappears and the
  // selection returns to beta.
  EXPECT_EQ(combo_paths(w), std::vector<std::string>{beta.string()});
  EXPECT_EQ(combo_current(w), beta.string());
  EXPECT_EQ(load_yaml_file(default_config_file()).get("yaml_path").as_string(), beta.string());
}

// A data root that cannot hold datasets must not stop the window from opening.
TEST_F(MainWindowTest, AStartupDatasetThatCannotBeOpenedStillOpensTheWindow) {
  // An ordinary file stands where the data root should be, so no folders can be created below it.
  write_file(root / "not-a-directory", "x");
  write_config(vmap({{"data_root", (root / "not-a-directory").string()}, {"language", "en"}}));
  const std::string config_before = read_file(default_config_file());
  // Held by pointer so that the construction can sit inside the no-throw check and the window can
  // still be used after it.
  std::unique_ptr<MainWindow> w;
  ASSERT_NO_THROW(w = std::make_unique<MainWindow>());
  EXPECT_FALSE(w->startup_error().isEmpty());
  EXPECT_TRUE(w->current_yaml_path().empty());
  EXPECT_NE(w->statusBar()->currentMessage().indexOf(w->startup_error()), -1);
  EXPECT_FALSE(w->dataset_combo()->isEnabled());
  EXPECT_EQ(w->dataset_combo()->count(), 0);
  // Compared as raw text, so even a rewrite of the file with the same meaning would be noticed.
  EXPECT_EQ(read_file(default_config_file()), config_before) << "the configured root is not replaced";
}

TEST_F(MainWindowTest, AnotherDataRootAfterAFailedStartPublishesTheSwitch) {
  write_file(root / "not-a-directory", "x");
  write_config(vmap({{"data_root", (root / "not-a-directory").string()}, {"language", "en"}}));
  MainWindow w;
  ASSERT_TRUE(w.current_yaml_path().empty());
  std::vector<std::string> switched;
  w.event_bus().subscribe<DatasetSwitched>(
      [&](const DatasetSwitched& e) { switched.push_back(e.reason + ":" + e.new_path); });
  fs::path fresh = root.path() / "fresh-root";
  fs::create_directories(fresh);
  // Must exist before choose_another_data_root, which does not return until its file dialog has
  // closed.
  ModalAnswer<QFileDialog> answer([&](QFileDialog* dialog) {
    dialog->setDirectory(QString::fromStdString(fresh.string()));
    // accept is protected in QFileDialog, so it is invoked by name. Queuing it lets this answer
    // return and the directory change settle before the dialog closes.
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
  });
  w.choose_another_data_root();
  EXPECT_EQ(answer.failure(), "");
  fs::path expected = fresh / "inventories" / "inventory" / "inventory.yaml";
  EXPECT_EQ(w.current_yaml_path(), expected);
  // The chosen folder was empty, so the default dataset is created in it, and exactly one event
  // carries the new path although no dataset was open before.
  EXPECT_EQ(switched, std::vector<std::string>{"data_root_change:" + expected.string()});
}

TEST_F(MainWindowTest, StatsBarShowsTheFourPartsAndTheHoverText) {
  dataset("cells", 1);
  MainWindow w;
  struct Case {
    Value stats;
    std::string expected;
  };
  // Missing keys count as zero and are not worked out from the others: the second case has one
  // occupied but still shows 0 records. The rate is already a percentage and is shown with one
  // decimal, so 33.333 becomes 33.3%.
  const Case cases[] = {
      {vmap({{"total", 10}, {"occupied", 4}, {"empty", 6}, {"rate", 40}}),
       "Records: 10  |  Occupied: 4  |  Empty: 6  |  Occupancy: 40.0%"},
      {vmap({{"occupied", 1}, {"rate", 33.333}}), "Records: 0  |  Occupied: 1  |  Empty: 0  |  Occupancy: 33.3%"},
      {Value::make_map(), "Records: 0  |  Occupied: 0  |  Empty: 0  |  Occupancy: 0.0%"},
  };
  for (const Case& c : cases) {
    w.update_stats_bar(c.stats);
    EXPECT_EQ(w.stats_bar()->text().toStdString(), c.expected);
  }
  w.update_stats_bar(vlist({1, 2}));
  EXPECT_EQ(w.stats_bar()->text().toStdString(), cases[2].expected) << "anything but a mapping is ignored";
  w.update_hover_stats("Box 1, position 5");
  EXPECT_EQ(w.stats_bar()->text().toStdString(), "Box 1, position 5");
  // Hover text takes the place of the counts; an empty text ends the hover and brings the last
  // counts back.
  w.update_hover_stats("");
  EXPECT_EQ(w.stats_bar()->text().toStdString(), cases[2].expected);
}

TEST_F(MainWindowTest, MigrationModeShowsTheBadgeAndTellsTheOperationsPanel) {
  dataset("cells", 1);
  MainWindow w;
  int published = 0;
  w.event_bus().subscribe<MigrationModeChanged>([&](const MigrationModeChanged& e) {
    ++published;
    // Checked inside the handler, so it covers switching on as well as switching off.
    EXPECT_EQ(e.reason, "ai_panel");
  });
  emit w.ai_panel()->migration_mode_changed(true);
  EXPECT_EQ(published, 1);
  EXPECT_TRUE(w.migration_mode());
  EXPECT_FALSE(w.migration_badge()->isHidden());
  EXPECT_FALSE(w.migration_status_indicator()->isHidden());
  EXPECT_TRUE(w.operations_panel()->migration_mode_enabled());
  emit w.ai_panel()->migration_mode_changed(false);
  EXPECT_FALSE(w.migration_mode());
  EXPECT_TRUE(w.migration_badge()->isHidden());
  EXPECT_TRUE(w.migration_status_indicator()->isHidden());
  EXPECT_FALSE(w.operations_panel()->migration_mode_enabled());
}

TEST_F(MainWindowTest, ASuccessfulOperationRefreshesTheOverview) {
  dataset("cells", 1);
  MainWindow w;
  std::vector<std::string> reported;
  w.event_bus().subscribe<OperationExecuted>([&](const OperationExecuted& e) {
    reported.push_back(e.operation + "/" + e.reason + "/" + (e.success ? "ok" : "failed"));
  });
  const int before = w.overview_panel()->refresh_count();
  // A failed run is still published as an event but leaves the grid alone. The three signals here
  // therefore give three reports but two refreshes.
  emit w.operations_panel()->operation_completed(false);
  EXPECT_EQ(w.overview_panel()->refresh_count(), before);
  emit w.operations_panel()->operation_completed(true);
  EXPECT_EQ(w.overview_panel()->refresh_count(), before + 1);
  emit w.ai_panel()->operation_completed(true);
  EXPECT_EQ(w.overview_panel()->refresh_count(), before + 2);
  EXPECT_EQ(reported, (std::vector<std::string>{"plan_execute/operations_panel/failed", "plan_execute/operations_panel/ok",
                                                "ai_operation/ai_panel/ok"}));
}

// The core's notices of a write made through the window's bridge reach the
// status bar, in the window's language, once the event loop runs.
TEST_F(MainWindowTest, TheStoresNoticesOfAWriteShowInTheStatusBar) {
  // The layout has one box with two positions and one record, which leaves 2 - 1 = 1 empty
  // position, below the threshold of 5 named in the warning.
  fs::path small = data_root / "inventories" / "small" / "inventory.yaml";
  write_file(small, "meta:\n  box_layout: {rows: 1, cols: 2, box_count: 1, box_numbers: [1]}\n"
                    "inventory:\n- {id: 1, box: 1, position: 1, stored_at: 2024-01-02}\n");
  MainWindow w;
  // Setting a tag fills no position, yet the write still brings up the capacity warning, since it
  // concerns the state of the box and not the change made.
  Value r = w.bridge().call("set_box_tag", small, vlist({1, "Media", "execute"}));
  ASSERT_EQ(r.get("ok"), Value(true)) << r.debug_string();
  QApplication::processEvents();
  EXPECT_EQ(w.statusBar()->currentMessage().toStdString(),
            "Capacity warning: box 1 has only 1 empty positions left (threshold 5)");
}

TEST_F(MainWindowTest, NoticesAndNonBlockingDialogs) {
  dataset("cells", 1);
  MainWindow w;
  // Empty code, level and source fall back to defaults, empty details are left out, and data that
  // is not a mapping is dropped. The whole value is compared, so an extra key would fail.
  Value plain = w.emit_system_notice("", "Saved", "", "", 2000, "", vlist({1}));
  EXPECT_EQ(plain, vmap({{"type", "system_notice"},
                         {"code", "notice"},
                         {"level", "info"},
                         {"text", "Saved"},
                         {"source", "main_window"},
                         {"timeout_ms", 2000}}));
  Value full = w.emit_system_notice("x.y", "T", "error", "settings_dialog", 500, "more", vmap({{"k", 1}}));
  EXPECT_EQ(full.get("details").as_string(), "more");
  EXPECT_EQ(full.get("data"), vmap({{"k", 1}}));

  auto* dialog = new QDialog(&w);
  // QPointer becomes null when its object is deleted, which allows the check below without
  // touching a dead dialog.
  QPointer<QDialog> guard(dialog);
  w.show_nonblocking_dialog(dialog);
  EXPECT_EQ(w.open_dialog_count(), 1u);
  EXPECT_FALSE(dialog->isModal());
  EXPECT_TRUE(dialog->isVisible());
  dialog->reject();
  EXPECT_EQ(w.open_dialog_count(), 0u);
  // Deletion through deleteLater waits for control to return to an event loop, which does not
  // happen inside a test body, so the pending deletions are delivered explicitly.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(guard.isNull()) << "deleted once closed";

  w.showMinimized();
  EXPECT_TRUE(w.focus_main_window_for_external_api());
  EXPECT_FALSE(w.isMinimized());
  EXPECT_TRUE(w.isVisible());
}

// The window shows the session it is handed, as main builds it, and lets go
// of it when it closes: the session lives on without calling into the window.
TEST_F(MainWindowTest, TheWindowObservesTheSessionItIsHanded) {
  fs::path alpha = dataset("alpha", 3);
  fs::path beta = dataset("beta", 1);
  // Declared before the window so that it outlives it: the window works on this session by
  // reference. The data root and the startup dataset are opened before the window is handed the
  // session.
  AppSession session(load_gui_config(), ToolChannel::app_gui);
  session.open_configured_data_root();
  session.open_startup_dataset();
  const std::size_t own_handlers = session.event_bus().handler_count();  // the session's write guard
  auto w = std::make_unique<MainWindow>(session);
  EXPECT_EQ(&w->session(), &session);
  EXPECT_EQ(&w->bridge(), &session.gui_bridge());
  EXPECT_EQ(&w->plan_store(), &session.plan_store());
  EXPECT_EQ(w->current_yaml_path(), beta);
  EXPECT_EQ(combo_current(*w), beta.string());

  // A switch made on the session (as the local API makes it) reaches the window.
  session.session_controller().switch_to(alpha, "api_switch");
  EXPECT_EQ(combo_current(*w), alpha.string());
  EXPECT_EQ(w->ai_panel()->operation_events().back().at_path("data.reason")->as_string(), "api_switch");

  // Destroys the window while the session goes on. A subscription left behind would make the next
  // switch call into a destroyed object.
  w.reset();
  EXPECT_EQ(session.event_bus().handler_count(), own_handlers) << "the window unsubscribed";
  EXPECT_EQ(session.session_controller().switch_to(beta), beta);
  EXPECT_EQ(session.current_yaml_path(), beta);
}


// From the grid to the plan as a user goes: a click fills the takeout form, a
// tube dropped on an empty slot is staged as a move through the plan gate and
// marked in both cells; a drop on an occupied slot is refused by the gate, and
// in migration mode a drop stages nothing.
TEST_F(MainWindowTest, TheGridStagesThroughThePlanGateAndMarksBothCells) {
  fs::path p = dataset("cells", 1);
  // Replaces the empty dataset with known records before the window is built: positions 1 to 3 of
  // box 1 are taken and box 2 is free.
  write_file(p,
             "meta:\n  box_layout: {rows: 9, cols: 9, box_count: 2}\ninventory:\n"
             "- {id: 1, box: 1, position: 1, stored_at: '2024-01-02', note: a}\n"
             "- {id: 2, box: 1, position: 2, stored_at: '2024-01-02', note: b}\n"
             "- {id: 3, box: 1, position: 3, stored_at: '2024-01-02', note: c}\n");
  MainWindow w;
  OverviewPanel* ov = w.overview_panel();
  ov->refresh();
  ASSERT_NE(ov->data(), nullptr);
  // An unset property reads as an empty string, so a cell without a mark gives an empty text and
  // not an error.
  auto badge = [&](std::int64_t box, std::int64_t pos) {
    return ov->cell(overview::CellKey{box, pos})->property("operation_badge_text").toString().toStdString();
  };

  ov->on_cell_clicked(1, 1, Qt::NoModifier);
  const OperationsPanel::Forms& forms = w.operations_panel()->forms();
  EXPECT_EQ(w.operations_panel()->mode(), "takeout");
  EXPECT_EQ(forms.takeout_record_id->value(), 1);
  EXPECT_EQ(forms.takeout_box->value(), 1);
  EXPECT_EQ(forms.takeout_position->text(), "1");
  EXPECT_EQ(w.operations_panel()->context_field("takeout", "note")->text(), "a");

  // The arguments are the source box and position, the target box and position, and the record id:
  // record 1 goes from box 1, position 1 to box 2, position 10.
  ov->on_cell_drop(1, 1, 2, 10, 1);
  ASSERT_EQ(w.plan_store().count(), 1u);
  EXPECT_EQ(w.plan_store().list_items().at(0).get("source"), Value("overview_drag"));
  // The marks may appear after the drop call has returned, so the first check retries while events
  // run. The second cell can then be compared directly.
  QTRY_COMPARE(badge(1, 1), std::string("M1F"));
  EXPECT_EQ(badge(2, 10), "M1T");

  ov->on_cell_drop(1, 2, 1, 3, 2);
  // The count stays at one because the first move is still staged; the refused drop neither adds
  // to it nor removes it.
  EXPECT_EQ(w.plan_store().count(), 1u) << "position 3 holds record 3";
  EXPECT_EQ(badge(1, 2), "");

  w.request_migration_mode(true, "test");
  // Position 20 of box 2 is free, so an occupied target cannot be the reason for this refusal; the
  // migration lock is.
  ov->on_cell_drop(1, 2, 2, 20, 2);
  EXPECT_EQ(w.plan_store().count(), 1u);
  EXPECT_EQ(w.statusBar()->currentMessage(), ui_t("operations.migrationWriteLocked"));
}

TEST_F(MainWindowTest, TheAuditLogButtonStagesARollbackFromABackupEvent) {
  fs::path p = dataset("cells", 1);
  MainWindow w;
  {
    ToolDispatcher tools(w.session().store(), ToolChannel::agent);
    // A real write made outside the window, so that the audit log holds a backup event to roll
    // back to.
    const Value added = tools.call_tool(
        "add_entry", p, vmap({{"box", 1}, {"positions", vlist({1})}, {"stored_at", "2024-01-02"}}));
    ASSERT_EQ(added.get("ok"), Value(true)) << added.debug_string();
  }
  QToolButton* audit = nullptr;
  for (QToolButton* b : w.findChildren<QToolButton*>())
    if (b->accessibleName() == ui_t("main.auditLog")) audit = b;
  ASSERT_NE(audit, nullptr);
  ASSERT_TRUE(audit->isEnabled());
  bool staged_in_dialog = false;
  // Scheduled before the click, because the click does not return while the dialog is open. The
  // timer fires inside the dialog's own event loop and plays the user there.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<AuditLogDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    dialog->load_events();
    // Column 1 shows the translated action label, so the wanted row is found by comparing it with
    // the label for a backup. The first match is selected, as the rollback button needs a chosen
    // event.
    for (int row = 0; row < dialog->table()->rowCount(); ++row)
      if (dialog->table()->item(row, 1)->text() == qstr(audit_action_label(Value("backup")))) {
        dialog->table()->selectRow(row);
        break;
      }
    QTest::mouseClick(dialog->rollback_button(), Qt::LeftButton);
    // Noted before the dialog is closed, which proves that staging happened while it was still
    // open.
    staged_in_dialog = w.plan_store().count() == 1;
    // Ends the modal loop; without it the click below would never return.
    dialog->reject();
  });
  audit->click();
  EXPECT_TRUE(staged_in_dialog) << "the dialog stays open while the rollback is staged";
  ASSERT_EQ(w.plan_store().count(), 1u);
  EXPECT_EQ(w.plan_store().list_items().at(0).get("action"), Value("rollback"));
}

TEST_F(MainWindowTest, ARunOnTheWorkerReportsItsWriteOnceAndRefreshesTheGrid) {
  fs::path p = dataset("cells", 1);
  write_file(p,
             "meta:\n  box_layout: {rows: 9, cols: 9, box_count: 1}\ninventory:\n"
             "- {id: 1, box: 1, position: 1, stored_at: '2024-01-02', note: a}\n");
  MainWindow w;
  w.overview_panel()->refresh();
  OperationsPanel* ops = w.operations_panel();
  ASSERT_EQ(ops->add_plan_items(vlist({build_record_plan_item("takeout", 1, 1, 1, "2024-03-04")})), 1u);
  // Created before the run starts so that no report can be missed.
  QSignalSpy completed(ops, &OperationsPanel::operation_completed);
  // Answers the confirmation with yes in place of a dialog, which would wait for a user and block
  // the test.
  ops->plan_section()->set_confirm_handler([](QWidget*, const PlanConfirmRequest&) { return true; });
  ops->execute_plan();
  // Waits up to 500 * 10 ms = 5 seconds for both conditions, the task finished and its report
  // received, so the order in which they come does not matter. qWait keeps the event loop running
  // meanwhile.
  for (int i = 0; i < 500 && (ops->has_running_task() || completed.isEmpty()); ++i) QTest::qWait(10);
  ASSERT_FALSE(ops->has_running_task());
  // Leaves time for a second, unwanted report to arrive before the count is checked.
  QTest::qWait(50);
  ASSERT_EQ(completed.count(), 1) << "one write, one report";
  EXPECT_TRUE(completed.at(0).at(0).toBool());
  // A successful run empties the plan, and the grid is already reloaded without a call to refresh
  // from the test.
  EXPECT_EQ(w.plan_store().count(), 0u);
  EXPECT_EQ(w.overview_panel()->data()->records_by_id.size(), 0u) << "the taken-out tube left the grid";
}

}  // namespace
}  // namespace tundrel
