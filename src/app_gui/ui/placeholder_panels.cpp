#include "app_gui/ui/placeholder_panels.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tundrel {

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

OverviewPanel::OverviewPanel(QWidget* parent)
    : PlaceholderPanel("overviewPanel", tr_key("overview.title"), tr_key("overview.placeholder"), parent) {}

void OverviewPanel::refresh() {
  ++refresh_count_;
  emit refreshed();
}

OperationsPanel::OperationsPanel(QWidget* parent)
    : PlaceholderPanel("operationsPanel", tr_key("operations.title"), tr_key("operations.placeholder"), parent) {}

void OperationsPanel::reset_for_dataset_switch() { emit dataset_switch_reset(); }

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
