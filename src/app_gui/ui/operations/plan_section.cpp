// Placeholder body of the plan section until it is built: an empty widget.
#include "app_gui/ui/operations/plan_section.h"

namespace tundrel {

struct OperationsPlanSection::Impl {
  Value report;
};

OperationsPlanSection::OperationsPlanSection(PlanSectionHost&, const GuiToolBridge&, PlanStore&, const PlanRunUseCase&,
                                             QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>()) {
  setObjectName("operationsPlanSection");
}
OperationsPlanSection::~OperationsPlanSection() = default;

void OperationsPlanSection::set_worker_execution(bool) {}
void OperationsPlanSection::set_refresh_coalescing(bool) {}
void OperationsPlanSection::set_confirm_handler(PlanConfirmFn) {}
void OperationsPlanSection::set_save_file_handler(PlanSaveFileFn) {}
void OperationsPlanSection::set_open_html_handler(PlanOpenHtmlFn) {}
void OperationsPlanSection::refresh_plan_view() {}
void OperationsPlanSection::set_preflight_report(const Value& report) { impl_->report = report; }
void OperationsPlanSection::clear_preflight_report() { impl_->report = Value(); }
void OperationsPlanSection::rerun_preflight(const std::string&) {}
void OperationsPlanSection::set_migration_mode(bool) {}
bool OperationsPlanSection::execution_running() const { return false; }
const Value& OperationsPlanSection::preflight_report() const { return impl_->report; }
void OperationsPlanSection::execute_plan() {}
void OperationsPlanSection::clear_plan() {}
void OperationsPlanSection::print_plan() {}
void OperationsPlanSection::print_last_executed() {}
void OperationsPlanSection::on_undo_last() {}
void OperationsPlanSection::remove_selected_plan_items() {}
std::size_t OperationsPlanSection::remove_plan_items_by_payload(const Value&) { return 0; }
void OperationsPlanSection::on_export_inventory_csv(QWidget*, const std::optional<std::filesystem::path>&) {}
void OperationsPlanSection::reset_for_dataset_switch() {}
QTableWidget* OperationsPlanSection::plan_table() const { return nullptr; }
QPushButton* OperationsPlanSection::execute_button() const { return nullptr; }
QPushButton* OperationsPlanSection::print_button() const { return nullptr; }
QPushButton* OperationsPlanSection::clear_button() const { return nullptr; }
QPushButton* OperationsPlanSection::undo_button() const { return nullptr; }
QWidget* OperationsPlanSection::result_card() const { return nullptr; }
QTextBrowser* OperationsPlanSection::result_summary() const { return nullptr; }
QPlainTextEdit* OperationsPlanSection::detail_pane() const { return nullptr; }
QLabel* OperationsPlanSection::empty_label() const { return nullptr; }
int OperationsPlanSection::undo_seconds_remaining() const { return 0; }
void OperationsPlanSection::refresh_plan_store_view() {}

}  // namespace tundrel
