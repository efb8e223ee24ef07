// The three forms: their rows, the add form's field inputs, reading and
// writing those inputs, the today defaults and the staged-add lock.
#include "app_gui/ui/operations/operations_panel_detail.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>

#include "app_gui/operations/form_choices.h"
#include "app_gui/operations/form_values.h"
#include "app_gui/ui/operations/choice_constraint.h"
#include "app_gui/ui/operations/context_field.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "app_gui/ui/ui_text.h"
#include "lib/plan/plan_store.h"
#include "lib/base/helpers.h"
#include "lib/document/box_layout.h"
#include "lib/document/schema_aliases.h"
#include "lib/platform/local_time.h"

namespace tundrel {

namespace {

// This one pattern is used to show dates, to write them into plan values and to parse them back,
// so text such as 2024-03-05 survives the round trip. The three uses have to change together.
constexpr const char* DATE_FORMAT = "yyyy-MM-dd";

QDate to_qdate(const Date& d) { return QDate(d.year, d.month, d.day); }
Date from_qdate(const QDate& d) {
  // QDate hands out plain ints, so each part is narrowed explicitly. A valid month (1 to 12) and
  // day (1 to 31) fit in eight bits.
  return Date{static_cast<std::int32_t>(d.year()), static_cast<std::uint8_t>(d.month()),
              static_cast<std::uint8_t>(d.day())};
}
// Takes today from the same platform clock as apply_today_defaults, so a fresh field and a rolled
// one agree on the date.
QDate today_qdate() { return to_qdate(platform::local_today()); }

QLabel* muted(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setProperty("role", "mutedInline");
  return label;
}

// The range starts as 1 to 1, and QSpinBox clamps setValue to its range. Until the range is
// widened, the field can hold no box but 1.
QSpinBox* box_spin(const char* name, const QString& accessible, QWidget* parent) {
  auto* spin = new QSpinBox(parent);
  spin->setObjectName(name);
  spin->setRange(1, 1);
  spin->setFixedWidth(FORM_BOX_WIDTH);
  spin->setAccessibleName(accessible);
  return spin;
}

// The takeout and move forms ask for a fixed width. The add form does not, because its position
// field has to stretch across the row.
QLineEdit* position_edit(const char* name, const QString& accessible, QWidget* parent, bool fixed_width) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setAccessibleName(accessible);
  if (fixed_width) edit->setFixedWidth(FORM_POSITION_WIDTH);
  return edit;
}

QDateEdit* date_edit(const char* name, const QString& accessible, QWidget* parent) {
  auto* edit = new QDateEdit(today_qdate(), parent);
  edit->setObjectName(name);
  edit->setCalendarPopup(true);
  edit->setDisplayFormat(QString::fromLatin1(DATE_FORMAT));
  edit->setAccessibleName(accessible);
  return edit;
}

QPushButton* stage_button(const char* name, const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setProperty("variant", "primary");
  button->setMinimumSize(STAGE_BUTTON_MIN_WIDTH, STAGE_BUTTON_MIN_HEIGHT);
  button->setAutoDefault(true);  // Enter on the focused button presses it
  button->setAccessibleName(text);
  return button;
}

// The trailing stretch absorbs the spare width. Without it the form's growth policy would widen
// the host and the button would be laid out across it.
QWidget* left_aligned(QWidget* widget, QWidget* parent) {
  auto* host = new QWidget(parent);
  auto* row = new QHBoxLayout(host);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(widget);
  row->addStretch(1);
  return host;
}

// "Box" [spin] ":" [position], the word and the colon muted and untranslated.
QWidget* slot_row(QSpinBox* box, QLineEdit* position, QWidget* parent, bool stretch_position) {
  auto* host = new QWidget(parent);
  auto* row = new QHBoxLayout(host);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  row->addWidget(muted(QStringLiteral("Box"), host));
  row->addWidget(box);
  row->addWidget(muted(QStringLiteral(":"), host));
  // With stretch 1 the position field takes all the spare width. With 0 the spacer added next
  // takes it, which keeps the fixed-width fields together on the left.
  row->addWidget(position, stretch_position ? 1 : 0);
  if (!stretch_position) row->addStretch(1);
  return host;
}

QWidget* scrolled(QWidget* page, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  // Lets the page follow the viewport's width. Otherwise it would keep its own size and the
  // growing fields would not use the panel's space.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  // The pages are created without a parent. setWidget makes the scroll area their owner, so they
  // are deleted along with it.
  area->setWidget(page);
  // The scroll area takes focus on its own: it answers to the page's name.
  area->setAccessibleName(page->accessibleName().isEmpty() ? ui_t("operations.title") : page->accessibleName());
  return area;
}

QFormLayout* form_layout(QWidget* page) {
  auto* form = new QFormLayout(page);
  form->setContentsMargins(9, 4, 9, 4);
  // Fields with a fixed size keep it and the others fill the column. This is what makes the width
  // choices in position_edit and box_spin matter.
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return form;
}

// A label that is missing or only blanks falls back to the key, so a field with key "volume" and
// label "  " is shown as "volume".
QString field_label(const Value& definition) {
  std::string label = trimmed_str(definition.get("label"));
  if (label.empty()) label = str_or_empty(definition.get("key"));
  return qstr(label);
}

bool definition_required(const Value& definition) { return is_true(definition.get("required")); }

std::vector<std::string> definition_options(const Value& definition) {
  return normalize_choice_options(definition.get("options"));
}

// The minimum doubles as "nothing entered": add_field_raw_value reads it back as null, and the
// number fields show their special blank text there.
void set_spin_unset(QSpinBox* spin) { spin->setValue(spin->minimum()); }

}  // namespace

// --- Raw values ----------------------------------------------------------------------

Value add_field_raw_value(const QWidget* widget) {
  // Reads an input by its widget class, not by the field's declared type. Blank numbers give null,
  // while blank text and choices give an empty string, so callers must expect both forms of "no
  // value".
  if (auto* spin = qobject_cast<const QSpinBox*>(widget)) {
    // Only the minimum means unset. Any other number, including a zero above the minimum, is
    // returned as entered.
    return spin->value() == spin->minimum() ? Value() : Value(static_cast<std::int64_t>(spin->value()));
  }
  if (auto* spin = qobject_cast<const QDoubleSpinBox*>(widget)) {
    return spin->value() <= spin->minimum() ? Value() : Value(spin->value());
  }
  // A QDateEdit always holds a date, so a date field never comes back empty.
  if (auto* date = qobject_cast<const QDateEdit*>(widget)) return Value(stdstr(date->date().toString(DATE_FORMAT)));
  if (auto* combo = qobject_cast<const QComboBox*>(widget)) return Value(stdstr(combo->currentText().trimmed()));
  if (auto* text = qobject_cast<const QPlainTextEdit*>(widget)) return Value(stdstr(text->toPlainText().trimmed()));
  if (auto* line = qobject_cast<const QLineEdit*>(widget)) return Value(stdstr(line->text().trimmed()));
  // Reached for a null pointer or a widget class not handled above, since qobject_cast gives null
  // for both.
  return Value();
}

// The counterpart of add_field_raw_value: what that returns can be written back here. A null value
// puts the input in its blank state, which for a date means today. Change signals fire as usual,
// so a caller that wants silence must block them first.
void set_add_field_value(QWidget* widget, const Value& value) {
  const QString text = value.is_null() ? QString() : qstr(value.is_string() ? std::string(value.as_string()) : value.text());
  if (auto* spin = qobject_cast<QSpinBox*>(widget)) {
    // The limits are checked on the 64-bit number before it is cast to int. A value that is out of
    // range or not a number leaves the field unset, where Qt alone would clamp it to the nearest
    // bound.
    auto n = to_int(value);
    if (n && *n >= -NUMBER_FIELD_LIMIT && *n <= NUMBER_FIELD_LIMIT)
      spin->setValue(static_cast<int>(*n));
    else
      set_spin_unset(spin);
  } else if (auto* spin = qobject_cast<QDoubleSpinBox*>(widget)) {
    auto f = to_float(value);
    // Same rule as for whole numbers: no usable number, or one past the limit, shows the blank
    // minimum.
    spin->setValue(f && *f >= -NUMBER_FIELD_LIMIT && *f <= NUMBER_FIELD_LIMIT ? *f : spin->minimum());
  } else if (auto* date = qobject_cast<QDateEdit*>(widget)) {
    // Text that is not a real date, such as 2024-02-30, parses as invalid and is replaced by
    // today.
    const QDate parsed = QDate::fromString(text.trimmed(), DATE_FORMAT);
    date->setDate(parsed.isValid() ? parsed : today_qdate());
  } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
    if (!text.trimmed().isEmpty()) {
      // findText matches the whole text and its case by default. A value that is not among the
      // options is still shown as typed text, without being added to the list, which requires an
      // editable combo.
      const int index = combo->findText(text.trimmed());
      if (index >= 0)
        combo->setCurrentIndex(index);
      else
        combo->setEditText(text.trimmed());
    } else if (combo->count() > 0) {
      combo->setCurrentIndex(0);  // the empty item when there is one, else the first option
    } else {
      combo->setEditText(QString());
    }
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
    plain->setPlainText(text);
  } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
    line->setText(text);
  }
}

// --- Pages ---------------------------------------------------------------------------

QWidget* OperationsPanel::Impl::build_add_page() {
  // Rows 0 and 1 are the slot and the date, and the button comes last. rebuild_add_rows relies on
  // this, since it inserts and removes the configurable fields from row 2 on. A new fixed row
  // above the button means changing that number too.
  auto* page = new QWidget();
  page->setObjectName("operationsAddForm");
  add_form = form_layout(page);
  w.add_box = box_spin("operationsAddBox", ui_t("operations.to") + QStringLiteral(" Box"), page);
  w.add_positions = position_edit("operationsAddPositions", ui_t("operations.positionsPh"), page, false);
  w.add_positions->setPlaceholderText(ui_t("operations.positionsPh"));
  add_form->addRow(ui_t("operations.to"), slot_row(w.add_box, w.add_positions, page, true));
  w.add_date = date_edit("operationsAddDate", ui_t("operations.frozenDate"), page);
  add_form->addRow(ui_t("operations.frozenDate"), w.add_date);
  w.add_button = stage_button("operationsAddButton", ui_t("operations.add"), page);
  add_form->addRow(QString(), left_aligned(w.add_button, page));
  // The panel is passed as the context object, so the connection ends when the panel is destroyed
  // and the lambda cannot run after that.
  QObject::connect(w.add_button, &QPushButton::clicked, &q, [this] { q.stage_add_from_form(); });
  // Enter in the positions field stages exactly as the button does, through the same checks.
  QObject::connect(w.add_positions, &QLineEdit::returnPressed, &q, [this] { q.stage_add_from_form(); });
  return scrolled(page, &q);
}

QWidget* OperationsPanel::Impl::build_takeout_page() {
  auto* page = new QWidget();
  page->setObjectName("operationsTakeoutForm");
  auto* form = form_layout(page);
  w.takeout_box = box_spin("operationsTakeoutBox", ui_t("operations.from") + QStringLiteral(" Box"), page);
  w.takeout_position = position_edit("operationsTakeoutPosition", ui_t("operations.from") + QStringLiteral(" ") +
                                                                      ui_t("operations.position"),
                                     page, true);
  form->addRow(ui_t("operations.from"), slot_row(w.takeout_box, w.takeout_position, page, false));
  // Hidden: the record the source points at, and the position it was found at.
  w.takeout_record_id = new QSpinBox(page);
  w.takeout_record_id->setObjectName("operationsTakeoutRecordId");
  // Zero stands for no record. With the range at 0 to 0 the spin box clamps any id back to 0, so
  // the range has to be widened before an id can be stored.
  w.takeout_record_id->setRange(0, 0);
  w.takeout_record_id->setVisible(false);
  // The item data of the current entry is the position that stage_takeout_from_form stages, not
  // the text typed in the visible field.
  w.takeout_positions = new QComboBox(page);
  w.takeout_positions->setObjectName("operationsTakeoutPositionList");
  w.takeout_positions->setVisible(false);
  // The form name is set before the block is built, and the block's host is added to the layout
  // only after that call.
  takeout_ctx.form = "takeout";
  build_context_block(takeout_ctx);
  form->addRow(takeout_ctx.host);
  w.takeout_date = date_edit("operationsTakeoutDate", ui_t("operations.date"), page);
  form->addRow(ui_t("operations.date"), w.takeout_date);
  w.takeout_button = stage_button("operationsTakeoutButton", ui_t("overview.takeout"), page);
  form->addRow(QString(), left_aligned(w.takeout_button, page));
  QObject::connect(w.takeout_button, &QPushButton::clicked, &q, [this] { q.stage_takeout_from_form(); });
  // These signals also fire when code sets the values, so setting a new box and then a new
  // position runs the lookup twice, the first time with the old position.
  QObject::connect(w.takeout_box, &QSpinBox::valueChanged, &q, [this] { takeout_lookup(); });
  QObject::connect(w.takeout_position, &QLineEdit::textChanged, &q, [this] { takeout_lookup(); });
  QObject::connect(w.takeout_record_id, &QSpinBox::valueChanged, &q, [this] { takeout_lookup(); });
  QObject::connect(w.takeout_position, &QLineEdit::returnPressed, &q, [this] { q.stage_takeout_from_form(); });
  return scrolled(page, &q);
}

QWidget* OperationsPanel::Impl::build_move_page() {
  auto* page = new QWidget();
  page->setObjectName("operationsMoveForm");
  auto* form = form_layout(page);
  w.move_box = box_spin("operationsMoveBox", ui_t("operations.from") + QStringLiteral(" Box"), page);
  w.move_position = position_edit("operationsMovePosition",
                                  ui_t("operations.from") + QStringLiteral(" ") + ui_t("operations.position"), page, true);
  form->addRow(ui_t("operations.from"), slot_row(w.move_box, w.move_position, page, false));
  w.move_to_box = box_spin("operationsMoveToBox", ui_t("operations.to") + QStringLiteral(" Box"), page);
  w.move_to_position = position_edit("operationsMoveToPosition",
                                     ui_t("operations.to") + QStringLiteral(" ") + ui_t("operations.position"), page, true);
  form->addRow(ui_t("operations.to"), slot_row(w.move_to_box, w.move_to_position, page, false));
  // Holds the id of the record to move, with 0 for none. stage_move_from_form falls back to the
  // typed source slot when it finds no record under this id.
  w.move_record_id = new QSpinBox(page);
  w.move_record_id->setObjectName("operationsMoveRecordId");
  w.move_record_id->setRange(0, 0);
  w.move_record_id->setVisible(false);
  move_ctx.form = "move";
  build_context_block(move_ctx);
  form->addRow(move_ctx.host);
  w.move_date = date_edit("operationsMoveDate", ui_t("operations.date"), page);
  form->addRow(ui_t("operations.date"), w.move_date);
  w.move_button = stage_button("operationsMoveButton", ui_t("operations.move"), page);
  form->addRow(QString(), left_aligned(w.move_button, page));
  QObject::connect(w.move_button, &QPushButton::clicked, &q, [this] { q.stage_move_from_form(); });
  // Only the source box and position drive the lookup. The target fields have no part in it, and
  // unlike on the takeout form a change of the hidden id does not start one either.
  QObject::connect(w.move_box, &QSpinBox::valueChanged, &q, [this] { move_lookup(); });
  QObject::connect(w.move_position, &QLineEdit::textChanged, &q, [this] { move_lookup(); });
  // Enter stages from the target position, the last slot field to fill in, and not from the source
  // position.
  QObject::connect(w.move_to_position, &QLineEdit::returnPressed, &q, [this] { q.stage_move_from_form(); });
  return scrolled(page, &q);
}

// --- The add form's field rows ---------------------------------------------------------

void OperationsPanel::Impl::rebuild_add_rows() {
  // Each removal moves the later rows up, so the index stays at 2: fields in rows 2, 3 and 4 go in
  // three passes and the button row ends at 2. removeRow also deletes the widgets, so the pointers
  // in add_inputs are dead until the list is cleared just below.
  for (std::size_t i = 0; i < add_inputs.size(); ++i) add_form->removeRow(2);
  add_inputs.clear();
  QWidget* page = add_form->parentWidget();
  int row = 2;
  // Anything but a list counts as no fields, which leaves only the fixed rows and the button.
  for (const Value& definition : fields.is_list() ? fields.as_list() : List{}) {
    AddFieldInput input;
    input.key = str_or_empty(definition.get("key"));
    // Skipping happens before the row counter moves, so a definition without a key leaves no gap
    // and add_inputs stays in step with the rows that rebuilding removes later.
    if (input.key.empty()) continue;
    input.type = str_or_empty(definition.get("type"));
    input.definition = definition;
    input.required = definition_required(definition);
    input.options = definition_options(definition);
    const QString label = field_label(definition);
    const Value& fallback = definition.get("default");
    QWidget* widget = nullptr;
    // The first matching case wins. A field with an options list becomes a combo even if its type
    // is int, and a multiline field ignores its type as well.
    if (definition.get("options").is_list()) {
      auto* combo = new QComboBox(page);
      combo->setEditable(true);
      // The user may type a value outside the options. NoInsert keeps Enter from adding that text
      // to the list.
      combo->setInsertPolicy(QComboBox::NoInsert);
      // Optional fields get an empty first entry, the one set_add_field_value selects when the
      // field is cleared. A required field has no such entry, so clearing it selects the first
      // option.
      if (!input.required) combo->addItem(QString());
      for (const std::string& option : input.options) combo->addItem(qstr(option));
      if (fallback.is_string()) combo->setCurrentText(qstr(fallback.as_string()));
      widget = combo;
    } else if (is_true(definition.get("multiline")) || input.key == "note") {
      auto* text = new QPlainTextEdit(page);
      // Tab would otherwise insert a tab character and trap keyboard users in the text box.
      text->setTabChangesFocus(true);
      const QFontMetrics fm(text->font());
      // Room for four lines plus the frame at top and bottom and a little padding. With a line
      // spacing of 16 and a frame of 1 that is 64 + 2 + 8 = 74 pixels.
      text->setMinimumHeight(4 * fm.lineSpacing() + 2 * text->frameWidth() + 8);
      text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
      if (!fallback.is_null()) text->setPlainText(qstr(scalar_text(fallback)));
      widget = text;
    } else if (input.type == "int") {
      auto* spin = new QSpinBox(page);
      // The range must be set before the default is written. A new QSpinBox runs from 0 to 99, so
      // a default of 250 would be clamped to 99.
      spin->setRange(NUMBER_FIELD_UNSET, NUMBER_FIELD_LIMIT);
      spin->setSpecialValueText(QStringLiteral(" "));  // shown while nothing is entered
      set_add_field_value(spin, fallback);
      widget = spin;
    } else if (input.type == "float") {
      auto* spin = new QDoubleSpinBox(page);
      // The precision comes first because QDoubleSpinBox rounds its bounds and values to it. A
      // default of 1.23456 is held as 1.235.
      spin->setDecimals(3);
      spin->setRange(NUMBER_FIELD_UNSET, NUMBER_FIELD_LIMIT);
      spin->setSpecialValueText(QStringLiteral(" "));
      set_add_field_value(spin, fallback);
      widget = spin;
    } else if (input.type == "date") {
      widget = date_edit("", label, page);
    } else {
      auto* line = new QLineEdit(page);
      if (!fallback.is_null()) line->setText(qstr(scalar_text(fallback)));
      widget = line;
    }
    // Building the name from the key gives each distinct key its own object name: "volume" becomes
    // operationsAddField_volume.
    widget->setObjectName(qstr("operationsAddField_" + input.key));
    widget->setAccessibleName(label);
    auto* label_widget = new QLabel(label, page);
    label_widget->setBuddy(widget);
    // Inserting at the running index pushes the button row down each time, so the button stays
    // last and the fields keep the order of their definitions.
    add_form->insertRow(row++, label_widget, widget);
    input.label = label_widget;
    input.widget = widget;
    add_inputs.push_back(std::move(input));
  }
  // The tab order follows the rows.
  QWidget* previous = w.add_date;
  // Links the inputs pairwise: date, first field, second field, then the button. New widgets join
  // the end of the focus chain, so without this Tab would reach the button before the fields. With
  // no fields the date links straight to the button.
  for (const AddFieldInput& input : add_inputs) {
    QWidget::setTabOrder(previous, input.widget);
    previous = input.widget;
  }
  QWidget::setTabOrder(previous, w.add_button);
}

// Refreshes only the choice fields, from the options kept at the last rebuild and the current hint
// rows for the key. The widgets themselves stay, so pointers in add_inputs remain valid.
void OperationsPanel::Impl::refill_option_combos() {
  for (AddFieldInput& input : add_inputs) {
    auto* combo = qobject_cast<QComboBox*>(input.widget);
    if (!combo) continue;
    fill_choice_combo(combo, input.options, input.required, choice_hint_rows(input.key));
  }
}

// Pairs each raw value with its key and declared type and leaves the interpretation to
// collect_form_fields. No input is changed.
Value OperationsPanel::Impl::collect_add_fields() const {
  std::vector<FormFieldInput> inputs;
  for (const AddFieldInput& input : add_inputs)
    inputs.push_back(FormFieldInput{input.key, input.type, add_field_raw_value(input.widget)});
  return collect_form_fields(inputs);
}

// --- Today defaults ------------------------------------------------------------------

std::vector<QDateEdit*> OperationsPanel::Impl::date_edits() const {
  // The order matters within one pass: apply_today_defaults uses positions in this list as
  // indexes. The three fixed dates come first, then the add form's own date fields in row order.
  std::vector<QDateEdit*> out = {w.add_date, w.takeout_date, w.move_date};
  for (const AddFieldInput& input : add_inputs)
    if (auto* date = qobject_cast<QDateEdit*>(input.widget)) out.push_back(date);
  return out;
}

// Moves date fields on to the current day, but only those that today.roll picks from the dates
// shown. The staging methods call this before they read a date, so a window left open overnight is
// brought up to date first.
void OperationsPanel::Impl::apply_today_defaults() {
  const std::vector<QDateEdit*> edits = date_edits();
  std::vector<Date> shown;
  shown.reserve(edits.size());
  for (QDateEdit* edit : edits) shown.push_back(from_qdate(edit->date()));
  // The clock is read once, so the fields that roll all get the same day even if midnight passes
  // during the loop.
  const Date now = platform::local_today();
  for (std::size_t index : today.roll(now, shown)) edits[index]->setDate(to_qdate(now));
}

// --- The staged-add lock -------------------------------------------------------------

void OperationsPanel::Impl::reset_add_form() {
  apply_today_defaults();
  // Goes back to the lowest allowed box, but never asks for less than 1.
  w.add_box->setValue(std::max(1, w.add_box->minimum()));
  w.add_positions->clear();
  w.add_date->setDate(today_qdate());
  for (AddFieldInput& input : add_inputs) {
    if (auto* combo = qobject_cast<QComboBox*>(input.widget)) {
      // A choice field takes only a text default, as in rebuild_add_rows. Any other kind counts as
      // none and selects the first entry.
      const Value& fallback = input.definition.get("default");
      set_add_field_value(combo, fallback.is_string() ? fallback : Value());
    } else {
      set_add_field_value(input.widget, input.definition.get("default"));
    }
  }
}

// Locks or frees the whole add form, button included. A disabled field gets no key presses, so
// Enter in the positions field cannot stage while the form is locked.
void OperationsPanel::Impl::set_add_inputs_enabled(bool enabled) {
  w.add_box->setEnabled(enabled);
  w.add_positions->setEnabled(enabled);
  w.add_date->setEnabled(enabled);
  w.add_button->setEnabled(enabled);
  for (const AddFieldInput& input : add_inputs) input.widget->setEnabled(enabled);
}

// Shows an already staged add in the form and locks it, so the form displays the plan's item and
// cannot stage it again. An item that yields no signature only releases the current lock and
// leaves the form's contents alone.
void OperationsPanel::Impl::mirror_add_item(const Value& item, const std::string& source) {
  std::optional<AddItemSignature> signature = add_item_signature(item);
  if (!signature) {
    clear_lock();
    return;
  }
  // Starting from defaults means that a box out of range or an unreadable date below leaves a
  // default in place, not what the user typed earlier.
  reset_add_form();
  std::vector<QObject*> quiet = {w.add_box, w.add_positions, w.add_date};
  for (const AddFieldInput& input : add_inputs) quiet.push_back(input.widget);
  std::vector<bool> was;
  // blockSignals returns the previous state, which is kept so that an input already blocked by
  // someone else stays blocked afterwards.
  for (QObject* o : quiet) was.push_back(o->blockSignals(true));

  if (signature->box >= w.add_box->minimum() && signature->box <= w.add_box->maximum())
    w.add_box->setValue(static_cast<int>(signature->box));
  std::vector<std::string> shown;
  for (std::int64_t p : signature->positions) shown.push_back(pos_to_display(p, layout_value));
  w.add_positions->setText(qstr(join_texts(shown, ",")));
  const Value& payload = item.get("payload");
  Value date = payload.get("stored_at");
  // stored_at wins, and frozen_at is read only when the first is missing or blank.
  if (trimmed_str(date).empty()) date = payload.get("frozen_at");
  const QDate parsed = QDate::fromString(qstr(trimmed_str(date)), DATE_FORMAT);
  if (parsed.isValid()) w.add_date->setDate(parsed);
  const Value& values = payload.get("fields");
  // A key the item does not carry reads as null and blanks its input, so the form never mixes the
  // item's values with defaults.
  for (AddFieldInput& input : add_inputs) set_add_field_value(input.widget, values.get(input.key));

  for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i]->blockSignals(was[i]);
  q.set_mode(QStringLiteral("add"));
  // The signature marks the form as locked, and the source records who locked it, so that
  // clear_lock can release on behalf of one source only.
  lock_signature = std::move(signature);
  lock_source = source;
  set_add_inputs_enabled(false);
}

// Does nothing when there is no lock. If a source is named, only a lock from that source is
// released: one set by "overview" survives a call naming another. The mirrored values stay in the
// form and become editable.
void OperationsPanel::Impl::clear_lock(const std::string& only_source) {
  if (!lock_signature) return;
  if (!only_source.empty() && lock_source != only_source) return;
  lock_signature.reset();
  lock_source.clear();
  set_add_inputs_enabled(true);
}

// --- Prefills ------------------------------------------------------------------------

void OperationsPanel::set_add_prefill(const Value& prefill) {
  // Anything but a map is ignored before the form or its lock is touched.
  if (!prefill.is_map()) return;
  std::optional<std::pair<std::int64_t, std::int64_t>> active;
  if (d_->overview) {
    if (auto slot = d_->overview->selected_slot()) active = std::make_pair(slot->box, slot->position);
  }
  // Kept in a local because the pointer found next may point into this list and is used after the
  // search.
  const Value items = d_->store->list_items();
  if (const Value* staged = find_staged_add_for_prefill(items, prefill, active)) {
    d_->mirror_add_item(*staged, "overview");
    return;
  }
  // The slot is not staged yet, so an earlier mirror must let go first, or the prefilled fields
  // would stay disabled.
  d_->clear_lock();
  if (auto box = to_int(prefill.get("box"))) d_->w.add_box->setValue(static_cast<int>(*box));
  const Value& positions = prefill.get("positions");
  if (positions.is_list()) {
    std::vector<std::int64_t> values;
    for (const Value& p : positions.as_list())
      if (auto n = to_int(p)) values.push_back(*n);
    std::sort(values.begin(), values.end());
    // unique drops only neighbouring duplicates, hence the sort before it: 5, 2, 5 becomes 2, 5.
    // Entries that are not numbers were already left out, and an empty list clears the field.
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::vector<std::string> shown;
    for (std::int64_t p : values) shown.push_back(pos_to_display(p, d_->layout_value));
    d_->w.add_positions->setText(qstr(join_texts(shown, ",")));
  } else if (prefill.contains("position") && !prefill.get("position").is_null()) {
    // A single position is used only when there is no list. With neither, the text in the field
    // stays as it is.
    d_->w.add_positions->setText(qstr(position_display_text(prefill.get("position"), d_->layout_value, "")));
  }
  set_mode(QStringLiteral("add"));
}

}  // namespace tundrel
