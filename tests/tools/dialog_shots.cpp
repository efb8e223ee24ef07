// Pictures of the settings dialog (each section scrolled into view), the field
// editor and the typed-phrase confirmation, in a language and a theme, on a
// throw-away data root: for looking at them under a virtual display.
//   dialog_shots OUT_DIR LANGUAGE [light|dark]
#include <QApplication>
#include <QListWidget>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app_gui/application/dataset_use_cases.h"
#include "app_gui/i18n.h"
#include "app_gui/ui/dialogs/custom_fields_dialog.h"
#include "app_gui/ui/dialogs/dataset_dialogs.h"
#include "app_gui/ui/dialogs/settings_dialog.h"
#include "app_gui/ui/dialogs/validation_error_dialog.h"
#include "app_gui/ui/dialogs/new_dataset_dialog.h"
#include "app_gui/ui/dialogs/manage_boxes_dialog.h"
#include "app_gui/ui/theme.h"
#include "app_gui/ui/ui_text.h"
#include "lib/store/file_store.h"

namespace fs = std::filesystem;
using namespace tundrel;

namespace {

// Handles pending events before the grab, so that the show, resize and scroll work queued by the
// caller has taken effect when the widget is drawn. A picture that can't be written is reported on
// stderr only: the remaining ones are still taken and the exit code stays 0.
void save(QWidget* w, const fs::path& out, const std::string& name) {
  QApplication::processEvents();
  const fs::path file = out / (name + ".png");
  if (!w->grab().save(QString::fromStdString(file.string()))) std::fprintf(stderr, "could not save %s\n", file.c_str());
}

// Starts from the three entries passed by name and then copies over each entry of `extra`. For
// example, the "passage" call below gives key, label, type and default, while a call without
// `extra` gives the first three alone.
Value field(const char* key, const char* label, const char* type, Value extra = Value::make_map()) {
  Value f = vmap({{"key", key}, {"label", label}, {"type", type}});
  for (const auto& e : extra.as_map()) f.set(e.key(), e.value);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dialog_shots OUT_DIR LANGUAGE [light|dark]\n");
    return 2;
  }
  // Made absolute at the start, so a relative OUT_DIR refers to the directory the tool was started
  // in.
  const fs::path out = fs::absolute(argv[1]);
  const std::string language = argv[2];
  const std::string theme = argc > 3 ? argv[3] : "light";
  fs::create_directories(out);
  // The arguments are copied out before this line because QApplication takes argc by reference and
  // removes the options it recognises. Language and theme follow at once, ahead of the first
  // dialog, so that every dialog is built with them in place.
  QApplication app(argc, argv);
  set_language(language);
  apply_configured_theme(vmap({{"theme", theme}}));

  // The process id in the name keeps runs that overlap from sharing, and then deleting, one data
  // root.
  const fs::path root = fs::temp_directory_path() / ("tundrel-dialog-shots-" + std::to_string(::getpid()));
  FileStore store(root);
  DatasetLifecycleUseCase lifecycle(store);
  // One field each with a list of options, a default and the required mark. The same list goes
  // into the dataset's metadata and straight to the field editor further down, so both show the
  // same fields.
  const Value fields = vlist({field("cell_line", "Cell line", "str", vmap({{"options", vlist({"HeLa", "K562"})}})),
                              field("passage", "Passage", "int", vmap({{"default", "1"}})),
                              field("frozen_by", "Frozen by", "str", vmap({{"required", true}}))});
  // The default document is changed in memory before its first write, so lab-stock is on disk with
  // its custom fields when the settings dialog opens. The second dataset is written without a
  // document of its own.
  Value doc = lifecycle.default_inventory_payload();
  doc["meta"].set("custom_fields", fields);
  const fs::path yaml = lifecycle.write_inventory_yaml(root / "inventories" / "lab-stock" / "inventory.yaml", doc);
  lifecycle.write_inventory_yaml(root / "inventories" / "archive-2023" / "inventory.yaml");

  // `data_root` and `yaml_path` point into the temporary root, with lab-stock as the current
  // dataset, and language and theme repeat what the command line asked for.
  const Value config = vmap({{"data_root", root.string()},
                             {"yaml_path", yaml.string()},
                             {"api_keys", vmap({{"deepseek", "sk-0123456789"}})},
                             {"language", language},
                             {"theme", theme},
                             {"ui_scale", 1.0},
                             {"open_api", vmap({{"enabled", true}, {"port", 37666}, {"token", "3f9c2b7a1d"}})},
                             {"ai", vmap({{"provider", "deepseek"},
                                          {"model", ""},
                                          {"max_steps", 40},
                                          {"thinking_enabled", true},
                                          {"custom_prompt", ""}})}});
  // No callback here touches the store: import answers "cancelled", rename and delete give back
  // the path they received, and creating a dataset gives no path.
  SettingsDialogCallbacks callbacks;
  callbacks.on_import_existing_data = [](QWidget*) { return std::string("cancelled"); };
  callbacks.on_rename_dataset = [](const std::string& p, const std::string&) { return p; };
  callbacks.on_delete_dataset = [](const std::string& p) { return p; };
  callbacks.on_change_data_root = [](const std::string&) { return Value(); };
  callbacks.on_manage_boxes = [](const std::string&) {};
  callbacks.on_export_inventory_csv = [](QWidget*, const std::string&) {};
  callbacks.on_create_new_dataset = [](bool) { return std::optional<std::string>(); };
  SettingsDialogOptions options;
  // Only the exact code "zh-CN" selects the Chinese text; any other language gets the English one.
  options.skill_template = [](const std::string& lang) {
    return lang == "zh-CN" ? std::string("# 本地 API 技能\n\n使用 http://127.0.0.1:37666/api/v1/ 读取库存。\n")
                           : std::string("# Local API skill\n\nRead the inventory at http://127.0.0.1:37666/api/v1/.\n");
  };
  {
    // Each dialog lives in a block of its own, so it is destroyed before the next one is built and
    // before the data root is removed.
    SettingsDialog dialog(nullptr, config, store, callbacks, options);
    dialog.resize(900, 680);
    // show() returns at once, where exec() would block in a modal loop and the pictures would
    // never be taken.
    dialog.show();
    // Matched to the section list by row: row 0 is saved as settings_1_data.png, row 3 as
    // settings_4_preferences.png. If sections are added or reordered, this array and the loop
    // bound have to change with them, or pictures get the wrong names.
    const char* names[] = {"settings_1_data", "settings_2_ai", "settings_3_local_api", "settings_4_preferences"};
    for (int i = 0; i < 4; ++i) {
      dialog.section_list()->setCurrentRow(i);
      save(&dialog, out, names[i]);
    }
  }
  {
    CustomFieldsDialog dialog(nullptr, fields, "cell_line", "cell_line");
    dialog.resize(760, 560);
    dialog.show();
    save(&dialog, out, "custom_fields");
  }
  {
    // The phrase is built once and used twice, inside the prompt and as the text to be typed, so
    // the two agree in any language.
    const QString phrase = ui_t("settings.deleteDatasetPhrase", vmap({{"name", "lab-stock"}}));
    TypedPhraseDialog dialog(ui_t("settings.deleteDataset"),
                             ui_t("settings.deleteDatasetPhrasePrompt", vmap({{"phrase", stdstr(phrase)}})), phrase,
                             false);
    dialog.show();
    save(&dialog, out, "typed_phrase");
  }
  {
    // Tags are keyed by the box number as text: of boxes 1, 2 and 3, only box 2 carries one,
    // "Media".
    ManageBoxesDialog dialog(vmap({{"rows", 9}, {"cols", 9}, {"box_count", 3}, {"box_numbers", vlist({1, 2, 3})},
                                   {"box_tags", vmap({{"2", "Media"}})}}));
    dialog.show();
    save(&dialog, out, "manage_boxes");
  }
  {
    NewDatasetDialog dialog;
    dialog.show();
    save(&dialog, out, "new_dataset");
  }
  {
    // A single type error, the text "many" in an integer field, with the record, box and position
    // that locate it.
    ValidationErrorDialog dialog(
        vlist({vmap({{"record_id", 12}, {"box", 1}, {"position", 4}, {"field", "passage"}, {"value", "many"},
                     {"rule", "type"}, {"expected", "int"}, {"message", "passage must be a whole number"}})}),
        ui_t("operations.validationError.title"));
    dialog.show();
    save(&dialog, out, "validation_errors");
  }
  std::error_code ec;
  // The error_code overload doesn't throw on a filesystem error, so a directory that can't be
  // removed doesn't turn finished pictures into a failed run.
  fs::remove_all(root, ec);
  return 0;
}
