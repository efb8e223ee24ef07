// The plan section's printed sheets and the CSV export of the inventory.
#include "app_gui/ui/operations/plan_section_detail.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

#include "app_gui/error_localizer.h"
#include "app_gui/operation_sheet.h"
#include "app_gui/ui/html_browser.h"
#include "app_gui/ui/ui_text.h"
#include "lib/base/helpers.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/platform/local_time.h"
#include "lib/plan/plan_store.h"

namespace tundrel {

namespace {

// Names under four characters are turned away first, as size() - 4 would wrap around and substr
// would throw. Only the last four characters count: "a.csv " ends in "csv ", so it does not match
// and gets another suffix.
bool ends_with_csv(const std::string& name) {
  if (name.size() < 4) return false;
  return lower_trimmed(name.substr(name.size() - 4)) == ".csv";
}

}  // namespace

// --- Printing -------------------------------------------------------------------------------

Value OperationsPlanSection::Impl::grid_state_for(const Value& items) const {
  // The grid is an extra on the sheet: if reading or marking it throws, the result is null and
  // printing goes on without it.
  try {
    Value grid = host.overview_grid_state();
    // An empty map is treated like no grid at all, so callers have just one "none" value to
    // handle.
    if (!grid.is_map() || grid.size() == 0) return Value();
    return apply_operation_markers_to_grid(std::move(grid), items);
  } catch (const std::exception&) {
    return Value();
  }
}

void OperationsPlanSection::Impl::open_sheet(const Value& items, const Value& grid_state, const Value& rows,
                                             const char* opened_key) {
  const std::string html = render_operation_sheet_with_grid(items, grid_state, rows, host.layout());
  // The two ways report success differently: the handler returns a bool, while
  // open_html_in_browser returns a string that is empty on failure, hence the negation.
  const bool opened = open_html ? open_html(html) : !open_html_in_browser(qstr(html)).isEmpty();
  if (opened)
    host.show_status(ui_t(opened_key), 2000, "info");
  else
    host.show_status(ui_t("operations.printOpenFailed"), 3000, "error");
}

void OperationsPlanSection::print_plan() {
  Impl& p = *impl_;
  Value items = p.store.list_items();
  if (items.size() == 0) {
    p.host.show_status(ui_t("operations.noCurrentPlanToPrint"), 3000, "error");
    return;
  }
  // Built once and used for every row, so all rows of one sheet are described against the same
  // context.
  const PlanRowContext context = p.row_context();
  Value rows = Value::make_list();
  for (const Value& item : items.as_list()) rows.push_back(build_plan_row_model(item, context));
  p.open_sheet(items, p.grid_state_for(items), rows, tr_key("operations.planPrintOpened"));
}

void OperationsPlanSection::print_last_executed() {
  Impl& p = *impl_;
  Value items;
  Value grid;
  Value rows;
  // The snapshot is preferred because its grid and rows were fixed when the run ended; without it
  // the grid is taken from the overview as it is now.
  if (p.print_snapshot.is_map()) {
    items = p.print_snapshot.get("items");
    grid = p.print_snapshot.get("grid_state");
    rows = p.print_snapshot.get("table_rows");
  } else {
    items = p.last_executed;
    grid = p.grid_state_for(items);
  }
  // Also catches null, which is what a missing snapshot entry gives.
  if (!items.is_list() || items.size() == 0) {
    p.host.show_status(ui_t("operations.noLastExecutedToPrint"), 3000, "error");
    return;
  }
  // Rows belong to items by position, so the counts must agree: three items with two rows are
  // rebuilt entirely. The branch without a snapshot leaves rows null and therefore ends up here
  // too.
  if (!rows.is_list() || rows.size() != items.size()) rows = build_executed_row_models(items, p.row_context());
  p.open_sheet(items, grid, rows, tr_key("operations.lastExecutedPrintOpened"));
}

// --- CSV export -------------------------------------------------------------------------------

void OperationsPlanSection::on_export_inventory_csv(QWidget* parent,
                                                    const std::optional<std::filesystem::path>& path_override) {
  Impl& p = *impl_;
  // An override that is present but empty counts as none, and the current dataset is exported.
  std::filesystem::path path = path_override && !path_override->empty() ? *path_override : p.dataset_path();
  std::string base = "inventory";
  // The file name says nothing when it is the standard one, so the folder names the export:
  // "liver/inventory.yaml" suggests "liver_full_" plus the date, whereas "liver/stock.yaml" or a
  // bare "inventory.yaml" keeps "inventory".
  if (path.filename() == "inventory.yaml" && !path.parent_path().filename().empty())
    base = path.parent_path().filename().string();
  // An export may not land inside the datasets folder, so the suggestion is
  // the user's documents folder rather than the dataset's own directory.
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // Qt returns an empty string when it can't determine the location.
  if (folder.isEmpty()) folder = QDir::homePath();
  const std::filesystem::path suggested =
      std::filesystem::path(stdstr(folder)) / (base + "_full_" + platform::local_date(platform::now()).to_string() + ".csv");
  const QString title = ui_t("operations.exportDialogTitle");
  const QString filter = ui_t("operations.exportCsvFilter");
  QWidget* owner = parent ? parent : this;
  std::optional<std::filesystem::path> chosen;
  if (p.save_file) {
    chosen = p.save_file(owner, title, suggested, filter);
  } else {
    const QString name = QFileDialog::getSaveFileName(owner, title, qstr(suggested.string()), filter);
    if (!name.isEmpty()) chosen = std::filesystem::path(stdstr(name));
  }
  // Cancelling leaves nothing chosen and ends the export without a notice.
  if (!chosen || chosen->empty()) return;
  std::string output = chosen->string();
  // Added rather than substituted: "stock" becomes "stock.csv" and "stock.txt" becomes
  // "stock.txt.csv".
  if (!ends_with_csv(output)) output += ".csv";

  const GuiToolBridge& bridge = p.bridge;
  auto response = std::make_shared<Value>();
  // The work may run on another thread, so it captures copies and the bridge but not the section.
  // The shared pointer keeps the response alive for the completion step. An exception becomes a
  // failure response, which gives export_finished a single form to read.
  auto work = [&bridge, path, output, response] {
    try {
      *response = bridge.call("export_inventory_csv", path, Value(), vmap({{"output_path", output}}));
    } catch (const std::exception& e) {
      *response = vmap({{"ok", false}, {"error_code", "export_failed"}, {"message", e.what()}});
    }
  };
  if (!p.runs_in_background(path)) {
    work();
    p.export_finished(*response, output);
    return;
  }
  // Only the completion lambda touches impl_. Unlike a background undo, the export leaves
  // `running` alone, so that flag does not hold back Execute meanwhile.
  p.background.run("inventory-export", std::move(work),
                   [this, response, output] { impl_->export_finished(*response, output); });
}

void OperationsPlanSection::Impl::export_finished(const Value& response, const std::string& output) {
  PanelNotice notice;
  if (is_true(response.get("ok"))) {
    const Value& result = response.get("result");
    // The path the tool reports wins over the one asked for, which serves only when the report has
    // none.
    std::string written = trimmed_str(result.get("path"));
    if (written.empty()) written = output;
    // The count goes into the text and the data only if it is an integer; otherwise the wording
    // without a number is used.
    const Value& count = result.get("count");
    notice.code = "inventory.export.success";
    notice.text = count.is_int() ? ui_t("operations.exportedToWithCount", vmap({{"count", count}, {"path", written}}))
                                 : ui_t("operations.exportedTo", vmap({{"path", written}}));
    notice.level = "success";
    notice.timeout_ms = 3000;
    notice.data = vmap({{"path", written}});
    if (count.is_int()) notice.data.set("count", count);
  } else {
    std::string error = localize_error_payload(response);
    // The notice text embeds the error, so it needs some wording even when the payload yields
    // none.
    if (error.empty()) error = t("operations.unknownError");
    notice.code = "inventory.export.failed";
    notice.text = ui_t("operations.exportFailed", vmap({{"error", error}}));
    notice.level = "error";
    notice.timeout_ms = 5000;
    notice.data = vmap({{"error_code", response.get("error_code")}, {"message", response.get("message")}, {"path", output}});
  }
  publish(std::move(notice));
}

}  // namespace tundrel
