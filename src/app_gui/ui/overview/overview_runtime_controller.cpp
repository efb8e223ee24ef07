// The panel's event filter, the keyboard, the view mode and the search debounce.
#include "app_gui/ui/overview/overview_panel_detail.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include "app_gui/theme_tokens.h"
#include "app_gui/ui/icons.h"
#include "app_gui/ui/overview/cell_button.h"
#include "app_gui/ui/overview/overview_panel.h"

namespace tundrel {

// Arrow keys count as grid navigation only when they arrive at the scroll area, its viewport, the
// container or a cell button. event_filter leaves keys sent to other widgets alone.
bool OverviewRuntimeController::is_grid_target(QObject* watched) const {
  return watched == p_.scroll_ || watched == p_.scroll_->viewport() || watched == p_.grid_container_ ||
         qobject_cast<CellButton*>(watched) != nullptr;
}

// Returning true ends the event here, and returning false hands it on to the watched widget.
// Paint, resize and show return false even after they were acted on, because the widget still has
// to handle them itself.
bool OverviewRuntimeController::event_filter(QObject* watched, QEvent* event) {
  OverviewPanel& p = p_;
  switch (event->type()) {
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      // The box's menu from the keyboard: Ctrl+Menu (or Ctrl+Shift+F10) on one of its cells.
      if (auto* cell = qobject_cast<CellButton*>(watched);
          cell && (key->modifiers() & Qt::ControlModifier) &&
          (key->key() == Qt::Key_Menu || (key->key() == Qt::Key_F10 && (key->modifiers() & Qt::ShiftModifier)))) {
        p.on_box_context_menu(cell->box(), cell->mapToGlobal(cell->rect().center()));
        return true;
      }
      // Qt marks arrow keys as keypad keys on macOS, so that modifier is let through. With any
      // other modifier the key goes on to the widget.
      if (key->modifiers() != Qt::NoModifier && key->modifiers() != Qt::KeypadModifier) return false;
      if (p.view_mode_ != QLatin1String("grid") || !is_grid_target(watched)) return false;
      QString direction;
      switch (key->key()) {
        case Qt::Key_Left: direction = QStringLiteral("left"); break;
        case Qt::Key_Right: direction = QStringLiteral("right"); break;
        case Qt::Key_Up: direction = QStringLiteral("up"); break;
        case Qt::Key_Down: direction = QStringLiteral("down"); break;
        default: return false;
      }
      p.interaction_->navigate(direction);
      return true;
    }
    case QEvent::Wheel:
      if (watched == p.scroll_ || watched == p.scroll_->viewport())
        return p.zoom_->wheel(static_cast<QWheelEvent*>(event));
      return false;
    case QEvent::Paint:
      // Painting now: the idle slices start after this paint, not before it.
      if (watched == p.grid_container_ && p.realize_after_paint_) p.refresh_controller_->start_idle_realize();
      return false;
    case QEvent::Resize:
    case QEvent::Show:
      if (watched == p.scroll_->viewport()) {
        // The button is placed by hand, so it has to follow the viewport's size. Realizing cells
        // waits for the next turn of the event loop, after the reflow. With the panel as context,
        // the call is dropped if the panel is destroyed first.
        place_export_button();
        p.refresh_controller_->reflow(false);
        QTimer::singleShot(0, &p, [&p] { p.refresh_controller_->realize_near_viewport(); });
      }
      return false;
    default:
      return false;
  }
}

void OverviewRuntimeController::place_export_button() {
  QWidget* viewport = p_.scroll_->viewport();
  QToolButton* b = p_.export_button_;
  // The button sits two pixels in from the lower right corner: a viewport of 800 by 600 and a
  // button of 30 by 30 give (768, 568). Raising it keeps it above its siblings.
  b->move(viewport->width() - b->width() - 2, viewport->height() - b->height() - 2);
  b->raise();
}

// Each change restarts the running timer, so only the last one of a burst lets it run out. A
// hidden panel or an interval of zero filters at once, and stops the timer first so that a pending
// run does not repeat the work.
void OverviewRuntimeController::on_search_changed() {
  OverviewPanel& p = p_;
  if (!p.isVisible() || p.filter_timer_->interval() <= 0) {
    p.filter_timer_->stop();
    p.filter_->apply_filters();
    return;
  }
  p.filter_timer_->start();
}

void OverviewRuntimeController::toggle_advanced(bool shown) {
  OverviewPanel& p = p_;
  p.advanced_row_->setVisible(shown);
  // The text and the chevron tell what the next click does, not the present state.
  const QString text = ui_t(shown ? "overview.hideFilters" : "overview.moreFilters");
  p.more_filters_button_->setToolTip(text);
  p.more_filters_button_->setAccessibleName(text);
  p.more_filters_button_->setIcon(get_icon(shown ? Icons::CHEVRON_UP : Icons::CHEVRON_DOWN, 14));
}

// The colours are read from the checked state, so this has to run after the buttons are set.
void OverviewRuntimeController::recolor_view_icons() {
  OverviewPanel& p = p_;
  const bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
  const QString on = qstr(resolve_theme_token("icon-on-primary", std::nullopt, "#ffffff"));
  const QString off = qstr(resolve_theme_token("icon-default", std::nullopt, dark ? "#ffffff" : "#000000"));
  p.grid_view_button_->setIcon(get_icon(Icons::GRID_3X3, 18, p.grid_view_button_->isChecked() ? on : off));
  p.table_view_button_->setIcon(get_icon(Icons::TABLE, 18, p.table_view_button_->isChecked() ? on : off));
}

// Any request other than "table" ends up as the grid.
void OverviewRuntimeController::set_view_mode(const QString& requested) {
  OverviewPanel& p = p_;
  const QString mode = requested == QLatin1String("table") ? QStringLiteral("table") : QStringLiteral("grid");
  // Remember the secondary check box of the mode being left.
  if (p.view_mode_ == QLatin1String("table"))
    p.table_include_inactive_ = p.secondary_check_->isChecked();
  else
    p.grid_include_empty_ = p.secondary_check_->isChecked();
  const bool table = mode == QLatin1String("table");
  {
    // Blocked, so that syncing the two buttons does not report a toggle.
    QSignalBlocker a(p.grid_view_button_), b(p.table_view_button_);
    p.grid_view_button_->setChecked(!table);
    p.table_view_button_->setChecked(table);
  }
  recolor_view_icons();
  p.view_mode_ = mode;
  p.stack_->setCurrentIndex(table ? 1 : 0);
  {
    // Both modes share this one check box. Its signals are blocked so that restoring the stored
    // state does not pass for a click by the user.
    QSignalBlocker block(p.secondary_check_);
    if (table) {
      p.secondary_check_->setText(ui_t("overview.showTakenOut"));
      p.secondary_check_->setToolTip(ui_t("overview.showTakenOutTooltip"));
      p.secondary_check_->setChecked(p.table_include_inactive_);
    } else {
      p.secondary_check_->setText(ui_t("overview.showEmpty"));
      p.secondary_check_->setToolTip(QString());
      p.secondary_check_->setChecked(p.grid_include_empty_);
    }
  }
  p.zoom_controls_->setVisible(!table);
  p.box_nav_->setVisible(!table);
  p.export_button_->setVisible(!table);
  if (!table) place_export_button();
  // Inactive records are wanted only by the table with its box checked. If the loaded data differs
  // from that, it is refreshed; otherwise filtering what is already loaded is enough.
  const bool wants_inactive = table && p.table_include_inactive_;
  if (wants_inactive != p.include_inactive_loaded_)
    p.refresh();
  else
    p.filter_->apply_filters();
}

}  // namespace tundrel
