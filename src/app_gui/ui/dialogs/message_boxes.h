// The message boxes and small dialog helpers every dialog of the window uses,
// so that boxes wrap long texts at one width and never shrink below another.
#pragma once

#include <QMessageBox>
#include <QString>

class QDialog;
class QLabel;
class QWidget;

namespace tundrel {

inline constexpr int DEFAULT_DIALOG_MIN_WIDTH = 560;
inline constexpr int DEFAULT_DIALOG_TEXT_WIDTH = 640;

struct MessageBoxContent {
  QString title;
  QString text;
  QString informative;
  QString detailed;  // empty: no details
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons = QMessageBox::NoButton;
  QMessageBox::StandardButton default_button = QMessageBox::NoButton;
  int min_width = DEFAULT_DIALOG_MIN_WIDTH;
  int text_width = DEFAULT_DIALOG_TEXT_WIDTH;
};

// The caller owns the box (parented to `parent` when given).
QMessageBox* create_message_box(QWidget* parent, const MessageBoxContent& content);
void configure_message_box(QMessageBox* box, int min_width = DEFAULT_DIALOG_MIN_WIDTH,
                           int text_width = DEFAULT_DIALOG_TEXT_WIDTH);

// True when the box ends with the accept button (Yes unless given).
bool ask_confirmation(QWidget* parent, const QString& title, const QString& text, const QString& informative = {},
                      const QString& detailed = {}, QMessageBox::Icon icon = QMessageBox::Question,
                      QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                      QMessageBox::StandardButton accept_button = QMessageBox::Yes,
                      QMessageBox::StandardButton default_button = QMessageBox::No);
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, const QString& informative = {},
                const QString& detailed = {}, QMessageBox::Icon icon = QMessageBox::Question,
                QMessageBox::StandardButton yes_button = QMessageBox::Yes,
                QMessageBox::StandardButton default_button = QMessageBox::No);

int show_warning_message(QWidget* parent, const QString& title, const QString& text, const QString& informative = {},
                         const QString& detailed = {});
int show_info_message(QWidget* parent, const QString& title, const QString& text, const QString& informative = {},
                      const QString& detailed = {});

// A label, with a small round "i" badge behind it carrying `tooltip` when there is one.
QWidget* info_label(const QString& text, const QString& tooltip, QWidget* parent = nullptr);

void configure_dialog(QDialog* dialog, int min_width = DEFAULT_DIALOG_MIN_WIDTH);
QLabel* create_wrapping_label(const QString& text, bool rich_text = false,
                              int text_width = DEFAULT_DIALOG_TEXT_WIDTH, QWidget* parent = nullptr);

}  // namespace tundrel
