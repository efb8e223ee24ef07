// The settings dialog: one scrolling page of four sections (data, AI, local
// API, preferences) with a section list beside it. Dataset actions take effect
// at once through the callbacks the window hands in; everything else comes
// back as a SettingsDialogSubmission once the dialog is accepted.
#pragma once

#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_gui/application/custom_fields_use_case.h"
#include "app_gui/application/settings_use_cases.h"
#include "lib/base/value.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QToolButton;

namespace tundrel {

class CustomFieldsDialog;
class FileStore;
class GuiWriteGuard;

struct SettingsDialogCallbacks {
  // (update-window flag) -> the new dataset's path, or nothing.
  std::function<std::optional<std::string>(bool)> on_create_new_dataset;
  // (current path, new name) -> the new path; throws on failure.
  std::function<std::string(const std::string&, const std::string&)> on_rename_dataset;
  // (current path) -> the path to continue with; throws on failure.
  std::function<std::string(const std::string&)> on_delete_dataset;
  // (current data root) -> {data_root, yaml_path}, or null.
  std::function<Value(const std::string&)> on_change_data_root;
  std::function<void(const std::string&)> on_manage_boxes;
  // (yaml_path, meta), after the field definitions were saved.
  std::function<void(const std::string&, const Value&)> on_data_changed;
  // (parent) -> the import journey's stage. Required.
  std::function<std::string(QWidget*)> on_import_existing_data;
  std::function<void(QWidget*, const std::string&)> on_export_inventory_csv;
};

struct SettingsDialogOptions {
  // Passed through for the help dialog's about group.
  std::string app_version;
  std::string release_url;
  std::string update_manifest_url;
  // The program's root directory, for its asset files; empty: resource_root().
  std::filesystem::path root_dir;
  // The language's rendered skill template ("" when there is none); empty:
  // the asset file of the language, shown as written.
  std::function<std::string(const std::string& language)> skill_template;
  // The custom fields editor to show; empty: CustomFieldsDialog.
  std::function<std::unique_ptr<CustomFieldsDialog>(QWidget* parent, const Value& fields, const QString& display_key,
                                                    const QString& color_key)>
      custom_fields_dialog;
  // Replaceable collaborators; null: the defaults on the store.
  std::shared_ptr<CustomFieldsUseCase> custom_fields_use_case;
  std::shared_ptr<SettingsDatasetUseCase> dataset_use_case;
  std::shared_ptr<SettingsValidationUseCase> validation_use_case;
  std::function<std::filesystem::path(std::string_view)> normalize_path;
  // Field edits are refused while it is locked (migration mode).
  const GuiWriteGuard* write_guard = nullptr;
};

class SettingsDialog : public QDialog {
  Q_OBJECT
 public:
  // `config`: a copy of the GUI configuration. Throws std::invalid_argument
  // without on_import_existing_data.
  SettingsDialog(QWidget* parent, const Value& config, FileStore& store, SettingsDialogCallbacks callbacks,
                 SettingsDialogOptions options = {});
  ~SettingsDialog() override;

  SettingsDialogSubmission get_submission() const;
  Value get_values() const { return get_submission().as_dict(); }
  // The dialog's copy of the configuration (a data-root change is written into it).
  const Value& config() const { return config_; }
  const std::string& initial_path() const { return initial_path_; }

  void accept() override;

  // Opens the field editor on the inventory file and saves what it confirms.
  void open_custom_fields_editor();

  // --- The pieces, for the window's flows and the tests -----------------------------
  QListWidget* section_list() const { return nav_; }
  QScrollArea* scroll_area() const { return scroll_; }
  const std::vector<QGroupBox*>& sections() const { return sections_; }
  QPushButton* ok_button() const { return ok_; }
  QLineEdit* inventory_file_edit() const { return yaml_edit_; }
  QLineEdit* data_root_edit() const { return data_root_edit_; }
  QComboBox* dataset_combo() const { return dataset_combo_; }
  QPushButton* new_dataset_button() const { return new_button_; }
  QPushButton* change_data_root_button() const { return change_root_button_; }
  QPushButton* rename_button() const { return rename_button_; }
  QPushButton* delete_button() const { return delete_button_; }
  QPushButton* custom_fields_button() const { return custom_fields_button_; }
  QPushButton* manage_boxes_button() const { return manage_boxes_button_; }
  QPushButton* import_button() const { return import_button_; }
  QPushButton* export_button() const { return export_button_; }
  // The key field and lock button of a provider id; null when unknown.
  QLineEdit* api_key_edit(const std::string& provider) const;
  QToolButton* api_key_lock(const std::string& provider) const;
  QComboBox* provider_combo() const { return provider_combo_; }
  QComboBox* model_combo() const { return model_combo_; }
  QSpinBox* max_steps_spin() const { return steps_spin_; }
  QCheckBox* thinking_check() const { return thinking_check_; }
  QPlainTextEdit* custom_prompt_edit() const { return prompt_edit_; }
  QCheckBox* local_api_check() const { return open_api_check_; }
  QSpinBox* local_api_port_spin() const { return port_spin_; }
  QLineEdit* local_api_token_edit() const { return token_edit_; }
  QPushButton* local_api_token_copy_button() const { return token_copy_button_; }
  QPlainTextEdit* skill_template_view() const { return skill_view_; }
  QPushButton* skill_copy_button() const { return skill_copy_button_; }
  QComboBox* language_combo() const { return language_combo_; }
  QComboBox* theme_combo() const { return theme_combo_; }
  QComboBox* scale_combo() const { return scale_combo_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct KeyRow {
    std::string provider;
    QLineEdit* edit;
    QToolButton* lock;
  };

  QGroupBox* build_data_section();
  QGroupBox* build_ai_section();
  QGroupBox* build_local_api_section();
  QGroupBox* build_preferences_section();
  void add_section(QGroupBox* group);
  void ignore_wheel(QWidget* widget);

  std::string normalized(const QString& text) const;
  void refresh_ok_button();
  void rebuild_dataset_choices(const std::string& selected);
  void set_inventory_path(const std::string& path);
  void on_section_selected(int row);
  void on_page_scrolled(int value);
  void on_create_dataset();
  void on_change_data_root();
  void on_rename_dataset();
  void on_delete_dataset();
  void on_import_existing_data();
  void toggle_key_lock(KeyRow& row);
  void fill_models(const std::string& provider, const std::string& wanted_model);
  void render_skill_template();
  void copy_skill_template();
  bool save_custom_fields(CustomFieldsDialog& dialog, const std::filesystem::path& path,
                          const CustomFieldsEditorState& state);

  Value config_;
  FileStore& store_;
  SettingsDialogCallbacks callbacks_;
  SettingsDialogOptions options_;
  std::shared_ptr<SettingsDatasetUseCase> datasets_;
  std::shared_ptr<SettingsValidationUseCase> validation_;
  std::shared_ptr<CustomFieldsUseCase> custom_fields_;
  std::string initial_path_;
  double configured_scale_ = 1.0;
  bool scale_chosen_ = false;
  bool syncing_sections_ = false;

  QListWidget* nav_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  std::vector<QGroupBox*> sections_;
  QPushButton* ok_ = nullptr;
  QLineEdit* yaml_edit_ = nullptr;
  QLineEdit* data_root_edit_ = nullptr;
  QComboBox* dataset_combo_ = nullptr;
  QPushButton* new_button_ = nullptr;
  QPushButton* change_root_button_ = nullptr;
  QPushButton* rename_button_ = nullptr;
  QPushButton* delete_button_ = nullptr;
  QPushButton* custom_fields_button_ = nullptr;
  QPushButton* manage_boxes_button_ = nullptr;
  QPushButton* import_button_ = nullptr;
  QPushButton* export_button_ = nullptr;
  std::vector<KeyRow> key_rows_;
  QComboBox* provider_combo_ = nullptr;
  QComboBox* model_combo_ = nullptr;
  QSpinBox* steps_spin_ = nullptr;
  QCheckBox* thinking_check_ = nullptr;
  QPlainTextEdit* prompt_edit_ = nullptr;
  QCheckBox* open_api_check_ = nullptr;
  QSpinBox* port_spin_ = nullptr;
  QLineEdit* token_edit_ = nullptr;
  QPushButton* token_copy_button_ = nullptr;
  QPlainTextEdit* skill_view_ = nullptr;
  QPushButton* skill_copy_button_ = nullptr;
  QComboBox* language_combo_ = nullptr;
  QComboBox* theme_combo_ = nullptr;
  QComboBox* scale_combo_ = nullptr;
  std::vector<QWidget*> wheel_ignoring_;
};

}  // namespace tundrel
