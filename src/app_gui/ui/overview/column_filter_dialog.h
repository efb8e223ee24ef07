// The filter of one overview table column: a checked list of its values (with
// counts and a search), a text, a number range or a date range.
#pragma once

#include <QDialog>
#include <QString>

#include <optional>
#include <vector>

#include "lib/base/value.h"

class QCheckBox;
class QDateEdit;
class QLineEdit;
class QVBoxLayout;

namespace tundrel {

class ColumnFilterDialog : public QDialog {
  Q_OBJECT
 public:
  // Numbers with at most this many distinct values are filtered as a list.
  static constexpr int NUMBER_LIST_LIMIT = 20;
  enum class Outcome { Cancelled, Applied, Cleared };

  // `type` "list", "text", "number" or "date"; `unique_values` a list of
  // {value, count} (for "list" and "number"); `current` the column's filter or null.
  ColumnFilterDialog(const QString& column_label, const std::string& type, const Value& unique_values,
                     const Value& current, QWidget* parent = nullptr);

  Outcome outcome() const { return outcome_; }
  // The configuration chosen with OK; null when it asks for nothing.
  const Value& configuration() const { return configuration_; }
  // The filter shown: "list", "text", "number" (a range) or "date".
  const std::string& shown_kind() const { return kind_; }

  // For tests and keyboard users' checks.
  QLineEdit* search_edit() const { return search_; }
  QCheckBox* select_all_box() const { return select_all_; }
  const std::vector<QCheckBox*>& value_boxes() const { return value_boxes_; }
  QLineEdit* text_edit() const { return text_; }
  QLineEdit* min_edit() const { return min_; }
  QLineEdit* max_edit() const { return max_; }
  QDateEdit* from_edit() const { return from_; }
  QDateEdit* to_edit() const { return to_; }

  void accept_filter();
  void clear_filter();

 private:
  void build_list(QVBoxLayout* layout, const Value& unique_values, const Value& current);
  void build_text(QVBoxLayout* layout, const Value& current);
  void build_number_range(QVBoxLayout* layout, const Value& current);
  void build_date_range(QVBoxLayout* layout, const Value& current);
  void update_select_all();
  Value collect() const;

  std::string type_;
  std::string kind_;
  Outcome outcome_ = Outcome::Cancelled;
  Value configuration_;
  QLineEdit* search_ = nullptr;
  QCheckBox* select_all_ = nullptr;
  std::vector<QCheckBox*> value_boxes_;
  std::vector<Value> box_values_;
  QLineEdit* text_ = nullptr;
  QLineEdit* min_ = nullptr;
  QLineEdit* max_ = nullptr;
  QDateEdit* from_ = nullptr;
  QDateEdit* to_ = nullptr;
  bool updating_ = false;
};

}  // namespace tundrel
