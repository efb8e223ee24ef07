// The tundrel desktop executable.
#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include "app_gui/app_info.h"
#include "app_gui/ui/main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(tundrel::APP_NAME));
  QApplication::setApplicationVersion(QString::fromUtf8(tundrel::APP_VERSION));

  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addVersionOption();
  // Development aid: save a picture of the window once it is shown, then quit.
  QCommandLineOption screenshot("screenshot", "Save a PNG of the main window to FILE and quit.", "FILE");
  parser.addOption(screenshot);
  parser.process(app);

  tundrel::MainWindow window;
  window.show();
  if (parser.isSet(screenshot)) {
    const QString file = parser.value(screenshot);
    QTimer::singleShot(800, &window, [&window, file]() {
      const bool ok = window.grab().save(file, "PNG");
      QApplication::exit(ok ? 0 : 1);
    });
  }
  return QApplication::exec();
}
