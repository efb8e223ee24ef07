/*
 * Turns a box layout into a dialog with one page per operation and reads the visible choices back
 * as a request value. The constructor copies the layout and its box numbers, fills the combos from
 * them and wires each change to the slot that depends on it. The action combo's index picks the
 * page, while its item data names the operation, so the action table and the pages must stay in
 * the same order. get_request reads the widgets when it is called and changes neither the layout
 * nor the dialog.
 */
#include "app_gui/ui/dialogs/manage_boxes_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

#include "app_gui/theme_constants.h"
#include "app_gui/ui/dialogs/message_boxes.h"
#include "app_gui/ui/dialogs/new_dataset_dialog.h"
#include "app_gui/ui/ui_text.h"
#include "lib/document/box_layout.h"

namespace tundrel {

namespace {

constexpr int MIN_WIDTH = 380;

// The key gives the text shown in the action combo; the operation is stored as that entry's item
// data and is the string get_request compares against.
struct Action {
  const char* key;
  const char* operation;
};
// The order must match the order in which the constructor calls page_form, because the combo index
// is passed straight on as the page index. A new entry needs a page at the same position and a
// branch in get_request.
constexpr Action ACTIONS[] = {
    {tr_key("main.boxOpAdd"), "add"},
    {tr_key("main.boxOpRemove"), "remove"},
    {tr_key("main.boxOpSetTag"), "set_tag"},
    {tr_key("main.boxOpSetIndexing"), "set_indexing"},
};

// Stores each number as item data in a 64-bit type, so chosen_box reads it back without parsing
// the shown text. An empty list gives a combo with no current item.
QComboBox* box_combo(QWidget* parent, const std::vector<std::int64_t>& boxes, const QString& name) {
  auto* combo = new QComboBox(parent);
  for (std::int64_t box : boxes) combo->addItem(QString::number(box), QVariant::fromValue<qlonglong>(box));
  combo->setAccessibleName(name);
  return combo;
}

// The chosen box; 0 when there is none to choose.
std::int64_t chosen_box(const QComboBox* combo) {
  // With no current item the combo returns an invalid variant, which is told apart here from a
  // stored number.
  const QVariant data = combo->currentData();
  return data.isValid() ? data.toLongLong() : 0;
}

QLabel* hint_label(const QString& text, QWidget* parent) {
  QLabel* label = create_wrapping_label(text, false, DEFAULT_DIALOG_TEXT_WIDTH, parent);
  label->setProperty("role", "settingsHint");
  return label;
}

// Adds an empty page to the stack and returns its form for the caller to fill. Pages get their
// index from the order of these calls. The margins are zero so that the rows line up with the
// action row above.
QFormLayout* page_form(QStackedWidget* pages) {
  auto* page = new QWidget(pages);
  auto* form = new QFormLayout(page);
  form->setContentsMargins(0, 0, 0, 0);
  pages->addWidget(page);
  return form;
}

}  // namespace

ManageBoxesDialog::ManageBoxesDialog(const Value& box_layout, QWidget* parent)
    : QDialog(parent), layout_(box_layout), boxes_(get_box_numbers(box_layout)) {
  setObjectName("manageBoxesDialog");
  setWindowTitle(ui_t("main.manageBoxes"));
  setMinimumWidth(MIN_WIDTH);

  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout();
  layout->addLayout(form);
  // Filled before any slot is connected, so adding the first item, which makes it current,
  // triggers nothing.
  action_ = new QComboBox(this);
  for (const Action& a : ACTIONS) action_->addItem(ui_t(a.key), QString::fromLatin1(a.operation));
  action_->setAccessibleName(ui_t("main.boxActionPrompt"));
  form->addRow(ui_t("main.boxActionPrompt"), action_);

  pages_ = new QStackedWidget(this);
  layout->addWidget(pages_);

  // Add.
  QFormLayout* add = page_form(pages_);
  add_count_ = new QSpinBox(pages_);
  add_count_->setRange(1, MAX_BOX_COUNT_UI);
  add_count_->setValue(1);
  add_count_->setAccessibleName(ui_t("main.boxAddCountPrompt"));
  add->addRow(ui_t("main.boxAddCountPrompt"), add_count_);

  // Remove.
  QFormLayout* remove = page_form(pages_);
  remove_box_ = box_combo(pages_, boxes_, ui_t("main.boxRemovePrompt"));
  remove->addRow(ui_t("main.boxRemovePrompt"), remove_box_);
  remove_mode_ = new QComboBox(pages_);
  remove_mode_->addItem(ui_t("main.boxDeleteKeepGaps"), QStringLiteral("keep_gaps"));
  remove_mode_->addItem(ui_t("main.boxDeleteRenumber"), QStringLiteral("renumber_contiguous"));
  remove_mode_->setAccessibleName(ui_t("main.boxRemoveModePrompt"));
  remove->addRow(ui_t("main.boxRemoveModePrompt"), remove_mode_);
  remove_hint_ = hint_label(ui_t("main.boxRemoveModeHint"), pages_);
  remove->addRow(remove_hint_);
  // Connected only after the mode combo and the hint exist, since the slot uses both.
  connect(remove_box_, &QComboBox::currentIndexChanged, this, &ManageBoxesDialog::update_remove_mode);

  // Set tag.
  QFormLayout* tag = page_form(pages_);
  tag_box_ = box_combo(pages_, boxes_, ui_t("main.boxTagTargetPrompt"));
  tag->addRow(ui_t("main.boxTagTargetPrompt"), tag_box_);
  tag_edit_ = new QLineEdit(pages_);
  tag_edit_->setAccessibleName(ui_t("main.boxTagValueLabel"));
  tag->addRow(ui_t("main.boxTagValueLabel"), tag_edit_);
  connect(tag_box_, &QComboBox::currentIndexChanged, this, &ManageBoxesDialog::refill_tag);

  // Set indexing.
  QFormLayout* indexing = page_form(pages_);
  indexing_ = create_indexing_combo(pages_);
  // A value that is not among the combo's items gives -1 from findData; the next line raises that
  // to 0 and so selects the first entry instead of none.
  const int current = indexing_->findData(qstr(normalize_box_layout_indexing(layout_.get("indexing"))));
  indexing_->setCurrentIndex(std::max(current, 0));
  indexing->addRow(ui_t("main.indexing"), indexing_);
  indexing->addRow(hint_label(ui_t("main.boxIndexingHint"), pages_));

  // Both sides start at index 0, so no first synchronisation is needed.
  connect(action_, &QComboBox::currentIndexChanged, pages_, &QStackedWidget::setCurrentIndex);

  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(ui_t("common.ok"), QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton(ui_t("common.cancel"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  // The box combos were filled before their slots were connected, so their first selection reached
  // neither slot. These two calls bring the mode, the hint and the tag text in line with it.
  update_remove_mode();
  refill_tag();
}

void ManageBoxesDialog::update_remove_mode() {
  // Only removing a box that others follow leaves a choice between a gap and renumbering.
  const std::int64_t box = chosen_box(remove_box_);
  // With boxes 1, 2 and 3, choosing 2 gives true because 3 is greater, and choosing 3 gives false.
  // The index test keeps an empty selection, which reads as box 0, from counting as a box that
  // others follow.
  const bool middle = remove_box_->currentIndex() >= 0 &&
                      std::any_of(boxes_.begin(), boxes_.end(), [box](std::int64_t b) { return b > box; });
  // The enabled state is more than appearance: get_request uses it to decide whether the request
  // carries a renumber mode.
  remove_mode_->setEnabled(middle);
  remove_hint_->setVisible(middle);
}

// Shows the stored tag of the newly chosen box. It replaces whatever was typed for the box chosen
// before, so only the text for the current box can end up in the request.
void ManageBoxesDialog::refill_tag() { tag_edit_->setText(qstr(box_tag_text(chosen_box(tag_box_), layout_))); }

// Only the widgets of the chosen operation are read; values left on other pages have no effect.
// Whatever is not matched by an earlier branch is handled as set_indexing.
Value ManageBoxesDialog::get_request() const {
  const std::string operation = stdstr(action_->currentData().toString());
  if (operation == "add") return vmap({{"operation", "add"}, {"count", add_count_->value()}});
  if (operation == "remove") {
    Value request = vmap({{"operation", "remove"}, {"box", chosen_box(remove_box_)}});
    // For the last box the key is left out altogether, even though the combo still has a current
    // item. Removing 2 from 1, 2, 3 sends a mode; removing 3 sends just the operation and the box.
    if (remove_mode_->isEnabled()) request.set("renumber_mode", stdstr(remove_mode_->currentData().toString()));
    return request;
  }
  // The tag is passed on as typed, without trimming; an empty edit gives an empty string, not a
  // missing key.
  if (operation == "set_tag")
    return vmap({{"operation", "set_tag"}, {"box", chosen_box(tag_box_)}, {"tag", stdstr(tag_edit_->text())}});
  QString indexing = indexing_->currentData().toString();
  // Covers a combo without a current item, so the request never carries an empty indexing.
  if (indexing.isEmpty()) indexing = QStringLiteral("numeric");
  return vmap({{"operation", "set_indexing"}, {"indexing", stdstr(indexing)}});
}

}  // namespace tundrel
