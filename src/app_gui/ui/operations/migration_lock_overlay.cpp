/*
 * Lays a centred message over its parent widget. It starts hidden and sits in no layout, so
 * cover() has to fit it to the parent and raise it; an event filter on the parent repeats that
 * when the parent is resized.
 */
#include "app_gui/ui/operations/migration_lock_overlay.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "app_gui/ui/ui_text.h"

namespace tundrel {

MigrationLockOverlay::MigrationLockOverlay(QWidget* parent) : QFrame(parent) {
  setObjectName("operationsMigrationLockOverlay");
  setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 12, 18, 12);
  layout->setSpacing(8);
  label_ = new QLabel(ui_t("operations.migrationOverlayHint"), this);
  label_->setObjectName("operationsMigrationLockOverlayLabel");
  label_->setWordWrap(true);
  label_->setAlignment(Qt::AlignCenter);
  layout->addStretch(1);
  layout->addWidget(label_);
  layout->addStretch(1);
  setAccessibleName(label_->text());
  setVisible(false);
  if (parent) parent->installEventFilter(this);
}

void MigrationLockOverlay::cover() {
  if (QWidget* p = parentWidget()) setGeometry(p->rect());
  raise();
}

bool MigrationLockOverlay::eventFilter(QObject* watched, QEvent* event) {
  // Resizes are ignored while the overlay is hidden, so whoever shows it must also call cover().
  // The event is still passed on.
  if (watched == parentWidget() && event->type() == QEvent::Resize && !isHidden()) cover();
  return QFrame::eventFilter(watched, event);
}

}  // namespace tundrel
