// Stand-ins for the three panes until they are built: they hold the place, the
// object names and the calls the window makes on them.
#pragma once

#include <QFrame>
#include <QString>

#include <vector>

#include "app_gui/ui/ui_text.h"
#include "lib/base/value.h"

class QLineEdit;

namespace tundrel {

class PlaceholderPanel : public QFrame {
  Q_OBJECT
 public:
  PlaceholderPanel(const char* object_name, const char* title_key, const char* text_key, QWidget* parent = nullptr);

 signals:
  void status_message(const QString& message, int timeout_ms, const QString& level);
};

class OverviewPanel : public PlaceholderPanel {
  Q_OBJECT
 public:
  explicit OverviewPanel(QWidget* parent = nullptr);
  void refresh();
  void set_summary_cards_visible(bool visible) { summary_cards_visible_ = visible; }
  bool summary_cards_visible() const { return summary_cards_visible_; }
  // The keyword filter that Ctrl+F focuses; none yet.
  QLineEdit* keyword_filter() const { return nullptr; }
  int refresh_count() const { return refresh_count_; }

 signals:
  void refreshed();
  void stats_changed(const tundrel::Value& stats);
  void hover_stats_changed(const QString& text);

 private:
  bool summary_cards_visible_ = true;
  int refresh_count_ = 0;
};

class OperationsPanel : public PlaceholderPanel {
  Q_OBJECT
 public:
  explicit OperationsPanel(QWidget* parent = nullptr);
  void reset_for_dataset_switch();
  // Passes a notice on to the AI panel as an operation event; its text goes to the status bar.
  void emit_external_operation_event(const Value& notice);
  void set_migration_mode_enabled(bool enabled) { migration_mode_ = enabled; }
  bool migration_mode_enabled() const { return migration_mode_; }

 signals:
  void dataset_switch_reset();
  void operation_event(const tundrel::Value& event);
  void operation_completed(bool success);

 private:
  bool migration_mode_ = false;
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
