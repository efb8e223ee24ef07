/*
 * Polls the application's top-level windows, saves each newly visible dialog as a numbered PNG and
 * then answers it. The work takes two ticks: one finds a dialog and leaves it in pending_, the
 * next pictures it and passes it to answer. The set of dialogs already met keeps one from being
 * handled twice while it exists.
 */
#include "app_gui/ui/screenshot_driver.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <iostream>

namespace tundrel {

ScreenshotDriver::ScreenshotDriver(QString out_dir, QString pick_dir, QObject* parent)
    : QObject(parent), out_dir_(std::move(out_dir)), pick_dir_(std::move(pick_dir)), timer_(new QTimer(this)) {
  QDir().mkpath(out_dir_);
  connect(timer_, &QTimer::timeout, this, &ScreenshotDriver::poll);
  timer_->start(250);
}

ScreenshotDriver* ScreenshotDriver::from_environment(QObject* parent) {
  const QString dir = qEnvironmentVariable("TUNDREL_SCREENSHOT_DIR");
  if (dir.isEmpty()) return nullptr;
  return new ScreenshotDriver(dir, qEnvironmentVariable("TUNDREL_SCREENSHOT_PICK"), parent);
}

void ScreenshotDriver::poll() {
  // A dialog found on one tick is pictured on the next, once it has painted.
  if (pending_) {
    QWidget* dialog = pending_;
    // Cleared before the answer, which may open a nested event loop where poll runs again.
    pending_ = nullptr;
    if (!dialog->isVisible()) return;
    QString name = dialog->objectName().isEmpty() ? QString::fromLatin1(dialog->metaObject()->className())
                                                  : dialog->objectName();
    // The first dialog, if named updateDialog, is saved as 01-updateDialog.png.
    QString file = QDir(out_dir_).filePath(QString::asprintf("%02d-", ++count_) + name + ".png");
    if (dialog->grab().save(file, "PNG"))
      std::cout << "screenshot: " << file.toStdString() << std::endl;
    answer(dialog);
    return;
  }
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (!dialog || !dialog->isVisible() || seen_.contains(dialog)) continue;
    seen_.insert(dialog);
    // A later dialog can get the same address, and would be skipped if the old entry stayed.
    connect(dialog, &QObject::destroyed, this, [this, dialog] { seen_.remove(dialog); });
    pending_ = dialog;
    return;
  }
}

void ScreenshotDriver::answer(QWidget* dialog) {
  if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
    if (pick_dir_.isEmpty()) {
      chooser->reject();
      return;
    }
    // With nothing typed, a directory chooser answers with the folder it shows.
    chooser->setDirectory(pick_dir_);
    // accept is protected in QFileDialog, so it is invoked by name; queued, it runs after this
    // tick.
    QMetaObject::invokeMethod(chooser, "accept", Qt::QueuedConnection);
    return;
  }
  if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
    // A real click also sets clickedButton, which callers of exec may compare.
    if (QPushButton* button = box->defaultButton()) {
      button->click();
      return;
    }
    box->accept();
    return;
  }
  if (auto* other = qobject_cast<QDialog*>(dialog)) other->reject();
}

}  // namespace tundrel
