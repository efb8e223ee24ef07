// The cover over the operations panel while an import is being prepared: it
// says why nothing can be changed and takes the clicks meant for the forms.
#pragma once

#include <QFrame>

class QLabel;

namespace tundrel {

class MigrationLockOverlay : public QFrame {
  Q_OBJECT
 public:
  explicit MigrationLockOverlay(QWidget* parent);
  QLabel* label() const { return label_; }
  // Shown over the whole parent, raised above its other children.
  void cover();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLabel* label_ = nullptr;
};

}  // namespace tundrel
