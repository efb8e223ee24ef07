#include "app_gui/ui/main_window.h"

#include <QLabel>
#include <QSplitter>

#include "app_gui/app_info.h"

namespace tundrel {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName("mainWindow");
  setWindowTitle(QString::fromUtf8(APP_NAME));
  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setObjectName("mainSplitter");
  for (const char* name : {"overviewPanel", "operationsPanel", "aiPanel"}) {
    auto* pane = new QLabel(splitter_);
    pane->setObjectName(name);
    pane->setAlignment(Qt::AlignCenter);
    splitter_->addWidget(pane);
  }
  setCentralWidget(splitter_);
  resize(1280, 800);
}

}  // namespace tundrel
