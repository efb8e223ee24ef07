// Stand-ins for the panes not built yet: they hold the place, the object
// names and the calls the window makes on them.
#pragma once

#include <QFrame>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_gui/ui/ui_text.h"
#include "lib/base/value.h"

namespace tundrel {

class PlaceholderPanel : public QFrame {
  Q_OBJECT
 public:
  PlaceholderPanel(const char* object_name, const char* title_key, const char* text_key, QWidget* parent = nullptr);

 signals:
  void status_message(const QString& message, int timeout_ms, const QString& level);
};

class AIPanel : public PlaceholderPanel {
  Q_OBJECT
 public:
  explicit AIPanel(QWidget* parent = nullptr);
  void on_operation_event(const Value& event) { events_.push_back(event); }
  const std::vector<Value>& operation_events() const { return events_; }

 signals:
  void operation_completed(bool success);
  void migration_mode_changed(bool enabled);

 private:
  std::vector<Value> events_;
};

}  // namespace tundrel
