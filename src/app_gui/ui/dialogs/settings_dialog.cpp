/*
 * Builds and runs the settings dialog: four group boxes stacked on one scrolling page, beside a
 * list that jumps to a section and follows the page as it scrolls. The widgets are filled from the
 * dialog's own config_ and hold the user's edits until get_submission() reads them back; accept()
 * first validates the chosen inventory file and keeps the dialog open if that fails. Dataset
 * actions work differently: they run at once through callbacks, and the path they return is
 * written into the path field and the dataset combo. That field is the current choice, while
 * initial_path_ remembers which dataset counts as the open one.
 */
#include "app_gui/ui/dialogs/settings_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <stdexcept>

#include "app_gui/ai_provider_catalog.h"
#include "app_gui/application/gui_write_guard.h"
#include "app_gui/error_localizer.h"
#include "app_gui/gui_config.h"
#include "app_gui/resources.h"
#include "app_gui/ui/dialogs/custom_fields_dialog.h"
#include "app_gui/ui/dialogs/dataset_dialogs.h"
#include "app_gui/ui/dialogs/message_boxes.h"
#include "app_gui/ui/icons.h"
#include "app_gui/ui/ui_text.h"
#include "app_gui/ui_scale.h"
#include "lib/base/helpers.h"
#include "lib/base/text_utils.h"

namespace tundrel {

namespace {

// Milliseconds for which the copy button keeps its "copied" text before the timer in
// copy_skill_template() restores the normal label.
constexpr int kSkillCopiedMs = 1800;
// Used both in the prompt's text and as the expected answer, so what the user is told to type and
// what is checked cannot drift apart.
constexpr const char* kRemovalPhrase = "DELETE";

// The usual look of a provider's key, so a pasted value of the wrong kind stands out.
QString key_format_placeholder(std::string_view provider) {
  if (provider == "deepseek") return QStringLiteral("sk-...");
  if (provider == "minimax") return QStringLiteral("eyJ...");
  if (provider == "zhipu") return QStringLiteral("xxxxxxxx.xxxx...");
  return QStringLiteral("...");
}

// The row has no owner yet. It is meant to go straight into row_widget(), whose setLayout() takes
// it over together with the widgets added to it. The margins are zero because the surrounding form
// layout already spaces its rows.
QHBoxLayout* bare_row() {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  return row;
}

// The new widget has no parent until QFormLayout::addRow() adopts it, so the result must be handed
// to a form.
QWidget* row_widget(QLayout* layout) {
  auto* w = new QWidget();
  w->setLayout(layout);
  return w;
}

std::string lower_stage(const std::string& stage) { return lower_trimmed(stage); }

}  // namespace

SettingsDialog::SettingsDialog(QWidget* parent, const Value& config, FileStore& store,
                               SettingsDialogCallbacks callbacks, SettingsDialogOptions options)
    : QDialog(parent),
      config_(config.is_map() ? config : Value::make_map()),
      store_(store),
      callbacks_(std::move(callbacks)),
      options_(std::move(options)) {
  // This is the one callback that must be set, because on_import_existing_data() calls it
  // unchecked. The others are optional: their buttons are disabled or their calls skipped when
  // they are empty.
  if (!callbacks_.on_import_existing_data)
    throw std::invalid_argument("SettingsDialog needs on_import_existing_data");
  datasets_ = options_.dataset_use_case ? options_.dataset_use_case : std::make_shared<SettingsDatasetUseCase>(store_);
  // The override is written into the use case object itself, so an injected one that is shared
  // elsewhere keeps it too. It has to come before the first normalized() call below, which goes
  // through this member.
  if (options_.normalize_path) datasets_->normalize_path = options_.normalize_path;
  validation_ =
      options_.validation_use_case ? options_.validation_use_case : std::make_shared<SettingsValidationUseCase>(store_);
  // The write guard reaches only the use case built here; an injected one is used as it is.
  // open_custom_fields_editor() also asks the guard itself before loading anything.
  custom_fields_ = options_.custom_fields_use_case
                       ? options_.custom_fields_use_case
                       : std::make_shared<CustomFieldsUseCase>(store_, options_.write_guard);
  // The baseline for accept(), which hands it to the validation next to the chosen path. It is
  // normalized because on_rename_dataset() compares it as a plain string with another normalized
  // path.
  initial_path_ = normalized(qstr(str_or_empty(config_.get("yaml_path"))));
  // Kept apart from the combo, which offers only fixed steps, so that a configured value between
  // them survives a visit to the dialog.
  configured_scale_ = coerce_ui_scale(config_.get("ui_scale"), 1.0);

  setObjectName("settingsDialog");
  setWindowTitle(ui_t("settings.title"));
  setMinimumSize(860, 650);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(8);
  auto* body = new QHBoxLayout();
  body->setSpacing(12);
  nav_ = new QListWidget(this);
  nav_->setObjectName("settingsNav");
  nav_->setFixedWidth(120);
  // Without focus the list is skipped by the Tab key, while mouse clicks still select a section.
  nav_->setFocusPolicy(Qt::NoFocus);
  body->addWidget(nav_);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("settingsScroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  auto* content = new QWidget(scroll_);
  content->setObjectName("settingsContent");
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 8, 0);
  column->setSpacing(16);
  scroll_->setWidget(content);
  body->addWidget(scroll_, 1);
  layout->addLayout(body, 1);

  // The order of these calls sets both the order on the page and the row numbers in the list. The
  // data section is built while ok_ and the other sections' widgets do not exist yet, so nothing
  // in it may trigger a handler that uses them.
  add_section(build_data_section());
  add_section(build_ai_section());
  add_section(build_local_api_section());
  add_section(build_preferences_section());
  column->addStretch(1);

  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(ui_t("common.ok"), QDialogButtonBox::AcceptRole);
  ok_->setObjectName("settingsOkButton");
  buttons->addButton(ui_t("common.cancel"), QDialogButtonBox::RejectRole);
  // Accepting goes through the override here, which may refuse to close; rejecting goes straight
  // to QDialog and applies nothing.
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  // The first row is selected before the two connections below exist, so opening the dialog does
  // not move the page.
  syncing_sections_ = true;
  nav_->setCurrentRow(0);
  syncing_sections_ = false;
  connect(nav_, &QListWidget::currentRowChanged, this, &SettingsDialog::on_section_selected);
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, &SettingsDialog::on_page_scrolled);

  // Has to wait for all sections: the text view belongs to the local API section, but the language
  // that picks the text comes from the combo in the preferences section.
  render_skill_template();
  // The path field was filled before the OK button existed, so the button's first state is worked
  // out here.
  refresh_ok_button();
}

SettingsDialog::~SettingsDialog() = default;

// Appends the group to sections_, to the page and to the list in one go, so row i of nav_ always
// stands for sections_[i]. Both scroll handlers rely on that match. An empty title becomes "-" to
// leave something visible to click.
void SettingsDialog::add_section(QGroupBox* group) {
  sections_.push_back(group);
  scroll_->widget()->layout()->addWidget(group);
  const QString title = group->title();
  nav_->addItem(title.isEmpty() ? QStringLiteral("-") : title);
}

// Both steps are needed: the event filter makes wheel events pass through eventFilter(), and the
// list tells it which widgets should give them up. The stored pointers are only compared there.
void SettingsDialog::ignore_wheel(QWidget* widget) {
  wheel_ignoring_.push_back(widget);
  widget->installEventFilter(this);
}

// Redirects wheel events from the listed combos and spin boxes to the page. The prompt editor is a
// special case: it scrolls its own text while it has focus and lets the page scroll otherwise. Its
// events arrive at the viewport, but focus belongs to the editor, hence the two different objects
// in the test. The null check matters because filters are installed on earlier widgets before
// prompt_edit_ is created.
bool SettingsDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel) {
    const bool ignoring = std::find(wheel_ignoring_.begin(), wheel_ignoring_.end(), watched) != wheel_ignoring_.end();
    const bool idle_prompt = prompt_edit_ && watched == prompt_edit_->viewport() && !prompt_edit_->hasFocus();
    if (ignoring || idle_prompt) {
      // The page scrolls instead of the value changing under the pointer.
      QCoreApplication::sendEvent(scroll_->verticalScrollBar(), event);
      // Returning true ends the event here; otherwise the combo or spin box would also act on it
      // and change its value.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Paths in this class are compared as strings, so both sides of a comparison have to pass through
// here first.
std::string SettingsDialog::normalized(const QString& text) const {
  return datasets_->normalize_path(stdstr(text)).string();
}

// --- Data --------------------------------------------------------------------------------------

QGroupBox* SettingsDialog::build_data_section() {
  auto* group = new QGroupBox(ui_t("settings.data"));
  group->setObjectName("settingsDataSection");
  auto* form = new QFormLayout(group);

  // Shows the configured path as written, without normalizing it; the handlers that compare or
  // pass on a dataset path normalize it when they read it. The field is read-only, and
  // set_inventory_path() is what changes it later.
  yaml_edit_ = new QLineEdit(qstr(str_or_empty(config_.get("yaml_path"))), group);
  yaml_edit_->setObjectName("settingsInventoryFileEdit");
  yaml_edit_->setReadOnly(true);
  new_button_ = new QPushButton(get_icon(Icons::FILE_PLUS, 14), ui_t("main.new"), group);
  new_button_->setObjectName("settingsNewDatasetButton");
  new_button_->setMinimumWidth(60);
  new_button_->setEnabled(static_cast<bool>(callbacks_.on_create_new_dataset));
  auto* file_row = bare_row();
  file_row->addWidget(yaml_edit_, 1);
  file_row->addWidget(new_button_);
  form->addRow(info_label(ui_t("settings.inventoryFile"), ui_t("settings.inventoryFileLockedHint")),
               row_widget(file_row));
  connect(yaml_edit_, &QLineEdit::textChanged, this, &SettingsDialog::refresh_ok_button);
  connect(new_button_, &QPushButton::clicked, this, &SettingsDialog::on_create_dataset);

  data_root_edit_ = new QLineEdit(qstr(str_or_empty(config_.get("data_root"))), group);
  data_root_edit_->setObjectName("settingsDataRootEdit");
  data_root_edit_->setReadOnly(true);
  change_root_button_ = new QPushButton(ui_t("settings.changeDataRoot"), group);
  change_root_button_->setObjectName("settingsChangeDataRootButton");
  change_root_button_->setEnabled(static_cast<bool>(callbacks_.on_change_data_root));
  auto* root_row = bare_row();
  root_row->addWidget(data_root_edit_, 1);
  root_row->addWidget(change_root_button_);
  form->addRow(info_label(ui_t("settings.dataRoot"), ui_t("settings.dataRootHint")), row_widget(root_row));
  connect(change_root_button_, &QPushButton::clicked, this, &SettingsDialog::on_change_data_root);

  dataset_combo_ = new QComboBox(group);
  dataset_combo_->setObjectName("settingsDatasetCombo");
  ignore_wheel(dataset_combo_);
  rename_button_ = new QPushButton(ui_t("settings.renameDataset"), group);
  rename_button_->setObjectName("settingsRenameDatasetButton");
  delete_button_ = new QPushButton(ui_t("settings.deleteDataset"), group);
  delete_button_->setObjectName("settingsDeleteDatasetButton");
  auto* switch_row = bare_row();
  switch_row->addWidget(dataset_combo_, 1);
  switch_row->addWidget(rename_button_);
  switch_row->addWidget(delete_button_);
  form->addRow(new QLabel(ui_t("settings.datasetSwitch")), row_widget(switch_row));
  // Item data holds the full path while the item text is only a label. An index of -1 means the
  // combo has no current item, and the path field then keeps its text.
  connect(dataset_combo_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index < 0) return;
    set_inventory_path(stdstr(dataset_combo_->itemData(index).toString()));
  });
  connect(rename_button_, &QPushButton::clicked, this, &SettingsDialog::on_rename_dataset);
  connect(delete_button_, &QPushButton::clicked, this, &SettingsDialog::on_delete_dataset);
  // Comes after the rename and delete buttons are made, since the rebuild also enables or disables
  // them.
  rebuild_dataset_choices(initial_path_);

  custom_fields_button_ = new QPushButton(ui_t("main.manageCustomFields"), group);
  custom_fields_button_->setObjectName("settingsCustomFieldsButton");
  manage_boxes_button_ = new QPushButton(ui_t("main.manageBoxes"), group);
  manage_boxes_button_->setObjectName("settingsManageBoxesButton");
  manage_boxes_button_->setEnabled(static_cast<bool>(callbacks_.on_manage_boxes));
  import_button_ = new QPushButton(ui_t("main.importExistingDataTitle"), group);
  import_button_->setObjectName("settingsImportButton");
  import_button_->setToolTip(ui_t("main.importExistingDataHint"));
  export_button_ = new QPushButton(get_icon(Icons::DOWNLOAD, 14), ui_t("operations.exportFullCsv"), group);
  export_button_->setObjectName("settingsExportCsvButton");
  export_button_->setToolTip(ui_t("operations.exportFullCsvHint"));
  export_button_->setEnabled(static_cast<bool>(callbacks_.on_export_inventory_csv));
  auto* tools = bare_row();
  for (QPushButton* b : {custom_fields_button_, manage_boxes_button_, import_button_, export_button_})
    tools->addWidget(b);
  tools->addStretch(1);
  form->addRow(row_widget(tools));
  // This button stays enabled whatever the path is; the handler checks the file and the write lock
  // and tells the user what is in the way.
  connect(custom_fields_button_, &QPushButton::clicked, this, &SettingsDialog::open_custom_fields_editor);
  connect(manage_boxes_button_, &QPushButton::clicked, this, [this] {
    if (callbacks_.on_manage_boxes) callbacks_.on_manage_boxes(stdstr(yaml_edit_->text().trimmed()));
  });
  connect(import_button_, &QPushButton::clicked, this, &SettingsDialog::on_import_existing_data);
  connect(export_button_, &QPushButton::clicked, this, [this] {
    if (callbacks_.on_export_inventory_csv)
      callbacks_.on_export_inventory_csv(this, stdstr(yaml_edit_->text().trimmed()));
  });
  return group;
}

// Needs ok_, which the constructor creates only after the sections. It runs on each change of the
// path field and whenever set_inventory_path() is called.
void SettingsDialog::refresh_ok_button() {
  ok_->setEnabled(datasets_->is_valid_inventory_file_path(stdstr(yaml_edit_->text().trimmed())));
}

// Refills the combo and selects the index the use case reports for the given path. It leaves the
// path field alone, so the callers that change the dataset set that field first.
void SettingsDialog::rebuild_dataset_choices(const std::string& selected) {
  const DatasetComboItems choices = datasets_->build_dataset_choices(selected);
  {
    // clear(), addItem() and setCurrentIndex() can each change the current index. Unblocked, the
    // connected handler would overwrite the path field with whichever item is current for a
    // moment, and during construction it would reach the OK button before it exists.
    const QSignalBlocker block(dataset_combo_);
    dataset_combo_->clear();
    for (const auto& [label, path] : choices.items) dataset_combo_->addItem(qstr(label), qstr(path.string()));
    if (!choices.items.empty()) dataset_combo_->setCurrentIndex(choices.current_index);
  }
  // Rename and delete need both a dataset to act on and a callback to do the work.
  const bool any = dataset_combo_->count() > 0;
  rename_button_->setEnabled(any && static_cast<bool>(callbacks_.on_rename_dataset));
  delete_button_->setEnabled(any && static_cast<bool>(callbacks_.on_delete_dataset));
}

void SettingsDialog::set_inventory_path(const std::string& path) {
  yaml_edit_->setText(qstr(path));
  // setText() emits textChanged only if the text differs, so this call makes sure the button is
  // checked again when the same path is set twice.
  refresh_ok_button();
}

void SettingsDialog::on_create_dataset() {
  if (!callbacks_.on_create_new_dataset) return;
  std::optional<std::string> created = callbacks_.on_create_new_dataset(true);
  // No value or a blank one means no dataset was created, and the current choice stays.
  if (!created || trim_text(*created).empty()) return;
  const std::string path = normalized(qstr(*created));
  set_inventory_path(path);
  rebuild_dataset_choices(path);
}

// The callback does the move and reports back in a map. Each key is optional: a blank or absent
// "data_root" or "yaml_path" leaves the matching field as it was, and a result that is not a map
// changes nothing at all.
void SettingsDialog::on_change_data_root() {
  if (!callbacks_.on_change_data_root) return;
  const Value result = callbacks_.on_change_data_root(stdstr(data_root_edit_->text()));
  if (!result.is_map()) return;
  const std::string root = trimmed_str(result.get("data_root"));
  if (!root.empty()) {
    data_root_edit_->setText(qstr(root));
    config_.set("data_root", Value(root));
  }
  const std::string yaml = trimmed_str(result.get("yaml_path"));
  if (!yaml.empty()) {
    const std::string path = normalized(qstr(yaml));
    set_inventory_path(path);
    // The dataset reported for the new root becomes the baseline as well, so accept() validates it
    // as the open dataset and not as a switch away from the old path.
    initial_path_ = path;
  }
  // Runs even if no new path came back, because the list of datasets may differ under the new
  // root.
  rebuild_dataset_choices(normalized(yaml_edit_->text()));
}

// Asks for a name, lets the callback do the rename, then follows the path it returns. Cancelling,
// an exception or a blank result each leave the field, the combo and initial_path_ untouched.
void SettingsDialog::on_rename_dataset() {
  if (!callbacks_.on_rename_dataset) return;
  const std::string current = normalized(yaml_edit_->text());
  if (current.empty()) return;
  std::optional<QString> name = ask_dataset_rename_name(this, qstr(datasets_->managed_dataset_name(current)));
  if (!name) return;
  std::string renamed;
  // The callback reports failure by throwing. It is caught here so that the user sees the reason
  // and the exception does not travel through Qt's signal delivery.
  try {
    renamed = callbacks_.on_rename_dataset(current, stdstr(*name));
  } catch (const std::exception& e) {
    show_warning_message(this, ui_t("settings.renameDataset"),
                         ui_t("settings.renameDatasetFailed", vmap({{"error", std::string(e.what())}})));
    return;
  }
  if (trim_text(renamed).empty()) return;
  const std::string path = normalized(qstr(renamed));
  // The open dataset under its new name is still the open dataset.
  if (current == initial_path_) initial_path_ = path;
  set_inventory_path(path);
  rebuild_dataset_choices(path);
}

// Takes the same steps as a rename, but the callback returns the path of the dataset to show next.
// That is a different dataset, so initial_path_ is not moved along with it.
void SettingsDialog::on_delete_dataset() {
  if (!callbacks_.on_delete_dataset) return;
  const std::string current = normalized(yaml_edit_->text());
  if (current.empty()) return;
  if (!confirm_dataset_delete(this, qstr(datasets_->managed_dataset_name(current)))) return;
  std::string next;
  try {
    next = callbacks_.on_delete_dataset(current);
  } catch (const std::exception& e) {
    show_warning_message(this, ui_t("settings.deleteDataset"),
                         ui_t("settings.deleteDatasetFailed", vmap({{"error", std::string(e.what())}})));
    return;
  }
  if (trim_text(next).empty()) return;
  const std::string path = normalized(qstr(next));
  set_inventory_path(path);
  rebuild_dataset_choices(path);
}

void SettingsDialog::on_import_existing_data() {
  // Safe to call without a check, since the constructor refuses to build the dialog without this
  // callback.
  const std::string stage = callbacks_.on_import_existing_data(this);
  // The assistant takes over: nothing of this dialog is applied.
  if (lower_stage(stage) == "awaiting_ai") reject();
}

// --- AI ------------------------------------------------------------------------------------------

QGroupBox* SettingsDialog::build_ai_section() {
  auto* group = new QGroupBox(ui_t("settings.ai"));
  group->setObjectName("settingsAiSection");
  auto* form = new QFormLayout(group);
  const Value& keys = config_.get("api_keys");
  // One row per provider, in table order; key_rows_ keeps that order, and so do the keys in
  // get_submission().
  for (const AiProviderDefaults& provider : ai_provider_defaults()) {
    const QString name = qstr(provider.display_name).toHtmlEscaped();
    const QString env = qstr(provider.env_key).toHtmlEscaped();
    auto* label = new QLabel(group);
    // help_url may be null, and a std::string must not be built from a null pointer.
    const std::string help = provider.help_url ? provider.help_url : "";
    if (!help.empty()) {
      // Rich text is needed for the link, so every inserted piece is HTML-escaped. The plain
      // branch below turns markup off and can use the raw strings.
      label->setTextFormat(Qt::RichText);
      label->setText(QStringLiteral("<a href=\"%1\">%2</a> (%3):").arg(qstr(help).toHtmlEscaped(), name, env));
      label->setOpenExternalLinks(true);
      label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    } else {
      label->setTextFormat(Qt::PlainText);
      label->setText(QStringLiteral("%1 (%2):").arg(qstr(provider.display_name), qstr(provider.env_key)));
    }
    auto* edit = new QLineEdit(qstr(str_or_empty(keys.get(provider.id))), group);
    edit->setObjectName(QStringLiteral("settingsApiKeyEdit_%1").arg(qstr(provider.id)));
    // Each key starts locked and masked; toggle_key_lock() flips both settings together.
    edit->setReadOnly(true);
    edit->setEchoMode(QLineEdit::Password);
    edit->setPlaceholderText(key_format_placeholder(provider.id));
    auto* lock = new QToolButton(group);
    lock->setObjectName("inlineLockBtn");
    lock->setIcon(get_icon(Icons::LOCK, 14));
    lock->setFixedSize(20, 20);
    lock->setToolTip(ui_t("operations.edit"));
    auto* row = bare_row();
    row->addWidget(edit, 1);
    row->addWidget(lock);
    form->addRow(label, row_widget(row));
    key_rows_.push_back({provider.id, edit, lock});
    // The lambda captures an index, not a reference to the row, because later push_back() calls
    // could move the stored rows.
    const std::size_t index = key_rows_.size() - 1;
    connect(lock, &QToolButton::clicked, this, [this, index] { toggle_key_lock(key_rows_[index]); });
  }
  const QString hint = ui_t("settings.apiKeyHint");
  if (!hint.isEmpty()) {
    QLabel* hint_label = create_wrapping_label(hint, false, DEFAULT_DIALOG_TEXT_WIDTH, group);
    hint_label->setProperty("role", "settingsHint");
    form->addRow(hint_label);
  }

  const Value& ai = config_.get("ai");
  const std::string provider = normalize_ai_provider(str_or_empty(ai.get("provider")));
  provider_combo_ = new QComboBox(group);
  provider_combo_->setObjectName("settingsProviderCombo");
  for (const AiProviderDefaults& p : ai_provider_defaults()) provider_combo_->addItem(qstr(p.display_name), qstr(p.id));
  // findData() gives -1 for a provider that is not in the list, and max() turns that into the
  // first entry.
  provider_combo_->setCurrentIndex(std::max(0, provider_combo_->findData(qstr(provider))));
  ignore_wheel(provider_combo_);
  form->addRow(ui_t("settings.aiProvider"), provider_combo_);

  model_combo_ = new QComboBox(group);
  model_combo_->setObjectName("settingsModelPreview");
  // Editable, so a model outside the list can be typed. NoInsert keeps such typed names from being
  // added to the list.
  model_combo_->setEditable(true);
  model_combo_->setInsertPolicy(QComboBox::NoInsert);
  ignore_wheel(model_combo_);
  form->addRow(ui_t("settings.aiModel"), model_combo_);
  std::string wanted = trimmed_str(ai.get("model"));
  // The saved model is kept if there is one. The connection below is made after this, so picking
  // the saved provider above does not replace that model; a later change of provider does, and
  // selects the new provider's default.
  fill_models(provider, wanted.empty() ? default_ai_model(provider) : wanted);
  connect(provider_combo_, &QComboBox::currentIndexChanged, this, [this](int) {
    const std::string id = stdstr(provider_combo_->currentData().toString());
    fill_models(id, default_ai_model(id));
  });

  steps_spin_ = new QSpinBox(group);
  steps_spin_->setObjectName("settingsMaxStepsSpin");
  steps_spin_->setRange(1, static_cast<int>(MAX_AGENT_STEPS));
  // A bool is sorted out before to_int(), so that true is not taken for a number. A missing or
  // unusable value falls back to DEFAULT_MAX_STEPS. The clamp works on 64 bits before the cast to
  // int: 0 becomes 1, and a value too large for an int becomes MAX_AGENT_STEPS and does not wrap.
  const std::optional<std::int64_t> steps = ai.get("max_steps").is_bool() ? std::nullopt : to_int(ai.get("max_steps"));
  steps_spin_->setValue(static_cast<int>(std::clamp<std::int64_t>(steps.value_or(DEFAULT_MAX_STEPS), 1, MAX_AGENT_STEPS)));
  ignore_wheel(steps_spin_);
  form->addRow(ui_t("settings.aiMaxSteps"), steps_spin_);

  thinking_check_ = new QCheckBox(group);
  thinking_check_->setObjectName("settingsThinkingCheck");
  const Value& thinking = ai.get("thinking_enabled");
  // Thinking is on by default: only a stored false clears the box. A missing value, or one of
  // another type such as 0 or "no", leaves it ticked.
  thinking_check_->setChecked(!(thinking.is_bool() && !thinking.as_bool()));
  thinking_check_->setToolTip(ui_t("settings.aiThinkingHint"));
  form->addRow(ui_t("settings.aiThinking"), thinking_check_);

  prompt_edit_ = new QPlainTextEdit(qstr(str_or_empty(ai.get("custom_prompt"))), group);
  prompt_edit_->setObjectName("settingsCustomPromptEdit");
  prompt_edit_->setMaximumHeight(100);
  prompt_edit_->setPlaceholderText(ui_t("settings.customPromptPlaceholder"));
  // Wheel events go to the viewport of a scrolling editor, so a filter on the editor itself would
  // miss them.
  prompt_edit_->viewport()->installEventFilter(this);
  form->addRow(info_label(ui_t("settings.customPrompt"), ui_t("settings.customPromptHint")), prompt_edit_);
  return group;
}

// Returns nullptr for a provider without a row, so callers need to check. The dialog keeps
// ownership of the field.
QLineEdit* SettingsDialog::api_key_edit(const std::string& provider) const {
  for (const KeyRow& row : key_rows_)
    if (row.provider == provider) return row.edit;
  return nullptr;
}

QToolButton* SettingsDialog::api_key_lock(const std::string& provider) const {
  for (const KeyRow& row : key_rows_)
    if (row.provider == provider) return row.lock;
  return nullptr;
}

// The field's read-only flag is the lock state; there is no separate one to keep in step. Locking
// again keeps the typed text and only hides it, and the key leaves the dialog through
// get_submission().
void SettingsDialog::toggle_key_lock(KeyRow& row) {
  if (row.edit->isReadOnly()) {
    row.edit->setReadOnly(false);
    row.edit->setEchoMode(QLineEdit::Normal);
    row.lock->setIcon(get_icon(Icons::UNLOCK, 14));
    row.edit->setFocus();
    row.edit->selectAll();
  } else {
    row.edit->setReadOnly(true);
    row.edit->setEchoMode(QLineEdit::Password);
    row.lock->setIcon(get_icon(Icons::LOCK, 14));
  }
}

// Rebuilds the model list for a provider and selects the wanted model. The list holds the
// provider's known models, then its default, then the wanted model if it is still missing, so a
// saved model that the table does not know stays selectable.
void SettingsDialog::fill_models(const std::string& provider, const std::string& wanted_model) {
  const AiProviderDefaults& row = ai_provider_row(provider);
  const QString fallback = qstr(row.model);
  QStringList models;
  QSet<QString> seen;
  auto add = [&](const QString& model) {
    const QString m = model.trimmed();
    // Duplicates are found without regard to case, and the first spelling wins: "Abc-1" followed
    // by "abc-1" gives one entry, "Abc-1".
    if (m.isEmpty() || seen.contains(m.toLower())) return;
    seen.insert(m.toLower());
    models << m;
  };
  for (const char* m : row.models) add(qstr(m));
  add(fallback);
  QString target = qstr(normalize_ai_model(provider, wanted_model));
  if (target.isEmpty()) target = fallback;
  if (!seen.contains(target.toLower())) models << target;
  const QSignalBlocker block(model_combo_);
  model_combo_->clear();
  model_combo_->addItems(models);
  // The first search is case-sensitive, the second is not. If the list has "Abc-1" and the target
  // is "abc-1", the target was not appended above, the first search gives -1 and the second finds
  // "Abc-1".
  int index = model_combo_->findText(target);
  if (index < 0) index = model_combo_->findText(target, Qt::MatchFixedString);
  if (index >= 0)
    model_combo_->setCurrentIndex(index);
  else
    model_combo_->setEditText(target);
  // Visible once the user clears the field; get_submission() then sends the provider's default
  // model in place of the empty text.
  model_combo_->lineEdit()->setPlaceholderText(fallback);
}

// --- Local API -------------------------------------------------------------------------------------

QGroupBox* SettingsDialog::build_local_api_section() {
  auto* group = new QGroupBox(ui_t("settings.localApi"));
  group->setObjectName("settingsLocalApiSection");
  auto* form = new QFormLayout(group);
  const Value& open_api = config_.get("open_api");

  open_api_check_ = new QCheckBox(group);
  open_api_check_->setObjectName("settingsLocalApiCheck");
  open_api_check_->setChecked(truthy(open_api.get("enabled")));
  form->addRow(info_label(ui_t("settings.localApiEnabled"), ui_t("settings.localApiHint")), open_api_check_);

  port_spin_ = new QSpinBox(group);
  port_spin_->setObjectName("settingsLocalApiPortSpin");
  port_spin_->setRange(1024, 65535);
  // Clamped as a 64-bit number before it is narrowed to int: 80 becomes 1024 and 70000 becomes
  // 65535.
  const std::int64_t port = settings_local_api_port(open_api);
  port_spin_->setValue(static_cast<int>(std::clamp<std::int64_t>(port, 1024, 65535)));
  ignore_wheel(port_spin_);
  form->addRow(ui_t("settings.localApiPort"), port_spin_);

  // The token is only shown and copied here; it is not part of the submission.
  token_edit_ = new QLineEdit(qstr(trimmed_str(open_api.get("token"))), group);
  token_edit_->setObjectName("settingsLocalApiTokenEdit");
  token_edit_->setReadOnly(true);
  token_edit_->setEchoMode(QLineEdit::Password);
  token_edit_->setPlaceholderText(ui_t("settings.localApiTokenNone"));
  token_copy_button_ = new QPushButton(get_icon(Icons::COPY, 14), ui_t("settings.localApiTokenCopy"), group);
  token_copy_button_->setObjectName("settingsLocalApiTokenCopyButton");
  token_copy_button_->setEnabled(!token_edit_->text().isEmpty());
  auto* token_row = bare_row();
  token_row->addWidget(token_edit_, 1);
  token_row->addWidget(token_copy_button_);
  form->addRow(info_label(ui_t("settings.localApiToken"), ui_t("settings.localApiTokenHint")), row_widget(token_row));
  connect(token_copy_button_, &QPushButton::clicked, this, [this] {
    // text() returns the real token even though the field displays it masked.
    if (!token_edit_->text().isEmpty()) QGuiApplication::clipboard()->setText(token_edit_->text());
  });

  skill_view_ = new QPlainTextEdit(group);
  skill_view_->setObjectName("localApiSkillTemplateEdit");
  skill_view_->setReadOnly(true);
  skill_view_->setMinimumHeight(120);
  skill_view_->setMaximumHeight(160);
  // Unlike the combos, this view takes focus from the wheel and scrolls its own text.
  skill_view_->setFocusPolicy(Qt::WheelFocus);
  skill_view_->verticalScrollBar()->setSingleStep(18);
  skill_view_->setLineWrapMode(QPlainTextEdit::NoWrap);
  skill_copy_button_ = new QPushButton(ui_t("settings.localApiSkillCopy"), group);
  skill_copy_button_->setObjectName("localApiSkillCopyButton");
  auto* skill_row = bare_row();
  skill_row->addWidget(skill_view_, 1);
  skill_row->addWidget(skill_copy_button_, 0, Qt::AlignTop);
  form->addRow(info_label(ui_t("settings.localApiSkillTemplate"), ui_t("settings.localApiSkillTemplateHint")),
               row_widget(skill_row));
  connect(skill_copy_button_, &QPushButton::clicked, this, &SettingsDialog::copy_skill_template);
  return group;
}

// Shows the template for the language selected in the combo, which may not be saved yet; the
// configured and the active language are passed along as further candidates. A template function
// in the options replaces reading from the assets folder.
void SettingsDialog::render_skill_template() {
  if (!skill_view_ || !language_combo_) return;
  const std::string language =
      settings_skill_template_language(stdstr(language_combo_->currentData().toString()),
                                       str_or_empty(config_.get("language")), get_language());
  std::string text;
  if (options_.skill_template) {
    text = options_.skill_template(language);
  } else {
    const fs::path root = options_.root_dir.empty() ? resource_root() : options_.root_dir;
    text = read_local_api_skill_template(root / "app_gui" / "assets", language);
  }
  // The button is disabled along with the notice, so that the notice itself cannot be copied as if
  // it were the template.
  if (trim_text(text).empty()) {
    skill_view_->setPlainText(ui_t("settings.localApiSkillTemplateUnavailable"));
    skill_copy_button_->setEnabled(false);
  } else {
    skill_view_->setPlainText(qstr(text));
    skill_copy_button_->setEnabled(true);
  }
  // A newly rendered text has not been copied yet, so a leftover "copied" label is reset.
  skill_copy_button_->setText(ui_t("settings.localApiSkillCopy"));
}

void SettingsDialog::copy_skill_template() {
  if (!skill_copy_button_->isEnabled()) return;
  QGuiApplication::clipboard()->setText(skill_view_->toPlainText());
  skill_copy_button_->setText(ui_t("settings.localApiSkillCopied"));
  // With the dialog as context object the timer does not fire after the dialog is gone; the
  // QPointer also covers the button being deleted on its own.
  QPointer<QPushButton> button = skill_copy_button_;
  QTimer::singleShot(kSkillCopiedMs, this, [button] {
    if (button) button->setText(ui_t("settings.localApiSkillCopy"));
  });
}

// --- Preferences --------------------------------------------------------------------------------------

QGroupBox* SettingsDialog::build_preferences_section() {
  auto* group = new QGroupBox(ui_t("settings.preferences"));
  group->setObjectName("settingsPreferencesSection");
  auto* row = new QHBoxLayout(group);
  row->setSpacing(12);
  // Adds a labelled combo to the row and takes the wheel away from it, so a combo added through
  // here needs no separate ignore_wheel() call.
  auto add = [&](const char* key, QComboBox* combo) {
    auto* label = new QLabel(ui_t(key), group);
    label->setProperty("role", "inlineFormLabel");
    row->addWidget(label);
    row->addWidget(combo);
    ignore_wheel(combo);
  };

  language_combo_ = new QComboBox(group);
  language_combo_->setObjectName("settingsLanguageCombo");
  for (const auto& [code, name] : SUPPORTED_LANGUAGES) language_combo_->addItem(qstr(name), qstr(code));
  std::string language = trimmed_str(config_.get("language"));
  // A missing language counts as "en". An unknown code gives -1 and also falls back to the "en"
  // entry, or to the first entry if there is none.
  int index = language_combo_->findData(qstr(language.empty() ? "en" : language));
  language_combo_->setCurrentIndex(index >= 0 ? index : std::max(0, language_combo_->findData(QStringLiteral("en"))));
  add(tr_key("settings.language"), language_combo_);
  connect(language_combo_, &QComboBox::currentIndexChanged, this, [this](int) { render_skill_template(); });

  theme_combo_ = new QComboBox(group);
  theme_combo_->setObjectName("settingsThemeCombo");
  // Matched by position with SETTINGS_THEME_CHOICES. A choice added there needs its key here at
  // the same index, or the loop below reads past the end of this array.
  const char* theme_keys[] = {tr_key("settings.themeAuto"), tr_key("settings.themeDark"), tr_key("settings.themeLight")};
  for (std::size_t i = 0; i < SETTINGS_THEME_CHOICES.size(); ++i)
    theme_combo_->addItem(ui_t(theme_keys[i]), QString::fromLatin1(SETTINGS_THEME_CHOICES[i]));
  std::string theme = trimmed_str(config_.get("theme"));
  theme_combo_->setCurrentIndex(settings_theme_choice_index(theme.empty() ? "dark" : theme));
  add(tr_key("settings.theme"), theme_combo_);

  scale_combo_ = new QComboBox(group);
  scale_combo_->setObjectName("settingsScaleCombo");
  // Adding 0.5 rounds to the nearest percent: 1.15 * 100 comes out slightly below 115 as a double,
  // and a bare cast would show 114. The exact factor is stored as item data.
  for (double scale : SETTINGS_UI_SCALE_CHOICES)
    scale_combo_->addItem(QStringLiteral("%1%").arg(static_cast<int>(scale * 100 + 0.5)), scale);
  // This selection is for display only. The activated signal used below fires for user actions and
  // not for setCurrentIndex(), so scale_chosen_ is not set by it.
  scale_combo_->setCurrentIndex(settings_ui_scale_choice_index(configured_scale_));
  add(tr_key("settings.uiScale"), scale_combo_);
  // Only a scale the user picks replaces the configured one (1.1 stays 1.1).
  connect(scale_combo_, &QComboBox::activated, this, [this](int) { scale_chosen_ = true; });
  row->addStretch(1);
  return group;
}

// --- Section list ---------------------------------------------------------------------------------------

void SettingsDialog::on_section_selected(int row) {
  // A row of -1 means the list has no current item.
  if (syncing_sections_ || row < 0 || row >= static_cast<int>(sections_.size())) return;
  // setValue() calls on_page_scrolled() before it returns. Without the flag that handler could
  // move the selection off the clicked row, for instance when a short last section cannot reach
  // the top of the view.
  syncing_sections_ = true;
  // Stops 4 pixels above the section. on_page_scrolled() allows 8, so the section counts as
  // current there: with its top at 300 the page goes to 296, and 300 - 8 = 292 is not beyond that.
  scroll_->verticalScrollBar()->setValue(std::max(0, sections_[row]->y() - 4));
  syncing_sections_ = false;
}

// Selects the list row for the section at the top of the view, the counterpart of
// on_section_selected().
void SettingsDialog::on_page_scrolled(int value) {
  if (syncing_sections_ || sections_.empty()) return;
  const QScrollBar* bar = scroll_->verticalScrollBar();
  int row = 0;
  // At the bottom the last section is chosen even if its top never reaches the top of the view.
  // The maximum() > 0 test leaves out a page that fits completely, where value and maximum are
  // both 0 and the first section should stay selected.
  if (bar->maximum() > 0 && value >= bar->maximum()) {
    row = static_cast<int>(sections_.size()) - 1;
  } else {
    // Sections lie in rising order, so the last match is the lowest one already reached. With tops
    // at 0, 300 and 700 and a value of 295, the thresholds are -8, 292 and 692, which gives row 1.
    for (std::size_t i = 0; i < sections_.size(); ++i)
      if (sections_[i]->y() - 8 <= value) row = static_cast<int>(i);
  }
  // Keeps setCurrentRow() from calling back into on_section_selected(), which would snap the page
  // to the section's start while the user is still scrolling.
  syncing_sections_ = true;
  nav_->setCurrentRow(row);
  syncing_sections_ = false;
}

// --- Results ----------------------------------------------------------------------------------------------

SettingsDialogSubmission SettingsDialog::get_submission() const {
  SettingsDialogSubmission s;
  // The path is normalized and then resolved by the use case, so it may differ from the text in
  // the field.
  s.yaml_path = datasets_->resolve_existing_yaml_path(normalized(yaml_edit_->text()));
  for (const KeyRow& row : key_rows_) {
    const QString key = row.edit->text().trimmed();
    // Blank keys are left out, so a provider the user has cleared is simply absent from the list.
    if (!key.isEmpty()) s.api_keys.emplace_back(row.provider, stdstr(key));
  }
  s.language = stdstr(language_combo_->currentData().toString());
  s.theme = stdstr(theme_combo_->currentData().toString());
  // Until the user picks an entry, the configured scale is returned unchanged, whatever the combo
  // shows.
  s.ui_scale = scale_chosen_ ? scale_combo_->currentData().toDouble() : configured_scale_;
  s.open_api_enabled = open_api_check_->isChecked();
  s.open_api_port = port_spin_->value();
  s.ai_provider = stdstr(provider_combo_->currentData().toString());
  const QString model = model_combo_->currentText().trimmed();
  s.ai_model = model.isEmpty() ? default_ai_model(s.ai_provider) : stdstr(model);
  s.ai_max_steps = steps_spin_->value();
  s.ai_thinking_enabled = thinking_check_->isChecked();
  s.ai_custom_prompt = stdstr(prompt_edit_->toPlainText().trimmed());
  return s;
}

// Leaving early without calling QDialog::accept() is what keeps the dialog open, with all edits
// intact, when validation fails. The validation gets initial_path_ as well, so it can tell the
// open dataset from a newly chosen one.
void SettingsDialog::accept() {
  const std::string path = normalized(yaml_edit_->text());
  if (datasets_->is_valid_inventory_file_path(path)) {
    const Value outcome = validation_->validate_yaml_for_settings_accept(path, initial_path_);
    if (!outcome.get("ok").as_bool()) {
      show_warning_message(this, ui_t("main.importValidatedTitle"), qstr(settings_validation_blocked_text(outcome)));
      return;
    }
  }
  QDialog::accept();
}

// --- The field editor -----------------------------------------------------------------------------------------

void SettingsDialog::open_custom_fields_editor() {
  const QString text = yaml_edit_->text().trimmed();
  // With an error_code, a path that cannot be examined gives false and is reported as not found;
  // the other overload would throw.
  std::error_code ec;
  const fs::path path(stdstr(text));
  if (text.isEmpty() || !fs::is_regular_file(path, ec)) {
    show_warning_message(this, ui_t("common.info"), ui_t("main.fileNotFound", vmap({{"path", stdstr(text)}})));
    return;
  }
  // Checked before loading, so the user does not edit fields that cannot be saved. A lock taken
  // while the editor is open is still reported by save_custom_fields() when the commit refuses.
  if (options_.write_guard && options_.write_guard->locked()) {
    show_warning_message(this, ui_t("main.customFieldsTitle"), ui_t(MIGRATION_WRITE_LOCKED_KEY));
    return;
  }
  const CustomFieldsEditorLoadResult loaded = custom_fields_->load_editor_state(path);
  if (!loaded.unsupported_issue.is_null()) {
    const Value& issue = loaded.unsupported_issue;
    show_warning_message(this, ui_t("main.customFieldsTitle"),
                         qstr(localize_error(str_or_empty(issue.get("error_code")), str_or_empty(issue.get("message")),
                                             issue.get("details"))));
    return;
  }
  // A reference into loaded, which therefore has to outlive the editor.
  const CustomFieldsEditorState& state = loaded.state;
  const QString display = qstr(state.current_display_key);
  const QString color = qstr(state.current_color_key);
  std::unique_ptr<CustomFieldsDialog> dialog =
      options_.custom_fields_dialog ? options_.custom_fields_dialog(this, state.existing_fields, display, color)
                                    : std::make_unique<CustomFieldsDialog>(this, state.existing_fields, display, color);
  // The factory in the options may return null, and then no editor opens.
  if (!dialog) return;
  // The handler captures path and state by reference. That holds because exec() below does not
  // return until the editor closes, and both locals live until then.
  dialog->set_save_handler(
      [this, &path, &state](CustomFieldsDialog& d) { return save_custom_fields(d, path, state); });
  dialog->exec();
}

// Saves the editor's result in stages: draft, refusals, confirmation of data loss, commit. It
// returns true only after a successful commit. Messages use the editor as parent so that they
// appear above it and not behind it.
bool SettingsDialog::save_custom_fields(CustomFieldsDialog& dialog, const fs::path& path,
                                        const CustomFieldsEditorState& state) {
  const QString title = ui_t("main.customFieldsTitle");
  const CustomFieldsUpdateDraft draft = custom_fields_->prepare_update(
      state, dialog.get_custom_fields(), stdstr(dialog.get_display_key()), stdstr(dialog.get_color_key()));
  // Renames that cannot be carried out stop the save before the user is asked about deleting
  // anything.
  if (!draft.blocked_renames.empty()) {
    show_warning_message(&dialog, title, qstr(custom_fields_blocked_renames_text(draft.blocked_renames)));
    return false;
  }
  if (!draft.rename_conflicts.empty()) {
    show_warning_message(&dialog, title, qstr(custom_fields_rename_conflicts_text(draft.rename_conflicts)));
    return false;
  }
  // Becomes true only after both confirmations below; a save that removes no stored data commits
  // with false.
  bool clean = false;
  if (!draft.removed_keys_with_data.empty()) {
    const Value& layout = state.meta.get("box_layout");
    std::vector<std::string> keys(draft.removed_keys_with_data.begin(), draft.removed_keys_with_data.end());
    MessageBoxContent content;
    content.title = title;
    content.text = ui_t("main.cfRemoveDataPrompt", vmap({{"fields", join_texts(keys, ", ")}}));
    content.informative = qstr(removed_fields_preview_text(draft.removed_field_previews, layout, false));
    // The full list is attached as details only if the short preview had to leave something out.
    if (removed_fields_preview_has_hidden(draft.removed_field_previews))
      content.detailed = qstr(removed_fields_preview_text(draft.removed_field_previews, layout, true));
    content.icon = QMessageBox::Warning;
    QMessageBox* box = create_message_box(&dialog, content);
    box->setObjectName("cfRemoveDataBox");
    QPushButton* remove = box->addButton(ui_t("main.cfRemoveDataClean"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(ui_t("common.cancel"), QMessageBox::RejectRole);
    // Cancel answers both Enter and Escape, so a reflex key press does not delete data.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->exec();
    // The clicked button is compared before the box is scheduled for deletion; deleteLater() does
    // the deletion once control is back in the event loop.
    const bool go = box->clickedButton() == remove;
    box->deleteLater();
    if (!go) return false;
    // A second barrier after the button: the user has to type the phrase as well, and anything
    // else abandons the save.
    if (!ask_typed_phrase(&dialog, title,
                          ui_t("main.cfRemoveDataConfirm", vmap({{"phrase", kRemovalPhrase}})),
                          QString::fromLatin1(kRemovalPhrase), true))
      return false;
    clean = true;
  }
  // The commit gets the state loaded when the editor opened, the draft made from it and the
  // consent to remove data.
  const CustomFieldsCommitResult result = custom_fields_->commit_update(path, state, draft, clean);
  if (!result.ok) {
    // The most specific reason comes first: validation errors, then the write lock, then the
    // message from the result, and a fixed sentence if that message is empty.
    if (!result.meta_errors.empty()) {
      const Value outcome = settings_validation_failure(result.meta_errors, result.warnings);
      show_warning_message(&dialog, ui_t("main.importValidatedTitle"),
                           qstr(settings_validation_blocked_text(outcome, false)));
    } else if (result.error_code == MIGRATION_WRITE_LOCKED_CODE) {
      show_warning_message(&dialog, title, ui_t(MIGRATION_WRITE_LOCKED_KEY));
    } else {
      show_warning_message(&dialog, title,
                           result.message.empty() ? QStringLiteral("Failed to save custom fields.") : qstr(result.message));
    }
    return false;
  }
  // Reached only after a successful commit, so listeners are not told about a change that was
  // refused. They get the path and the draft's metadata.
  if (callbacks_.on_data_changed) callbacks_.on_data_changed(path.string(), draft.pending_meta);
  return true;
}

}  // namespace tundrel
