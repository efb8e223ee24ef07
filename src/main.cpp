// The tundrel desktop executable.
#include <QApplication>

#include "app_gui/app_info.h"
#include "app_gui/ui/main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(tundrel::APP_NAME));
  QApplication::setApplicationVersion(QString::fromUtf8(tundrel::APP_VERSION));
  tundrel::MainWindow window;
  window.show();
  return QApplication::exec();
}
