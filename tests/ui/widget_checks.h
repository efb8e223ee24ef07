// What keyboard and screen-reader users need of a window's controls: each one
// that is shown and enabled has an accessible name and is reached by Tab.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tundrel::test {

// The controls a user works with, not the parts they are built of.
inline std::vector<QWidget*> user_controls(QWidget* window) {
  std::vector<QWidget*> out;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
                         qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QLineEdit*>(w) ||
                         qobject_cast<QAbstractItemView*>(w);
    if (!control || !w->isVisibleTo(window) || !w->isEnabled()) continue;
    bool part = false;
    for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
      if (qobject_cast<QAbstractSpinBox*>(p) || qobject_cast<QComboBox*>(p) || qobject_cast<QAbstractItemView*>(p))
        part = true;
    if (!part) out.push_back(w);
  }
  return out;
}

inline std::string describe(QWidget* w) {
  return std::string(w->metaObject()->className()) + " '" + w->objectName().toStdString() + "'";
}

// Shows the window, then presses Tab from control to control until the focus
// comes back round; every control must have been met, and named.
inline void expect_named_and_reachable_by_tab(QWidget* window) {
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  const std::vector<QWidget*> controls = user_controls(window);
  ASSERT_FALSE(controls.empty());
  for (QWidget* w : controls) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr) << describe(w);
    EXPECT_FALSE(a->text(QAccessible::Name).trimmed().isEmpty()) << describe(w) << " has no accessible name";
  }
  auto owner = [&](QWidget* f) -> QWidget* {
    for (; f; f = f->parentWidget())
      if (std::find(controls.begin(), controls.end(), f) != controls.end()) return f;
    return nullptr;
  };
  if (!QApplication::focusWidget()) controls.front()->setFocus(Qt::TabFocusReason);
  std::set<QWidget*> met;
  std::vector<QWidget*> order;
  for (int i = 0; i < 200; ++i) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QWidget* control = owner(focused);
    if (control && !met.insert(control).second) break;
    QTest::keyClick(focused, Qt::Key_Tab);
  }
  for (QWidget* w : controls) EXPECT_TRUE(met.count(w)) << describe(w) << " is not reached by Tab";
  window->hide();
}

}  // namespace tundrel::test
