// A release server on the loopback address for the update tests: it serves
// what each route is set to (a manifest, an installer, a feedback answer) and
// records every request it gets.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tundrel::test {

struct ReleaseRoute {
  ReleaseRoute() = default;
  ReleaseRoute(int status_code, std::string reply_body, std::string type = "application/json")
      : status(status_code), body(std::move(reply_body)), content_type(std::move(type)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool chunked = false;                // no Content-Length: the body comes in chunks
  std::chrono::milliseconds delay{0};  // silence before the reply's head
  std::string location;                // a Location header (for redirects) when set
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // any case of the name; "" when absent
};

class FakeReleaseServer {
 public:
  FakeReleaseServer();  // listens on 127.0.0.1 at a free port
  ~FakeReleaseServer();
  FakeReleaseServer(const FakeReleaseServer&) = delete;
  FakeReleaseServer& operator=(const FakeReleaseServer&) = delete;

  std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path
  // What a GET or POST of `path` gets; an unset path gets a 404.
  void set(const std::string& path, ReleaseRoute route);
  std::vector<ReceivedRequest> requests(const std::string& path) const;
  bool wait_for_requests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tundrel::test
