/*
 * Ties a text field to a list of options through three cooperating objects: a validator that
 * judges the text, a model that holds the popup rows, and a completer that shows them.
 * ChoiceConstraint::apply creates the set, and a property on the line edit leads of() and remove()
 * back to it, so an edit carries one constraint at a time. Typing runs filter(), which rebuilds
 * the rows and then resizes the popup. fill_choice_combo loads a combo with the same kind of rows
 * and finishes by applying a constraint to its line edit.
 */
#include "app_gui/ui/operations/choice_constraint.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QFrame>
#include <QLineEdit>
#include <QStandardItemModel>

#include "app_gui/operations/form_choices.h"
#include "app_gui/ui/ui_text.h"

namespace tundrel {

namespace {

constexpr const char* CONSTRAINT_PROPERTY = "_choiceConstraint";

int frame_width_of(const QAbstractItemView* view) {
  auto* frame = qobject_cast<const QFrame*>(view);
  return frame ? frame->frameWidth() : 0;
}

// The model takes ownership of the item. A hint row loses all its flags, so it can be neither
// selected nor enabled, and carries CHOICE_HINT_ROLE so that other code can tell it from an
// option.
void add_row(QStandardItemModel* model, const std::string& text, bool hint) {
  auto* item = new QStandardItem(qstr(text));
  if (hint) {
    item->setFlags(Qt::NoItemFlags);
    item->setData(true, CHOICE_HINT_ROLE);
  }
  model->appendRow(item);
}

}  // namespace

ChoiceValidator::ChoiceValidator(std::vector<std::string> options, bool allow_empty, QObject* parent)
    : QValidator(parent), options_(std::move(options)), allow_empty_(allow_empty) {}

// Neither the text nor the cursor position is changed. Intermediate matters to the line edit: it
// lets typing go on but does not count as a finished entry, while Invalid makes it refuse the
// keystroke.
QValidator::State ChoiceValidator::validate(QString& input, int&) const {
  switch (choice_text_state(stdstr(input), options_, allow_empty_)) {
    case ChoiceTextState::acceptable: return Acceptable;
    case ChoiceTextState::intermediate: return Intermediate;
    case ChoiceTextState::invalid: break;
  }
  return Invalid;
}

ChoiceConstraint::ChoiceConstraint(QLineEdit* edit, std::vector<std::string> options, bool allow_empty,
                                   std::vector<std::string> hints, bool show_all_rows)
    : QObject(edit), edit_(edit), options_(std::move(options)), hints_(std::move(hints)), show_all_rows_(show_all_rows) {
  // Reads the member because the `options` parameter has already been moved from. The constraint
  // is the parent of the validator, model and completer and is itself a child of the edit, so they
  // all go with the edit at the latest.
  validator_ = new ChoiceValidator(options_, allow_empty, this);
  model_ = new QStandardItemModel(this);
  completer_ = new QCompleter(model_, this);
  completer_->setCaseSensitivity(Qt::CaseInsensitive);
  // The rows are narrowed here on every keystroke; the completer shows them as they are.
  completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
  completer_->setMaxVisibleItems(show_all_rows_ ? std::max<int>(1, static_cast<int>(options_.size() + hints_.size()))
                                                : CHOICE_SCROLLING_ROWS);
  // Needs both the model and the completer, as it ends in size_popup(). The first rows are filled
  // here because textEdited comes only from the user's typing, not from setText().
  filter(QString());
  connect(edit_, &QLineEdit::textEdited, this, &ChoiceConstraint::filter);
}

ChoiceConstraint* ChoiceConstraint::apply(QLineEdit* edit, const std::vector<std::string>& options, bool allow_empty,
                                          const std::vector<std::string>& hints, bool show_all_rows) {
  if (!edit) return nullptr;
  // The old constraint has to go before the property is overwritten, as the property is the only
  // way to find it.
  remove(edit);
  auto* c = new ChoiceConstraint(edit, options, allow_empty, hints, show_all_rows);
  // Stored as a plain QObject pointer, the type that of() asks the property for before it casts
  // back.
  edit->setProperty(CONSTRAINT_PROPERTY, QVariant::fromValue(static_cast<QObject*>(c)));
  edit->setValidator(c->validator_);
  edit->setCompleter(c->completer_);
  return c;
}

ChoiceConstraint* ChoiceConstraint::of(const QLineEdit* edit) {
  if (!edit) return nullptr;
  return qobject_cast<ChoiceConstraint*>(edit->property(CONSTRAINT_PROPERTY).value<QObject*>());
}

void ChoiceConstraint::remove(QLineEdit* edit) {
  ChoiceConstraint* old = of(edit);
  if (!old) return;
  // Only the constraint's own validator and completer are taken off; one that was set on the edit
  // afterwards stays.
  if (edit->validator() == old->validator_) edit->setValidator(nullptr);
  if (edit->completer() == old->completer_) edit->setCompleter(nullptr);
  edit->setProperty(CONSTRAINT_PROPERTY, QVariant());
  delete old;
}

void ChoiceConstraint::filter(const QString& text) {
  // The rows are rebuilt from options_ each time, so deleting a character brings back options that
  // an earlier keystroke removed.
  model_->clear();
  for (const std::string& option : filter_choice_options(stdstr(text), options_)) add_row(model_, option, false);
  for (const std::string& hint : hints_) add_row(model_, hint, true);
  size_popup();
}

int ChoiceConstraint::popup_height() const {
  QAbstractItemView* view = completer_->popup();
  // With 14 rows and the scrolling popup, only CHOICE_SCROLLING_ROWS of them count towards the
  // height. The first row's height stands for every row.
  const int rows = show_all_rows_ ? model_->rowCount() : std::min(model_->rowCount(), CHOICE_SCROLLING_ROWS);
  const int row_height = model_->rowCount() > 0 ? view->sizeHintForRow(0) : 0;
  const int height = choice_popup_height(rows, row_height, view->fontMetrics().height(), frame_width_of(view));
  return show_all_rows_ ? height : std::min(height, CHOICE_SCROLLING_MAX_HEIGHT);
}

void ChoiceConstraint::size_popup() {
  QAbstractItemView* view = completer_->popup();
  if (show_all_rows_) {
    // At least 1, even when nothing matches and there are no hints.
    completer_->setMaxVisibleItems(std::max(1, model_->rowCount()));
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setFixedHeight(popup_height());
  } else {
    completer_->setMaxVisibleItems(CHOICE_SCROLLING_ROWS);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Unlike the fixed height above, this leaves the popup free to be shorter than the maximum
    // when few rows are left.
    view->setMinimumHeight(0);
    view->setMaximumHeight(CHOICE_SCROLLING_MAX_HEIGHT);
  }
}

// Counts the blank item and the hint rows too, so call it after the combo has been filled. The
// height of the first row is taken for all of them.
int combo_all_rows_height(const QComboBox* combo) {
  QAbstractItemView* view = combo->view();
  const int rows = combo->count();
  const int row_height = rows > 0 ? view->sizeHintForRow(0) : 0;
  return choice_popup_height(rows, row_height, view->fontMetrics().height(), frame_width_of(view));
}

void fill_choice_combo(QComboBox* combo, const std::vector<std::string>& options, bool required,
                       const std::vector<std::string>& hints) {
  const QString previous = combo->currentText().trimmed();
  // clear() and the first addItem() change the current index; listeners should not see those
  // passing states. The earlier blocking state is restored below, so a caller's own block
  // survives.
  const bool blocked = combo->blockSignals(true);
  combo->clear();
  if (!required) combo->addItem(QString());
  for (const std::string& option : options) combo->addItem(qstr(option));
  // Hints need item flags, so they are added only when the combo uses a QStandardItemModel.
  if (auto* model = qobject_cast<QStandardItemModel*>(combo->model())) {
    for (const std::string& hint : hints) {
      auto* item = new QStandardItem(qstr(hint));
      item->setFlags(Qt::NoItemFlags);
      item->setData(true, CHOICE_HINT_ROLE);
      model->appendRow(item);
    }
  }
  int index = -1;
  // Positions shift by one when the blank item is there: options[2] sits at index 3 in an optional
  // field and at 2 in a required one. With duplicate options the last match wins.
  for (std::size_t i = 0; i < options.size(); ++i)
    if (qstr(options[i]) == previous) index = static_cast<int>(i) + (required ? 0 : 1);
  // Without a match the first option is chosen, in an optional field too: index 1, just past the
  // blank item. With no options the index becomes 0, or -1 below if the combo has no items.
  if (index < 0 && !options.empty()) index = required ? 0 : 1;
  if (index < 0) index = 0;
  combo->setCurrentIndex(combo->count() > 0 ? index : -1);
  combo->setMaxVisibleItems(std::max(1, combo->count()));
  QAbstractItemView* view = combo->view();
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setFixedHeight(combo_all_rows_height(combo));
  combo->blockSignals(blocked);
  if (combo->isEditable() && combo->lineEdit())
    ChoiceConstraint::apply(combo->lineEdit(), options, !required, hints, true);
}

}  // namespace tundrel
