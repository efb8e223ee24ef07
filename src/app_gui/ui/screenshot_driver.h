// Development aid behind scripts/screenshot: every dialog that shows is saved as
// a PNG in a folder and then answered (message boxes with their default
// button, the directory chooser with a given folder), so the whole start-up can
// be pictured under a virtual display without anyone at the keyboard.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>

class QTimer;
class QWidget;

namespace tundrel {

class ScreenshotDriver : public QObject {
  Q_OBJECT
 public:
  // `pick_dir` answers directory choosers; empty cancels them.
  ScreenshotDriver(QString out_dir, QString pick_dir, QObject* parent = nullptr);
  // A driver when TUNDREL_SCREENSHOT_DIR is set (answers from TUNDREL_SCREENSHOT_PICK); else null.
  static ScreenshotDriver* from_environment(QObject* parent);

 private:
  void poll();
  void answer(QWidget* dialog);

  QString out_dir_;
  QString pick_dir_;
  QTimer* timer_;
  QSet<QWidget*> seen_;
  QWidget* pending_ = nullptr;
  int count_ = 0;
};

}  // namespace tundrel
