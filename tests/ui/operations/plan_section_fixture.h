// The plan section over a real dataset on disk, the window's real bridge,
// plan store, executor and plan run use case, with a small host in place of
// the operations panel that records what the section tells it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_gui/application/app_session.h"
#include "app_gui/application/plan_run_use_case.h"
#include "app_gui/i18n.h"
#include "app_gui/operation_sheet.h"
#include "app_gui/ui/operations/plan_section.h"
#include "app_gui/ui/ui_text.h"
#include "lib/document/field_definitions.h"
#include "lib/io/yaml_io.h"
#include "lib/paths/app_storage.h"
#include "lib/plan/plan_items.h"
#include "lib/plan/plan_staging.h"
#include "lib/plan/plan_store.h"
#include "support/test_support.h"

namespace tundrel {
// gtest finds PrintTo by argument-dependent lookup, so this overload must sit in the namespace of
// Value; a failed EXPECT_EQ then prints the value's debug string.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }
}  // namespace tundrel
// QString is a global type, which is why this overload stands outside tundrel.
inline void PrintTo(const QString& s, std::ostream* os) { *os << s.toStdString(); }
namespace tundrel {

namespace plan_test {

namespace fs = std::filesystem;

// Records 1..count in box 1 (positions 1..count), alternating cell types.
inline std::string dataset_yaml(int count) {
  // A box has 9 x 9 = 81 positions and every record goes into box 1, so a count above 81 would run
  // off the layout.
  std::string out = R"(meta:
  version: '1.0'
  box_layout:
    rows: 9
    cols: 9
    box_count: 3
    box_numbers: [1, 2, 3]
  display_key: short
  color_key: cell_type
  custom_fields:
  - key: cell_type
    label: Cell type
    type: str
    options: [HeLa, CHO]
  - key: short
    label: Short
    type: str
inventory:
)";
  // Odd ids get HeLa and even ids CHO, so id 3 becomes a HeLa record with short S3 at position 3.
  // With a count of 0 the inventory key has no value, which YAML reads as null and not as an empty
  // list.
  for (int id = 1; id <= count; ++id)
    out += "- {id: " + std::to_string(id) + ", box: 1, position: " + std::to_string(id) +
           ", stored_at: '2024-01-02', cell_type: " + (id % 2 ? "HeLa" : "CHO") + ", short: S" + std::to_string(id) +
           "}\n";
  return out;
}

// Answers the section from plain public fields, so a test can change a field and the section gets
// the new value at its next call. What the section reports back is appended in order, except the
// feedback text, where only the last one is kept.
class TestHost : public PlanSectionHost {
 public:
  fs::path path;
  std::map<std::int64_t, Value> records;
  Value fields = Value::make_list();
  Value meta_value = Value::make_map();
  Value layout_value = Value::make_map();
  Value grid = Value();
  bool migration = false;

  std::vector<PanelNotice> notices;
  struct Status {
    QString text;
    int timeout;
    QString level;
  };
  std::vector<Status> statuses;
  QString feedback;
  std::vector<bool> completed;
  int view_refreshed = 0;
  std::vector<Value> selections;  // the single selected add item, or null
  std::vector<std::string> refused;

  // Reads the dataset as the forms would have it.
  void load() {
    const Value doc = load_yaml_file(path);
    meta_value = doc.get("meta");
    layout_value = meta_value.get("box_layout");
    fields = get_effective_fields(meta_value);
    // Cleared first, so a second load does not keep records that have left the file.
    records.clear();
    for (const Value& r : doc.get("inventory").as_list()) records[r.get("id").as_int()] = r;
    // A snapshot of the file: later edits to records do not reach it, and a test that makes them
    // has to build the grid again.
    grid = build_grid_state_for_print(doc);
  }

  fs::path dataset_path() const override { return path; }
  const std::map<std::int64_t, Value>& records_cache() const override { return records; }
  const Value& effective_fields() const override { return fields; }
  const Value& meta() const override { return meta_value; }
  const Value& layout() const override { return layout_value; }
  bool migration_mode() const override { return migration; }
  // Under migration the refusal leaves two traces, the action's name in refused and a warning
  // status. The section's own migration flag is separate and is set through set_migration_mode.
  bool allow_write(std::string_view action) override {
    if (!migration) return true;
    refused.emplace_back(action);
    show_status(ui_t("operations.migrationWriteLocked"), 3000, "warning");
    return false;
  }
  void publish_notice(const PanelNotice& notice) override { notices.push_back(notice); }
  void show_status(const QString& text, int timeout_ms, const QString& level) override {
    statuses.push_back({text, timeout_ms, level});
  }
  void set_plan_feedback(const QString& text) override { feedback = text; }
  void emit_operation_completed(bool ok) override { completed.push_back(ok); }
  void plan_view_refreshed() override { ++view_refreshed; }
  // The item is copied because the pointer is only given for the call; a null pointer is stored as
  // a null Value.
  void plan_selection_changed(const Value* item) override { selections.push_back(item ? *item : Value()); }
  Value overview_grid_state() const override { return grid; }
  bool staging_in_progress() const override { return staging; }
  bool staging = false;

  // Searches from the newest notice back. The pointer leads into the notices vector, so a notice
  // published later may invalidate it; read it before the next action.
  const PanelNotice* last_notice(std::string_view code) const {
    for (auto it = notices.rbegin(); it != notices.rend(); ++it)
      if (it->code == code) return &*it;
    return nullptr;
  }
};

class PlanSectionFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      // QApplication takes argc by reference and keeps using argv, so both are static and outlive
      // this function. The application is never deleted and serves every later suite in the
      // process.
      static int argc = 1;
      static char name[] = "plan_section_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }

  void SetUp() override {
    ASSERT_TRUE(set_language("en"));
    set_install_dir_for_testing(install.path());
    data_root = root.path() / "data";
    // The folder name matters: the export test expects a suggested file name that starts with
    // "cells_full_".
    host.path = data_root / "inventories" / "cells" / "inventory.yaml";
    test::write_file(host.path, dataset_yaml(record_count()));
    session = std::make_unique<AppSession>(vmap({{"data_root", data_root.string()}, {"language", "en"}}));
    session->open_configured_data_root();
    // Must come after the dataset is written, and before the section is made, so the section
    // starts with filled caches.
    host.load();
    make_section(session->plan_run_use_case());
  }

  void TearDown() override {
    // The section was built on the session's bridge and store, so it has to go before the session.
    section.reset();
    session.reset();
    set_install_dir_for_testing({});
  }

  // SetUp reads this while writing the dataset, so a derived fixture changes the size by
  // overriding it.
  virtual int record_count() const { return 12; }

  void make_section(const PlanRunUseCase& plan_run) {
    // Destroys the old section before the new one is built, so two sections never share the host.
    section.reset();
    section = std::make_unique<OperationsPlanSection>(host, session->gui_bridge(), session->plan_store(), plan_run);
    // Lets tests look at the table right after a change; the burst test turns coalescing on again.
    section->set_refresh_coalescing(false);
    section->set_confirm_handler([this](QWidget*, const PlanConfirmRequest& request) {
      confirmations.push_back(request);
      // An empty queue means yes. With answers {false, true} the first request is refused, the
      // second accepted, and so are all that follow.
      if (answers.empty()) return true;
      const bool answer = answers.front();
      answers.pop_front();
      return answer;
    });
    section->set_open_html_handler([this](const std::string& html) {
      pages.push_back(html);
      return true;
    });
    section->resize(420, 600);
  }

  PlanStore& store() { return session->plan_store(); }
  const GuiToolBridge& bridge() { return session->gui_bridge(); }

  // Through the real gate, as the forms stage; the gate's report becomes the section's.
  void stage(const Value& items) {
    StageResult r = stage_plan_items(store(), items, host.path, bridge());
    // A fatal assertion leaves only this helper: the calling test is marked failed but runs on.
    ASSERT_TRUE(r.staged()) << r.gate.debug_string();
    section->set_preflight_report(r.gate.get("preflight_report"));
    section->refresh_plan_view();
  }
  // Straight into the store, as the agent does before its check.
  void put(const Value& items) {
    // The preflight report is left as it was, so it does not cover the items added here.
    store().add(items);
    section->refresh_plan_view();
  }

  Value inventory_on_disk() const { return load_yaml_file(host.path).get("inventory"); }
  static Value takeout(std::int64_t id, std::int64_t position, std::int64_t box = 1) {
    return build_record_plan_item("takeout", id, position, box, "2024-06-01");
  }

  // Members are built in this order and destroyed in reverse: root must exist before config_env
  // takes its path, and host and session must outlive section.
  test::TempDir root;
  test::TempDir install;
  test::ScopedEnv config_env{"TUNDREL_CONFIG_ROOT", root.path().c_str()};
  test::ScopedEnv data_env{"TUNDREL_DATA_ROOT", nullptr};
  fs::path data_root;
  TestHost host;
  std::unique_ptr<AppSession> session;
  std::unique_ptr<OperationsPlanSection> section;
  std::vector<PlanConfirmRequest> confirmations;
  std::deque<bool> answers;
  std::vector<std::string> pages;
};

}  // namespace plan_test
}  // namespace tundrel
