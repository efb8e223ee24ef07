// The tundrel desktop executable: configuration, language and scale first, then
// the Qt application, the single-instance lock, the data root, the session and
// the window that shows it.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>

#include <iostream>
#include <utility>

#include "app_gui/app_info.h"
#include "app_gui/application/app_session.h"
#include "app_gui/instance_lock.h"
#include "app_gui/startup.h"
#include "app_gui/ui/dialogs/data_root_dialog.h"
#include "app_gui/ui/main_window.h"
#include "app_gui/ui/screenshot_driver.h"
#include "app_gui/ui/theme.h"
#include "app_gui/ui/ui_text.h"
#include "app_gui/ui_scale.h"
#include "lib/paths/app_storage.h"

int main(int argc, char** argv) {
  using namespace tundrel;

  // Language and scale cannot change once the Qt application exists.
  StartupSettings startup = load_startup_settings();
  apply_qt_scale_environment(startup.ui_scale);
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(APP_NAME));
  QApplication::setApplicationVersion(QString::fromUtf8(APP_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("tundrel"));

  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addVersionOption();
  // Development aid: save a picture of the window once it is shown, then quit.
  QCommandLineOption screenshot("screenshot", "Save a PNG of the main window to FILE and quit.", "FILE");
  parser.addOption(screenshot);
  parser.process(app);
  ScreenshotDriver::from_environment(&app);

  SingleInstanceLock lock;
  if (!lock.acquire()) {
    QMessageBox box(QMessageBox::Information, ui_t("main.singleInstanceTitle"), ui_t("main.singleInstanceMessage"));
    box.setObjectName("singleInstanceBox");
    box.addButton(ui_t("common.ok"), QMessageBox::AcceptRole);
    box.exec();
    return 0;
  }

  DataRootSetupPrompter prompter;
  // The set-up saves the configuration only when it had to choose a data root.
  const Value& configured_root = startup.config.get("data_root");
  const bool saved_at_startup =
      normalize_data_root(configured_root.is_string() ? configured_root.as_string() : std::string_view()).empty();
  if (!bootstrap_data_root(startup.config, prompter)) {
    lock.release();
    return 0;
  }

  const auto icon = window_icon_path();
  if (!icon.empty()) QApplication::setWindowIcon(QIcon(qstr(icon.string())));
  apply_configured_theme(startup.config);

  int code = 1;
  try {
    // The configuration loaded above is the session's: nothing reads the file again.
    AppSession session(session_config(startup, saved_at_startup), ToolChannel::app_gui);
    session.open_configured_data_root();
    session.open_startup_dataset();
    MainWindow window(session);
    window.set_instance_lock_release([&lock] { lock.release(); });
    window.show();
    if (parser.isSet(screenshot)) {
      const QString file = parser.value(screenshot);
      QTimer::singleShot(1200, &window, [&window, file]() {
        const bool ok = window.grab().save(file, "PNG");
        if (ok) std::cout << "screenshot: " << file.toStdString() << std::endl;
        QApplication::exit(ok ? 0 : 1);
      });
    }
    code = QApplication::exec();
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    code = 1;
  }
  lock.release();
  return code;
}
