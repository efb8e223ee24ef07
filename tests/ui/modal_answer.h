// Answers the next modal dialog of the code under test. Its modal loop runs
// meanwhile, so the answer comes from a timer that looks every 20 ms, for up
// to 20 seconds. A dialog of another kind is rejected, so a failing test ends
// instead of leaving a dialog open for good.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

namespace tundrel::test {

template <typename Dialog>
class ModalAnswer {
 public:
  explicit ModalAnswer(std::function<void(Dialog*)> answer) : answer_(std::move(answer)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
    timer_.start(20);
  }
  ~ModalAnswer() { timer_.stop(); }
  ModalAnswer(const ModalAnswer&) = delete;
  ModalAnswer& operator=(const ModalAnswer&) = delete;

  // Empty when the dialog showed and was answered.
  std::string failure() const { return answered_ ? failure_ : "no dialog showed"; }

 private:
  void look() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) {
      if (++looks_ > 1000) timer_.stop();
      return;
    }
    timer_.stop();
    answered_ = true;
    if (auto* dialog = qobject_cast<Dialog*>(modal)) {
      answer_(dialog);
      return;
    }
    failure_ = std::string("another dialog showed: ") + modal->metaObject()->className();
    if (auto* other = qobject_cast<QDialog*>(modal))
      other->reject();
    else
      modal->close();
  }

  std::function<void(Dialog*)> answer_;
  QTimer timer_;
  int looks_ = 0;
  bool answered_ = false;
  std::string failure_;
};

// One QApplication for the whole test program.
inline void ensure_application(const char* name) {
  if (QApplication::instance()) return;
  static int argc = 1;
  static std::string program;
  program = name;
  static char* argv[] = {program.data(), nullptr};
  new QApplication(argc, argv);
}

}  // namespace tundrel::test
