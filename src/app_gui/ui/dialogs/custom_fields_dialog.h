// The editor of a dataset's field definitions and of its display and colour
// keys. It holds only its rows; whoever opens it decides what a confirmed
// edit does (the settings dialog plans and saves it, and keeps the dialog open
// with the user's edits when the save is refused).
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

#include "lib/base/value.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tundrel {

inline constexpr const char* CUSTOM_FIELD_TYPES[] = {"str", "int", "float", "date"};

// One editable field definition.
class CustomFieldRow : public QWidget {
  Q_OBJECT
 public:
  CustomFieldRow(const Value& field, bool keep_original_key, QWidget* parent = nullptr);

  bool is_note() const { return note_; }
  const QString& original_key() const { return original_key_; }
  const QStringList& options() const { return options_; }
  void set_options(const QStringList& options);

  QLineEdit* key_edit() const { return key_; }
  QLineEdit* label_edit() const { return label_; }
  QComboBox* type_combo() const { return type_; }
  QLineEdit* default_edit() const { return default_; }
  QCheckBox* required_check() const { return required_; }
  QPushButton* options_button() const { return options_button_; }
  QToolButton* up_button() const { return up_; }
  QToolButton* down_button() const { return down_; }
  QPushButton* remove_button() const { return remove_; }

 signals:
  void key_edited();
  void move_requested(int step);
  void remove_requested();
  void options_requested();

 private:
  bool note_ = false;
  QString original_key_;
  QStringList options_;
  QLineEdit* key_;
  QLineEdit* label_;
  QComboBox* type_;
  QLineEdit* default_;
  QCheckBox* required_;
  QPushButton* options_button_;
  QToolButton* up_;
  QToolButton* down_;
  QPushButton* remove_;
};

class CustomFieldsDialog : public QDialog {
  Q_OBJECT
 public:
  // Called on OK once every key is sound; false keeps the dialog open as it is.
  using SaveHandler = std::function<bool(CustomFieldsDialog&)>;

  CustomFieldsDialog(QWidget* parent, const Value& custom_fields, const QString& display_key = {},
                     const QString& color_key = {});

  // Definitions in row order: key, label, type, and default, required,
  // options, multiline, _original_key only when set.
  Value get_custom_fields() const;
  QString get_display_key() const;
  QString get_color_key() const;

  void set_save_handler(SaveHandler handler) { save_handler_ = std::move(handler); }

  const std::vector<CustomFieldRow*>& rows() const { return rows_; }
  QPushButton* add_button() const { return add_; }
  QComboBox* display_combo() const { return display_; }
  QComboBox* color_combo() const { return color_; }
  QPushButton* ok_button() const { return ok_; }

  // Appends an empty row of type "str".
  CustomFieldRow* add_row();

  void accept() override;

 private:
  CustomFieldRow* insert_row(const Value& field, bool keep_original_key);
  void move_row(CustomFieldRow* row, int step);
  void remove_row(CustomFieldRow* row);
  void edit_options(CustomFieldRow* row);
  void refresh_row_buttons();
  void refresh_selectors();
  QStringList row_keys() const;

  std::vector<CustomFieldRow*> rows_;
  QVBoxLayout* rows_layout_ = nullptr;
  QPushButton* add_ = nullptr;
  QComboBox* display_ = nullptr;
  QComboBox* color_ = nullptr;
  QPushButton* ok_ = nullptr;
  SaveHandler save_handler_;
};

}  // namespace tundrel
