/*
 * Plays scripted replies to POST requests on the loopback address and logs what was asked. A reply
 * is a list of steps, built by the chained builders and queued by push. The POST handler logs the
 * request, picks a reply under the mutex and copies it out, and the content provider then plays
 * the steps without holding that lock. One mutex and one condition variable guard the queue, the
 * log and the stopping flag, and wake both tests waiting for requests and replies waiting for
 * shutdown.
 */
#include "support/fake_llm_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tundrel::test {

namespace {

// One thread per connection, so a reply that hangs never holds up the next request.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back(std::move(fn));
  }
  void shutdown() override {
    // The threads are swapped out under the lock and joined after it is released, so a long join
    // never holds mu_.
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

FakeReply FakeReply::sse() { return FakeReply{}; }

FakeReply FakeReply::with_status(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  // An empty body adds no step, so such a reply is its head followed by the end of the body.
  if (!body.empty()) r.bytes(std::move(body));
  return r;
}

FakeReply FakeReply::silent() {
  FakeReply r;
  r.silent_head = true;
  return r;
}

FakeReply& FakeReply::data(const std::string& payload) { return bytes("data: " + payload + "\n\n"); }
FakeReply& FakeReply::line(const std::string& text) { return bytes(text + "\n"); }

FakeReply& FakeReply::bytes(std::string raw) {
  steps.push_back(FakeStep{FakeStep::Kind::Bytes, std::move(raw), {}});
  return *this;
}

FakeReply& FakeReply::trickle(const std::string& raw, std::size_t piece, std::chrono::milliseconds gap) {
  // A piece of 0 would never advance the loop. With 10 bytes and a piece of 4 the chunks are 4, 4
  // and 2 bytes, with a pause before the second and the third.
  piece = std::max<std::size_t>(1, piece);
  for (std::size_t at = 0; at < raw.size(); at += piece) {
    if (at > 0 && gap.count() > 0) pause(gap);
    bytes(raw.substr(at, piece));
  }
  return *this;
}

FakeReply& FakeReply::done() { return data("[DONE]"); }

FakeReply& FakeReply::pause(std::chrono::milliseconds ms) {
  steps.push_back(FakeStep{FakeStep::Kind::Pause, {}, ms});
  return *this;
}

FakeReply& FakeReply::hang(std::chrono::milliseconds limit) {
  steps.push_back(FakeStep{FakeStep::Kind::Hang, {}, limit});
  return *this;
}

FakeReply& FakeReply::cut() {
  steps.push_back(FakeStep{FakeStep::Kind::Cut, {}, {}});
  return *this;
}

std::string RecordedRequest::header(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == wanted) return v;
  return {};
}

struct FakeLlmServer::Impl {
  httplib::Server server;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::deque<FakeReply> queue;
  // The reply most recently taken from the queue, kept for replay; it means nothing until
  // have_last is true.
  FakeReply last;
  bool have_last = false;
  std::vector<RecordedRequest> requests;
};

// Returns at once if the server is already stopping. A wake-up for a new request only rechecks the
// flag, so it does not shorten a pause.
bool FakeLlmServer::wait_stopping(std::chrono::milliseconds ms) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, ms, [&] { return impl_->stopping; });
}

FakeLlmServer::FakeLlmServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.server.new_task_queue = [] { return new ThreadPerConnection(); };
  s.server.set_keep_alive_max_count(1);
  s.server.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Impl& s = *impl_;
    FakeReply reply;
    bool have = false;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      RecordedRequest rec{req.method, req.path, {}, req.body};
      for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
      s.requests.push_back(std::move(rec));
      // With A and B queued, three requests play A, B and B; a C pushed later is played by the
      // request after that.
      if (!s.queue.empty()) {
        s.last = std::move(s.queue.front());
        s.queue.pop_front();
        s.have_last = true;
      }
      if (s.have_last) {
        reply = s.last;
        have = true;
      }
    }
    s.cv.notify_all();
    if (!have) {
      res.status = 500;
      res.set_content("no reply scripted", "text/plain");
      return;
    }
    // Blocking here, before the handler returns, is what keeps the head back.
    if (reply.silent_head) {
      wait_stopping(std::chrono::seconds(60));
      res.status = 503;
      return;
    }
    res.status = reply.status;
    // The provider runs after this handler has returned, so the steps need an owner that lives as
    // long as the lambda.
    auto steps = std::make_shared<std::vector<FakeStep>>(std::move(reply.steps));
    // Returning false drops the connection without the final chunk, so the client sees a truncated
    // body; only sink.done() ends it properly.
    res.set_chunked_content_provider(reply.content_type, [this, steps](size_t, httplib::DataSink& sink) {
      for (const FakeStep& step : *steps) {
        switch (step.kind) {
          case FakeStep::Kind::Bytes:
            if (!sink.write(step.bytes.data(), step.bytes.size())) return false;
            break;
          case FakeStep::Kind::Pause:
            if (wait_stopping(step.duration)) return false;
            break;
          // When the limit runs out, play goes on with the next step, or ends the body if there is
          // none.
          case FakeStep::Kind::Hang:
            if (wait_stopping(step.duration)) return false;
            break;
          case FakeStep::Kind::Cut: return false;
        }
      }
      sink.done();
      return true;
    });
  });
  // Binding before the thread starts makes port_ known to the caller and lets a failure throw from
  // the constructor.
  port_ = s.server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake LLM server: cannot bind to 127.0.0.1");
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  // Stopping a server that has not started listening would leave it listening.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeLlmServer::~FakeLlmServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The flag must be set before the join below: the listening thread joins the connection
    // threads on its way out, and a hanging reply would otherwise hold it for its whole limit.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeLlmServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeLlmServer::push(FakeReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeLlmServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

bool FakeLlmServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Counts all requests since the server started, not since the last call, and gives false if the
  // limit passes first.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

}  // namespace tundrel::test
