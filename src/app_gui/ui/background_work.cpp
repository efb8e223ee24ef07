/*
 * Starts one named QThread per job and keeps a guarded pointer to it until its finished handler,
 * delivered through context_, removes the entry and calls done.
 */
#include "app_gui/ui/background_work.h"

#include <algorithm>

namespace tundrel {

void BackgroundWork::run(const char* name, std::function<void()> work, std::function<void()> done) {
  QThread* thread = QThread::create(std::move(work));
  thread->setObjectName(QString::fromLatin1(name));
  QObject::connect(thread, &QThread::finished, context_, [this, thread, done = std::move(done)] {
    thread->deleteLater();
    // Removed before done runs, so done can start another job without finding this one still
    // listed.
    std::erase_if(threads_, [thread](const QPointer<QThread>& t) { return t == thread || t.isNull(); });
    if (done) done();
  });
  threads_.emplace_back(thread);
  thread->start();
}

void BackgroundWork::wait_all() {
  for (const QPointer<QThread>& thread : threads_)
    if (thread) thread->wait();
}

bool BackgroundWork::busy() const {
  return std::any_of(threads_.begin(), threads_.end(),
                     [](const QPointer<QThread>& t) { return t && t->isRunning(); });
}

}  // namespace tundrel
