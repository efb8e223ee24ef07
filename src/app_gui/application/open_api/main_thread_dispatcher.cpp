/*
 * Lets one thread hand a function to the thread this object lives on and block until there is an
 * outcome. call() queues a shared Job and posts run_pending() to the event loop; a job then goes
 * from pending through running to done, unless a timeout or close() turns it to abandoned while
 * still pending. The dispatcher's mutex guards the queue, the closed flag and the count, and each
 * job's own mutex guards its state and outcome.
 */
#include "app_gui/application/open_api/main_thread_dispatcher.h"

#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <exception>
#include <utility>

namespace tundrel {

// Shared by the caller and the queue, so it outlives a caller that timed out while fn was still
// running.
struct MainThreadDispatcher::Job {
  enum State { pending, running, done, abandoned };
  std::function<Value()> fn;
  std::mutex mutex;
  std::condition_variable cv;
  State state = pending;
  Value result;
  std::exception_ptr failure;
};

MainThreadDispatcher::MainThreadDispatcher(std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), timeout_(timeout) {}

MainThreadDispatcher::~MainThreadDispatcher() { close(); }

bool MainThreadDispatcher::on_dispatcher_thread() const { return QThread::currentThread() == thread(); }

Value MainThreadDispatcher::call(std::function<Value()> fn) { return call(std::move(fn), timeout_); }

Value MainThreadDispatcher::call(std::function<Value()> fn, std::chrono::milliseconds timeout) {
  if (!fn) throw std::invalid_argument("fn must be callable");
  // Queuing here would make the thread wait for itself until the timeout.
  if (on_dispatcher_thread()) return fn();

  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw MainThreadDispatchError("Main-thread dispatch is closed");
    queue_.push_back(job);
  }
  QMetaObject::invokeMethod(this, [this] { run_pending(); }, Qt::QueuedConnection);

  std::unique_lock<std::mutex> lock(job->mutex);
  const bool finished = job->cv.wait_for(lock, timeout, [&] { return job->state == Job::done || job->state == Job::abandoned; });
  if (!finished) {
    // Only a pending job can be withdrawn. A running one goes on to its end, its result is
    // dropped, and it is not counted as abandoned.
    if (job->state == Job::pending) {
      job->state = Job::abandoned;
      // Lock order is job first, then dispatcher; run_pending() and close() release the
      // dispatcher's mutex before they lock a job.
      std::lock_guard<std::mutex> count(mutex_);
      ++abandoned_;
    }
    throw MainThreadDispatchError("Main-thread dispatch timed out");
  }
  if (job->state == Job::abandoned) throw MainThreadDispatchError("Main-thread dispatch is closed");
  if (job->failure) std::rethrow_exception(job->failure);
  return std::move(job->result);
}

std::size_t MainThreadDispatcher::run_pending() {
  std::deque<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs.swap(queue_);
  }
  std::size_t ran = 0;
  for (const auto& job : jobs) {
    {
      std::lock_guard<std::mutex> lock(job->mutex);
      if (job->state != Job::pending) continue;  // its caller gave up
      job->state = Job::running;
    }
    // No lock is held while fn runs, so its caller can still time out and other threads can still
    // queue.
    Value result;
    std::exception_ptr failure;
    try {
      result = job->fn();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(job->mutex);
      job->result = std::move(result);
      job->failure = failure;
      job->state = Job::done;
    }
    job->cv.notify_all();
    ++ran;
  }
  return ran;
}

void MainThreadDispatcher::close() {
  std::deque<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closing and emptying the queue under one lock leaves no gap in which a job could be queued
    // and then wait in vain.
    closed_ = true;
    jobs.swap(queue_);
  }
  for (const auto& job : jobs) {
    {
      std::lock_guard<std::mutex> lock(job->mutex);
      if (job->state == Job::pending) job->state = Job::abandoned;
    }
    job->cv.notify_all();
  }
}

std::size_t MainThreadDispatcher::pending_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::size_t MainThreadDispatcher::abandoned_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abandoned_;
}

}  // namespace tundrel
