/*
 * Lets the user edit the filter of one column and keeps the result as a configuration value plus
 * an outcome. The constructor picks one of four editors from the column type and the number of
 * distinct values; the chosen builder records its kind in kind_, and collect() later reads back
 * the widgets of that kind. OK and Clear both close the dialog through accept(), so the outcome is
 * what tells them apart. Cancel goes through reject() and changes neither value.
 */
#include "app_gui/ui/overview/column_filter_dialog.h"

#include <QCheckBox>
#include <QDate>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app_gui/ui/ui_text.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

std::optional<double> number_of(const QString& text) {
  bool ok = false;
  const double value = text.trimmed().toDouble(&ok);
  return ok ? std::optional<double>(value) : std::nullopt;
}

// A null bound shows as an empty field, which number_of() reads back as no bound.
QString number_text(const Value& v) {
  if (v.is_null()) return {};
  return qstr(v.text());
}

}  // namespace

ColumnFilterDialog::ColumnFilterDialog(const QString& column_label, const std::string& type, const Value& unique_values,
                                       const Value& current, QWidget* parent)
    : QDialog(parent), type_(type) {
  setObjectName("columnFilterDialog");
  const QString title = ui_t("overview.filterColumn", vmap({{"column", stdstr(column_label)}}));
  setWindowTitle(title);
  setAccessibleName(title);
  setMinimumSize(300, 400);
  auto* layout = new QVBoxLayout(this);

  // Anything but a list counts as 0 distinct values, so a number column without one gets the list
  // editor with no boxes. Number columns above the limit get the range editor, and a type not
  // named here gets the text editor.
  const std::size_t distinct = unique_values.is_list() ? unique_values.as_list().size() : 0;
  if (type == "list" || (type == "number" && distinct <= static_cast<std::size_t>(NUMBER_LIST_LIMIT)))
    build_list(layout, unique_values, current);
  else if (type == "number")
    build_number_range(layout, current);
  else if (type == "date")
    build_date_range(layout, current);
  else
    build_text(layout, current);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(ui_t("common.ok"));
  buttons->button(QDialogButtonBox::Cancel)->setText(ui_t("common.cancel"));
  QPushButton* clear = buttons->addButton(ui_t("overview.clearFilter"), QDialogButtonBox::ResetRole);
  clear->setObjectName("columnFilterClearButton");
  // A button with ResetRole triggers neither accepted nor rejected of the box, so its click is
  // connected directly.
  connect(clear, &QPushButton::clicked, this, &ColumnFilterDialog::clear_filter);
  connect(buttons, &QDialogButtonBox::accepted, this, &ColumnFilterDialog::accept_filter);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Fills value_boxes_ and box_values_ in step: box i stands for value i, and collect() relies on
// that pairing. Anything that adds, removes or reorders boxes must do the same to both.
void ColumnFilterDialog::build_list(QVBoxLayout* layout, const Value& unique_values, const Value& current) {
  kind_ = "list";
  search_ = new QLineEdit(this);
  search_->setPlaceholderText(ui_t("overview.searchPlaceholder"));
  search_->setAccessibleName(ui_t("overview.search"));
  search_->setClearButtonEnabled(true);
  layout->addWidget(search_);

  select_all_ = new QCheckBox(ui_t("overview.selectAll"), this);
  select_all_->setTristate(true);
  select_all_->setAccessibleName(ui_t("overview.selectAll"));
  layout->addWidget(select_all_);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  auto* inner = new QWidget(scroll);
  auto* list = new QVBoxLayout(inner);
  list->setContentsMargins(4, 4, 4, 4);
  std::vector<std::string> selected;
  // Without an earlier list of values every box starts checked, which collect() reports as no
  // filter.
  const bool filtered = current.is_map() && current.get("values").is_list();
  if (filtered)
    for (const Value& v : current.get("values").as_list()) selected.push_back(scalar_text(v));
  if (unique_values.is_list()) {
    for (const Value& entry : unique_values.as_list()) {
      const Value value = entry.is_map() ? entry.get("value") : entry;
      const Value count = entry.is_map() ? entry.get("count") : Value();
      const QString text = qstr(scalar_text(value)) + QStringLiteral(" (") + qstr(scalar_text(count)) + QLatin1Char(')');
      auto* box = new QCheckBox(text, inner);
      box->setAccessibleName(text);
      // Set before toggled is connected, so filling the list does not recount the boxes for every
      // entry; the call at the end of this method sets "select all" once.
      box->setChecked(!filtered || contains_text(selected, scalar_text(value)));
      list->addWidget(box);
      value_boxes_.push_back(box);
      box_values_.push_back(value);
      connect(box, &QCheckBox::toggled, this, [this] { update_select_all(); });
    }
  }
  list->addStretch(1);
  scroll->setWidget(inner);
  layout->addWidget(scroll, 1);

  // Searching only hides boxes. A hidden box keeps its check mark and collect() still counts it.
  // The match runs on the whole label, count included, so "3" also finds "Alpha (3)".
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    const QString needle = text.trimmed();
    for (QCheckBox* box : value_boxes_)
      box->setVisible(needle.isEmpty() || box->text().contains(needle, Qt::CaseInsensitive));
    update_select_all();
  });
  // Uses clicked, which setCheckState() does not emit, so only the user triggers it. Qt has
  // already advanced the state when this runs: unchecked becomes mixed, mixed becomes checked,
  // checked becomes unchecked. Testing for "not unchecked" therefore checks the shown boxes in the
  // first two cases and clears them in the last.
  connect(select_all_, &QCheckBox::clicked, this, [this] {
    if (updating_) return;
    // A click on the mixed state checks everything shown.
    const bool check = select_all_->checkState() != Qt::Unchecked;
    // Every setChecked() that changes a box calls update_select_all() through toggled; the flag
    // holds those calls off until the loop is done, and one recount follows.
    updating_ = true;
    for (QCheckBox* box : value_boxes_)
      if (!box->isHidden()) box->setChecked(check);
    updating_ = false;
    update_select_all();
  });
  update_select_all();
}

// Derives the "select all" state from the boxes the search leaves shown. It asks isHidden()
// because isVisible() is false for every box until the dialog itself is on screen.
void ColumnFilterDialog::update_select_all() {
  if (updating_ || !select_all_) return;
  int shown = 0;
  int checked = 0;
  for (QCheckBox* box : value_boxes_) {
    if (box->isHidden()) continue;
    ++shown;
    if (box->isChecked()) ++checked;
  }
  updating_ = true;
  // Zero is tested first, so a search that matches nothing gives unchecked although 0 == 0 would
  // also pass as "all". With 2 of 5 shown boxes checked the state is mixed.
  select_all_->setCheckState(checked == 0 ? Qt::Unchecked : checked == shown ? Qt::Checked : Qt::PartiallyChecked);
  updating_ = false;
}

void ColumnFilterDialog::build_text(QVBoxLayout* layout, const Value& current) {
  kind_ = "text";
  layout->addWidget(new QLabel(ui_t("overview.searchText"), this));
  text_ = new QLineEdit(this);
  text_->setPlaceholderText(ui_t("overview.enterSearchText"));
  text_->setAccessibleName(ui_t("overview.searchText"));
  if (current.is_map()) text_->setText(qstr(scalar_text(current.get("text"))));
  layout->addWidget(text_);
  layout->addStretch(1);
}

// Both bounds are free text and may stay empty, which leaves that side open.
void ColumnFilterDialog::build_number_range(QVBoxLayout* layout, const Value& current) {
  kind_ = "number";
  layout->addWidget(new QLabel(ui_t("overview.numberRange"), this));
  auto* form = new QFormLayout();
  min_ = new QLineEdit(this);
  max_ = new QLineEdit(this);
  min_->setAccessibleName(ui_t("overview.min"));
  max_->setAccessibleName(ui_t("overview.max"));
  if (current.is_map()) {
    min_->setText(number_text(current.get("min")));
    max_->setText(number_text(current.get("max")));
  }
  form->addRow(ui_t("overview.min"), min_);
  form->addRow(ui_t("overview.max"), max_);
  layout->addLayout(form);
  layout->addStretch(1);
}

void ColumnFilterDialog::build_date_range(QVBoxLayout* layout, const Value& current) {
  kind_ = "date";
  layout->addWidget(new QLabel(ui_t("overview.dateRange"), this));
  auto* form = new QFormLayout();
  // Text that is not a valid yyyy-MM-dd date falls back to the given default, so the editor starts
  // with a real date.
  const auto date_edit = [this](const Value& value, const QDate& fallback) {
    auto* edit = new QDateEdit(this);
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    const QDate parsed = QDate::fromString(qstr(scalar_text(value)), QStringLiteral("yyyy-MM-dd"));
    edit->setDate(parsed.isValid() ? parsed : fallback);
    return edit;
  };
  // Read once, so both defaults come from the same day even around midnight. Without an earlier
  // filter the range is the past year up to today.
  const QDate today = QDate::currentDate();
  from_ = date_edit(current.is_map() ? current.get("from") : Value(), today.addYears(-1));
  to_ = date_edit(current.is_map() ? current.get("to") : Value(), today);
  from_->setAccessibleName(ui_t("operations.from"));
  to_->setAccessibleName(ui_t("operations.to"));
  form->addRow(ui_t("operations.from"), from_);
  form->addRow(ui_t("operations.to"), to_);
  layout->addLayout(form);
  layout->addStretch(1);
}

// Turns the widgets of the current kind into a filter map, or a null value when they ask for no
// filtering. Only the pointers that belong to kind_ may be used here, since the other builders
// have not run.
Value ColumnFilterDialog::collect() const {
  if (kind_ == "list") {
    Value values = Value::make_list();
    // Goes over all boxes, those hidden by the search included, and stores the original value
    // rather than the label with its count.
    for (std::size_t i = 0; i < value_boxes_.size(); ++i)
      if (value_boxes_[i]->isChecked()) values.push_back(box_values_[i]);
    // Nothing or everything checked asks for nothing.
    if (values.as_list().empty() || values.as_list().size() == value_boxes_.size()) return Value();
    return vmap({{"type", "list"}, {"values", std::move(values)}});
  }
  if (kind_ == "text") {
    const QString text = text_->text().trimmed();
    if (text.isEmpty()) return Value();
    return vmap({{"type", "text"}, {"text", stdstr(text)}});
  }
  if (kind_ == "number") {
    // One bound is enough: "5" with an empty maximum gives min 5 and a null max.
    const auto min = number_of(min_->text());
    const auto max = number_of(max_->text());
    if (!min && !max) return Value();
    return vmap({{"type", "number"}, {"min", min ? Value(*min) : Value()}, {"max", max ? Value(*max) : Value()}});
  }
  // A date editor holds a date at all times, so this kind has no empty case; the filter is removed
  // through the clear button.
  return vmap({{"type", "date"},
               {"from", stdstr(from_->date().toString(QStringLiteral("yyyy-MM-dd")))},
               {"to", stdstr(to_->date().toString(QStringLiteral("yyyy-MM-dd")))}});
}

// The results are stored before accept(), because that call closes the dialog and notifies whoever
// waits for it.
void ColumnFilterDialog::accept_filter() {
  configuration_ = collect();
  outcome_ = Outcome::Applied;
  accept();
}

// The null configuration alone would not show that the user pressed Clear, as OK with nothing
// chosen can give null too; the outcome records the difference.
void ColumnFilterDialog::clear_filter() {
  configuration_ = Value();
  outcome_ = Outcome::Cleared;
  accept();
}

}  // namespace tundrel
