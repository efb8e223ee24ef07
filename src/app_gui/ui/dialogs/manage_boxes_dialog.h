// One box-management request on a dataset's box layout: add boxes, remove a
// box (with the renumber choice when boxes follow it), set a box's tag or the
// layout's indexing. It only builds the request; the manage-boxes flow checks
// and carries it out.
#pragma once

#include <QDialog>

#include <cstdint>
#include <vector>

#include "lib/base/value.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QStackedWidget;

namespace tundrel {

class ManageBoxesDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ManageBoxesDialog(const Value& box_layout, QWidget* parent = nullptr);

  // {operation: add, count} | {operation: remove, box[, renumber_mode]} |
  // {operation: set_tag, box, tag} | {operation: set_indexing, indexing}.
  Value get_request() const;

  QComboBox* action_combo() const { return action_; }
  QStackedWidget* pages() const { return pages_; }
  QSpinBox* add_count_spin() const { return add_count_; }
  QComboBox* remove_box_combo() const { return remove_box_; }
  QComboBox* remove_mode_combo() const { return remove_mode_; }
  QLabel* remove_mode_hint() const { return remove_hint_; }
  QComboBox* tag_box_combo() const { return tag_box_; }
  QLineEdit* tag_edit() const { return tag_edit_; }
  QComboBox* indexing_combo() const { return indexing_; }

 private:
  void update_remove_mode();
  void refill_tag();

  Value layout_;
  std::vector<std::int64_t> boxes_;
  QComboBox* action_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QSpinBox* add_count_ = nullptr;
  QComboBox* remove_box_ = nullptr;
  QComboBox* remove_mode_ = nullptr;
  QLabel* remove_hint_ = nullptr;
  QComboBox* tag_box_ = nullptr;
  QLineEdit* tag_edit_ = nullptr;
  QComboBox* indexing_ = nullptr;
};

}  // namespace tundrel
