// Pictures of the help dialog and the update dialog in a language and a theme,
// for looking at them under a virtual display.
//   help_dialog_shots OUT_DIR LANGUAGE [light|dark]
#include <QApplication>
#include <QDialog>
#include <QPixmap>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app_gui/app_info.h"
#include "app_gui/i18n.h"
#include "app_gui/resources.h"
#include "app_gui/ui/dialogs/help_dialog.h"
#include "app_gui/ui/startup_flow.h"
#include "app_gui/ui/theme.h"
#include "app_gui/update/update_settings.h"
#include "lib/base/value.h"

namespace fs = std::filesystem;
using namespace tundrel;

namespace {

// Shows the widget itself, so callers may pass one that was never shown; for one already visible
// the extra show() changes nothing. The event pass lets layout and painting settle before the
// grab.
void save(QWidget* w, const fs::path& out, const std::string& name) {
  w->show();
  QApplication::processEvents();
  const fs::path file = out / (name + ".png");
  if (!w->grab().save(QString::fromStdString(file.string()))) std::fprintf(stderr, "could not save %s\n", file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: help_dialog_shots OUT_DIR LANGUAGE [light|dark]\n");
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  const std::string language = argv[2];
  const std::string theme = argc > 3 ? argv[3] : "light";
  fs::create_directories(out);
  // Built after the arguments are read, since QApplication may take options out of argv, and
  // before the first widget, which can't exist without it.
  QApplication app(argc, argv);
  set_language(language);
  apply_configured_theme(vmap({{"theme", theme}}));

  const UpdateEndpoints endpoints = default_update_endpoints();
  HelpDialog help(nullptr, APP_VERSION, endpoints, resource_root());
  // Taken at the smallest allowed size, where text that doesn't fit shows first.
  help.resize(help.minimumSize());
  // Language and theme are part of the name, as in help_en_dark.png, so runs with different
  // settings can share one OUT_DIR.
  save(&help, out, "help_" + language + "_" + theme);

  // The host's callback hands out a reference to this map, so it is declared before the flow and
  // outlives it.
  Value config = vmap({{"last_notified_release", "0.0.0"}});
  StartupFlowHost host;
  host.app_version = APP_VERSION;
  host.endpoints = endpoints;
  host.gui_config = [&config]() -> Value& { return config; };
  StartupFlow flow(std::move(host));
  QDialog* shown = nullptr;
  // The flow creates the dialog itself, so this signal is the way to get hold of it. If it hasn't
  // fired when show_update_dialog() returns, `shown` stays null and no update picture is written.
  QObject::connect(&flow, &StartupFlow::update_dialog_shown, [&shown](QDialog* d) { shown = d; });
  PlatformReleaseInfo info = resolve_platform_release_info(Value());
  // The notes mix list dashes with a bold tag, so the picture shows how the dialog treats both.
  flow.show_update_dialog("1.4.0", "- Faster overview on large stores\n- <b>Fixed</b> the CSV export of empty boxes", info);
  if (shown) save(shown, out, "update_" + language + "_" + theme);
  return 0;
}
