/*
 * Answers GET and POST requests on the loopback address from a table of routes and logs each one.
 * A handler copies its route under the mutex and replies from the copy, so a test may change
 * routes while earlier replies are still going out. A route stays in force until it is set again.
 * The condition variable tells waiting tests about new requests and delayed replies about
 * shutdown.
 */
#include "support/fake_release_server.h"

#include <httplib.h>

#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tundrel::test {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string ReceivedRequest::header(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == wanted) return v;
  return {};
}

struct FakeReleaseServer::Impl {
  httplib::Server server;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, ReleaseRoute> routes;
  std::vector<ReceivedRequest> requests;

  // May run on several server threads at once. The request is logged before the route lookup, so
  // requests for unset paths are recorded too.
  void handle(const httplib::Request& req, httplib::Response& res) {
    ReleaseRoute route;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      ReceivedRequest rec{req.method, req.path, {}, req.body};
      for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
      requests.push_back(std::move(rec));
      // httplib keeps the query string out of req.path, so a route for "/a" also answers "/a?x=1".
      if (auto it = routes.find(req.path); it != routes.end()) {
        route = it->second;
        found = true;
      }
    }
    // Notifying before the delay lets a test see the request while its reply is still held back.
    cv.notify_all();
    if (!found) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (route.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mu);
      // True means the server is stopping; running out the delay gives false, and the reply then
      // goes ahead.
      if (cv.wait_for(lock, route.delay, [&] { return stopping; })) {
        res.status = 503;
        return;
      }
    }
    res.status = route.status;
    if (!route.location.empty()) res.set_header("Location", route.location);
    if (!route.chunked) {
      res.set_content(route.body, route.content_type);
      return;
    }
    // The provider outlives this call and its local route, so the body moves into shared
    // ownership.
    auto body = std::make_shared<std::string>(std::move(route.body));
    res.set_chunked_content_provider(route.content_type, [body](size_t, httplib::DataSink& sink) {
      constexpr std::size_t piece = 4096;
      for (std::size_t at = 0; at < body->size(); at += piece) {
        // The last piece is cut to what is left: 10000 bytes go out as 4096, 4096 and 1808.
        const std::size_t n = std::min(piece, body->size() - at);
        if (!sink.write(body->data() + at, n)) return false;
      }
      sink.done();
      return true;
    });
  }
};

FakeReleaseServer::FakeReleaseServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  s.server.Get(R"(.*)", handler);
  s.server.Post(R"(.*)", handler);
  port_ = s.server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake release server: cannot bind to 127.0.0.1");
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeReleaseServer::~FakeReleaseServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Set before stopping and joining, so that a reply sitting in its delay wakes and does not
    // hold up the join.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeReleaseServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeReleaseServer::set(const std::string& path, ReleaseRoute route) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes[path] = std::move(route);
}

std::vector<ReceivedRequest> FakeReleaseServer::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<ReceivedRequest> out;
  for (const auto& r : impl_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

bool FakeReleaseServer::wait_for_requests(const std::string& path, std::size_t count,
                                          std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    // Each comparison adds 0 or 1, and the log is recounted at every wake-up.
    for (const auto& r : impl_->requests) n += r.path == path;
    return n >= count;
  });
}

}  // namespace tundrel::test
