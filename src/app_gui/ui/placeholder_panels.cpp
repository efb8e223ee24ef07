#include "app_gui/ui/placeholder_panels.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app_gui/application/gui_write_guard.h"
#include "app_gui/error_localizer.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "lib/plan/plan_staging.h"
#include "lib/plan/plan_store.h"

namespace tundrel {

namespace fs = std::filesystem;

PlaceholderPanel::PlaceholderPanel(const char* object_name, const char* title_key, const char* text_key,
                                   QWidget* parent)
    : QFrame(parent) {
  setObjectName(object_name);
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  auto* title = new QLabel(ui_t(title_key), this);
  title->setObjectName("panelTitle");
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  auto* text = new QLabel(ui_t(text_key), this);
  text->setProperty("role", "mutedInline");
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  layout->addWidget(text, 1);
}

OperationsPanel::OperationsPanel(QWidget* parent)
    : PlaceholderPanel("operationsPanel", tr_key("operations.title"), tr_key("operations.placeholder"), parent) {}

void OperationsPanel::set_staging_context(const GuiToolBridge* bridge, PlanStore* store, PathGetter path,
                                          const GuiWriteGuard* guard) {
  bridge_ = bridge;
  plan_store_ = store;
  path_ = std::move(path);
  guard_ = guard;
}

void OperationsPanel::reset_for_dataset_switch() { emit dataset_switch_reset(); }

void OperationsPanel::update_records_cache(std::shared_ptr<const OverviewPanelLoadedData> data) {
  records_cache_size_ = data ? data->view.records_by_id.size() : 0;
  record("update_records_cache", Value(static_cast<std::int64_t>(records_cache_size_)));
}

std::size_t OperationsPanel::add_plan_items(const Value& items) {
  record("add_plan_items", items);
  if (guard_ && !guard_->allow("add_plan_items")) return 0;
  if (!plan_store_ || !bridge_ || !items.is_list() || items.size() == 0) return 0;
  const fs::path path = path_ ? path_() : fs::path();
  const StageResult result = stage_plan_items(*plan_store_, items, path, *bridge_);
  const Value& gate = result.gate;
  if (!result.staged()) {
    std::string error;
    for (const Value& e : gate.get("errors").is_list() ? gate.get("errors").as_list() : List{}) {
      error = localize_error(e.get("error_code").is_string() ? std::string(e.get("error_code").as_string()) : "",
                             e.get("message").is_string() ? e.get("message").as_string() : std::string_view());
      if (!error.empty()) break;
    }
    emit status_message(ui_t("operations.stageBlocked", vmap({{"error", error}})), 4000, "error");
    return 0;
  }
  const std::size_t added = result.added;
  emit status_message(ui_t("operations.stagedItems", vmap({{"count", static_cast<std::int64_t>(added)}})), 2000,
                      "success");
  return added;
}

void OperationsPanel::emit_external_operation_event(const Value& notice) {
  emit operation_event(notice);
  const Value& text = notice.get("text");
  if (text.is_string() && !text.as_string().empty()) {
    auto timeout = to_int(notice.get("timeout_ms"));
    emit status_message(qstr(text.as_string()), timeout ? static_cast<int>(*timeout) : 2000,
                        qstr(notice.get("level").is_string() ? notice.get("level").as_string() : "info"));
  }
}

AIPanel::AIPanel(QWidget* parent)
    : PlaceholderPanel("aiPanel", tr_key("ai.title"), tr_key("ai.placeholder"), parent) {}

}  // namespace tundrel
