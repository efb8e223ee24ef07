// Work the GUI thread hands off: each job runs on a thread of its own and its
// `done` runs back on the GUI thread once the thread has ended. The owner's
// destructor waits for jobs still running, because they hold references to
// the bridge and the store the owner lends them.
#pragma once

#include <QObject>
#include <QPointer>
#include <QThread>

#include <functional>
#include <vector>

namespace tundrel {

class BackgroundWork {
 public:
  // `context` receives the finish on the GUI thread; `done` is dropped when it is gone.
  explicit BackgroundWork(QObject* context) : context_(context) {}
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  ~BackgroundWork() { wait_all(); }

  void run(const char* name, std::function<void()> work, std::function<void()> done);
  void wait_all();
  bool busy() const;

 private:
  QObject* context_;
  std::vector<QPointer<QThread>> threads_;
};

}  // namespace tundrel
