// The card below the plan that tells how the last execution or undo went:
// a state ("default", "success", "warning", "error") the style sheet colours,
// a rich-text summary and the actions that follow a result.
#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;
class QTextBrowser;
class QWidget;

namespace tundrel {

class ResultCard : public QFrame {
  Q_OBJECT
 public:
  explicit ResultCard(QWidget* parent = nullptr);

  // Restyles only when the state changes.
  void set_state(const QString& state);
  QString state() const { return state_; }
  void set_summary_html(const QString& html);

  QTextBrowser* summary() const { return summary_; }
  QPushButton* hide_button() const { return hide_button_; }
  QPushButton* details_button() const { return details_button_; }
  QPushButton* undo_button() const { return undo_button_; }
  QPushButton* print_button() const { return print_button_; }
  QWidget* actions_row() const { return actions_; }

 private:
  QString state_;
  QLabel* title_ = nullptr;
  QPushButton* hide_button_ = nullptr;
  QTextBrowser* summary_ = nullptr;
  QWidget* actions_ = nullptr;
  QPushButton* details_button_ = nullptr;
  QPushButton* undo_button_ = nullptr;
  QPushButton* print_button_ = nullptr;
};

}  // namespace tundrel
