// A blocking job on a thread of its own whose result comes back to the GUI
// thread as a queued call, and is dropped when `context` is gone by then. The
// thread is never waited for: closing a window never waits on the network.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace tundrel {

template <typename Result>
void run_detached(QObject* context, std::function<Result()> job, std::function<void(const Result&)> done) {
  QPointer<QObject> guard(context);
  std::thread([guard, job = std::move(job), done = std::move(done)] {
    auto result = std::make_shared<Result>(job());
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [guard, done, result] {
          if (guard) done(*result);
        },
        Qt::QueuedConnection);
  }).detach();
}

}  // namespace tundrel
