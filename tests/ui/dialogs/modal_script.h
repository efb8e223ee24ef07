// Answers the modal dialogs that code under test opens, one step per dialog,
// in order. A timer looks every 10 ms while the code's own modal loop runs;
// each new modal widget gets the next step. A modal that shows after the
// last step is rejected and recorded, so a failing test ends instead of
// leaving a dialog open for good.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace tundrel::test {

class ModalScript {
 public:
  using Step = std::function<void(QWidget*)>;

  explicit ModalScript(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
    timer_.start(10);
  }
  ~ModalScript() { timer_.stop(); }

  // The class names of the modals met, in order.
  const std::vector<std::string>& seen() const { return seen_; }
  bool finished() const { return steps_.empty(); }
  const std::string& failure() const { return failure_; }

 private:
  void look() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == last_.data() || !modal->isVisible()) return;
    last_ = modal;
    seen_.emplace_back(modal->metaObject()->className());
    if (steps_.empty()) {
      failure_ += std::string("unexpected modal: ") + modal->metaObject()->className() + "; ";
      if (auto* dialog = qobject_cast<QDialog*>(modal))
        dialog->reject();
      else
        modal->close();
      return;
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    // Run outside this timer's own event: a modal the step opens must still be
    // seen by the next look (a timer is not delivered again inside itself).
    QPointer<QWidget> target = modal;
    QTimer::singleShot(0, [step = std::move(step), target] {
      if (target) step(target);
    });
  }

  std::deque<Step> steps_;
  QTimer timer_;
  QPointer<QWidget> last_;
  std::vector<std::string> seen_;
  std::string failure_;
};

// Steps for the usual answers.
inline ModalScript::Step click_box_button(const QString& text) {
  return [text](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box) return;
    for (QAbstractButton* b : box->buttons())
      if (b->text() == text) {
        b->click();
        return;
      }
    box->reject();
  };
}

inline ModalScript::Step accept_box() {
  return [](QWidget* w) {
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      if (QAbstractButton* b = box->defaultButton()) b->click();
      else box->accept();
    }
  };
}

// Keeps the box's texts, then closes it with its default button.
inline ModalScript::Step read_box(QString* text, QString* informative = nullptr, QString* detailed = nullptr) {
  return [=](QWidget* w) {
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      if (text) *text = box->text();
      if (informative) *informative = box->informativeText();
      if (detailed) *detailed = box->detailedText();
      if (QAbstractButton* b = box->defaultButton()) b->click();
      else box->accept();
    }
  };
}

inline ModalScript::Step reject_dialog() {
  return [](QWidget* w) {
    if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    else w->close();
  };
}

inline ModalScript::Step answer_input(const QString& text) {
  return [text](QWidget* w) {
    if (auto* input = qobject_cast<QInputDialog*>(w)) {
      input->setTextValue(text);
      input->accept();
    }
  };
}

}  // namespace tundrel::test
