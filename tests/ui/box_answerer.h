// Answers every message box that shows while it lives, the modal ones too:
// a timer looks every 20 ms (it also runs inside the box's own loop), records
// the box and clicks the button whose text is wanted, else closes the box.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

namespace tundrel::test {

struct SeenBox {
  std::string title;
  std::string text;
  std::string informative;
  std::string detailed;
  std::vector<std::string> buttons;
};

class BoxAnswerer {
 public:
  // `button`: the text of the button to click ("" closes the box).
  explicit BoxAnswerer(std::string button = {}) : button_(std::move(button)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
    timer_.start(20);
  }
  ~BoxAnswerer() { timer_.stop(); }
  BoxAnswerer(const BoxAnswerer&) = delete;
  BoxAnswerer& operator=(const BoxAnswerer&) = delete;

  const std::vector<SeenBox>& seen() const { return seen_; }

 private:
  void look() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box || !box->isVisible() || box->property("answered").toBool()) continue;
      box->setProperty("answered", true);
      SeenBox s{box->windowTitle().toStdString(), box->text().toStdString(), box->informativeText().toStdString(),
                box->detailedText().toStdString(), {}};
      QAbstractButton* chosen = nullptr;
      for (QAbstractButton* b : box->buttons()) {
        s.buttons.push_back(b->text().toStdString());
        if (!button_.empty() && b->text().toStdString() == button_) chosen = b;
      }
      seen_.push_back(std::move(s));
      if (chosen)
        chosen->click();
      else
        box->reject();
    }
  }

  std::string button_;
  QTimer timer_;
  std::vector<SeenBox> seen_;
};

// Processes events until `done` holds or `limit_ms` passed; true when it held.
inline bool wait_until(const std::function<bool()>& done, int limit_ms = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit_ms) return false;
    QTest::qWait(10);
  }
  return true;
}

}  // namespace tundrel::test
