// Runs hand-offs of the local API's request threads on the GUI thread and
// waits for their result. A hand-off that is not done in time is abandoned:
// the caller gets a failure, and the GUI thread skips it when it gets there,
// so nothing the caller gave up on happens behind its back.
//
// Hand-off functions must own what they use (capture by value): a caller that
// timed out is gone when an already running function ends.
#pragma once

#include <QObject>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "lib/base/value.h"

namespace tundrel {

inline constexpr std::chrono::milliseconds LOCAL_OPEN_API_DISPATCH_TIMEOUT{5000};

// No result in time, or the dispatcher closed before the hand-off ran.
class MainThreadDispatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MainThreadDispatcher : public QObject {
  Q_OBJECT
 public:
  // Lives on the thread that makes it (the GUI thread).
  explicit MainThreadDispatcher(std::chrono::milliseconds timeout = LOCAL_OPEN_API_DISPATCH_TIMEOUT,
                                QObject* parent = nullptr);
  ~MainThreadDispatcher() override;

  // Runs fn on the dispatcher's thread (at once when called there) and gives
  // its result, or throws its failure. Throws std::invalid_argument "fn must
  // be callable" for an empty function and MainThreadDispatchError
  // "Main-thread dispatch timed out" when no result came in time.
  Value call(std::function<Value()> fn);
  Value call(std::function<Value()> fn, std::chrono::milliseconds timeout);

  // On the dispatcher's thread: runs the hand-offs waiting now and gives how
  // many ran (abandoned ones are skipped). Anything that waits on this thread
  // for request threads (stopping the server) calls it, so they never wait
  // for each other.
  std::size_t run_pending();
  bool on_dispatcher_thread() const;

  // Fails every waiting and every later call at once.
  void close();

  // Hand-offs queued and not yet taken by the dispatcher's thread.
  std::size_t pending_count() const;
  // Hand-offs abandoned so far (they timed out before they ran).
  std::size_t abandoned_count() const;

 private:
  struct Job;
  std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool closed_ = false;
  std::size_t abandoned_ = 0;
};

}  // namespace tundrel
