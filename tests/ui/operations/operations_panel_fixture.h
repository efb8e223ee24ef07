// The operations panel on a real dataset on disk, with the window's real
// bridge, write guard and plan store, beside a real overview wired to it as
// the main window wires them.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QPointer>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>

#include <memory>
#include <string>
#include <vector>

#include "app_gui/application/app_session.h"
#include "app_gui/i18n.h"
#include "app_gui/ui/operations/operations_panel.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "lib/io/yaml_io.h"
#include "lib/paths/app_storage.h"
#include "support/test_support.h"

namespace tundrel {
// Lets a failed comparison print the value's content instead of its bytes. It has to stay in the
// namespace of Value, where GoogleTest finds it by argument-dependent lookup.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }

namespace test {

// Three 9 x 9 boxes; a cell line with options, two whole-number fields (one
// with a default), a decimal and a date field.
inline const char* const kOperationsDataset = R"(meta:
  box_layout: {rows: 9, cols: 9, box_count: 3}
  custom_fields:
  - {key: cell_line, label: Cell line, type: str, options: [HeLa, HEK293, CHO]}
  - {key: passage, label: Passage, type: int}
  - {key: seeded, label: Seeded wells, type: int, default: 2}
  - {key: conc, label: Concentration, type: float}
  - {key: harvested, label: Harvested, type: date}
inventory:
- id: 1
  box: 1
  position: 1
  stored_at: '2024-01-02'
  cell_line: HeLa
  passage: 3
  note: first
  storage_events:
  - {date: '2024-02-01', action: move, positions: [9], from_position: 9, to_position: 1}
- {id: 2, box: 1, position: 2, stored_at: '2024-01-03', cell_line: CHO, note: second}
- {id: 3, box: 2, position: 8, stored_at: '2024-01-04', cell_line: HEK293}
)";

// Runs the event loop until `done` holds or `ms` have passed; whether it held.
// (QTest's QTRY_ macros report to QTest, which a gtest run never hears from.)
template <typename Done>
bool wait_until(Done done, int ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before the clock, so one that already holds returns true without
  // running any events.
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    // Runs events on the calling thread, which is how results queued by worker threads get
    // delivered while a test waits. The 20 limits one round in milliseconds, so the deadline is
    // looked at regularly.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // A short pause keeps the loop from using a whole core while a worker is busy.
    QThread::msleep(2);
  }
  return true;
}

// Everything the panel said, in order: "status <level> <text>" and "event <code>".
struct PanelLog {
  // Mixes the panel's status lines, its notices and the overview's messages in the order they
  // came. A status line also carries its duration, as in "status info 2000 ...". Completions are
  // kept in their own list only.
  std::vector<std::string> lines;
  std::vector<Value> events;
  std::vector<QString> statuses;
  std::vector<bool> completed;
  void clear() {
    lines.clear();
    events.clear();
    statuses.clear();
    completed.clear();
  }
};

class OperationsPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      // QApplication keeps references to argc and argv for its whole life, so these must be static
      // and not locals of this call.
      static int argc = 1;
      static char name[] = "operations_panel_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
    set_language("en");
  }
  // The order matters: the install directory and the dataset are in place before the session opens
  // the data root, and build() comes last because it loads the file.
  void SetUp() override {
    set_install_dir_for_testing(install.path());
    data_root = root.path() / "data";
    path = data_root / "inventories" / "cells" / "inventory.yaml";
    write_file(path, dataset_text());
    session = std::make_unique<AppSession>(vmap({{"data_root", data_root.string()}, {"language", "en"}}));
    session->open_configured_data_root();
    build();
  }
  void TearDown() override {
    // The panel was given raw pointers to the overview and to the session's stores, and the
    // overview to the session's write guard. So the users go first and the session last.
    panel.reset();
    overview.reset();
    session.reset();
    set_install_dir_for_testing({});
  }
  // A derived fixture can override this to start from another dataset. SetUp() calls it after
  // construction, so the override is in effect.
  virtual std::string dataset_text() const { return kOperationsDataset; }

  // The two panes wired as the window wires them, then the first load.
  void build() {
    // Makes build() repeatable on the same session. The old panel goes before the overview it
    // points to.
    panel.reset();
    overview.reset();
    overview = std::make_unique<OverviewPanel>(
        session->gui_bridge(), [this] { return path; }, &session->write_guard());
    panel = std::make_unique<OperationsPanel>(
        session->gui_bridge(), [this] { return path; }, &session->plan_store(), overview.get(),
        session->plan_run_use_case(), &session->write_guard());
    OverviewPanel* ov = overview.get();
    OperationsPanel* ops = panel.get();
    QObject::connect(ov, &OverviewPanel::request_prefill_background, ops, &OperationsPanel::set_prefill_background);
    QObject::connect(ov, &OverviewPanel::request_add_prefill, ops, &OperationsPanel::set_add_prefill);
    QObject::connect(ov, &OverviewPanel::request_add_prefill_background, ops,
                     &OperationsPanel::set_add_prefill_background);
    // With ops as the context object the connection ends when the panel is destroyed, so the
    // captured pointer is not used after that.
    QObject::connect(ov, &OverviewPanel::data_loaded, ops,
                     [ops](std::shared_ptr<const OverviewPanelLoadedData> d) { ops->update_records_cache(std::move(d)); });
    QObject::connect(ov, &OverviewPanel::plan_items_requested, ops, [ops](const Value& items) { ops->add_plan_items(items); });
    QObject::connect(ov, &OverviewPanel::status_message, ops,
                     [this](const QString& text, int) { log.lines.push_back("overview " + text.toStdString()); });
    QObject::connect(ops, &OperationsPanel::status_message, ops, [this](const QString& text, int ms, const QString& level) {
      log.statuses.push_back(text);
      log.lines.push_back("status " + level.toStdString() + " " + std::to_string(ms) + " " + text.toStdString());
    });
    QObject::connect(ops, &OperationsPanel::operation_event, ops, [this](const Value& e) {
      log.events.push_back(e);
      log.lines.push_back("event " + std::string(e.get("code").as_string()));
    });
    QObject::connect(ops, &OperationsPanel::operation_completed, ops, [this](bool ok) { log.completed.push_back(ok); });
    // The overview and the panel share the session's one plan, so what the panel stages is what
    // the overview draws.
    overview->bind_plan_store(&session->plan_store());
    std::function<void()> listener = panel->plan_store_listener();
    QPointer<OverviewPanel> guarded = overview.get();
    // The store belongs to the session and can outlive the overview, hence the QPointer check. The
    // queued call makes the overview redraw in its own thread on a later turn of the event loop,
    // while the listener is called directly.
    session->plan_store().set_change_callback([guarded, listener] {
      if (guarded) QMetaObject::invokeMethod(guarded, "refresh_plan_store_view", Qt::QueuedConnection);
      listener();
    });
    overview->resize(1000, 800);
    panel->resize(460, 900);
    overview->refresh();
    // Expects the load to be finished when refresh() returns. A failed ASSERT leaves build()
    // alone, not the test that follows.
    ASSERT_TRUE(overview->data());
    // Drops what the first load reported, so tests start with an empty log.
    log.clear();
  }

  const OperationsPanel::Forms& forms() const { return panel->forms(); }
  PlanStore& store() { return session->plan_store(); }
  Value staged() { return store().list_items(); }
  std::string last_status() const { return log.statuses.empty() ? "" : log.statuses.back().toStdString(); }
  // An empty log gives a null value, so a test can go on asking for fields and fail on the
  // comparison. Otherwise the reference points into the log and is void after the next event or
  // clear().
  const Value& last_event() const {
    static const Value none;
    return log.events.empty() ? none : log.events.back();
  }
  Value load_file() const { return load_yaml_file(path); }

  // Declared first and so destroyed last, after everything that works on files in these
  // directories.
  TempDir root, install;
  fs::path data_root, path;
  std::unique_ptr<AppSession> session;
  std::unique_ptr<OverviewPanel> overview;
  std::unique_ptr<OperationsPanel> panel;
  PanelLog log;
};

}  // namespace test
}  // namespace tundrel
