// The main window: three panes (overview, operations, AI chat) in one splitter.
#pragma once

#include <QMainWindow>

class QSplitter;

namespace tundrel {

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);

 private:
  QSplitter* splitter_ = nullptr;
};

}  // namespace tundrel
