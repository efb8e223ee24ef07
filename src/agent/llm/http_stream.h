// One HTTP request (a POST, or a GET) whose reply is read piece by piece as it
// arrives, and which another thread can end at once. The only file that sees
// the HTTP library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tundrel {

struct HttpRequest {
  std::string method = "POST";  // "POST" or "GET" (a GET sends no body)
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // Bounds the connection (with its TLS handshake).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(180)};
  // Bounds each wait for the reply's head or further data, not the whole reply.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(180)};
  // Schemes the request may use: "http,https", or "https" alone.
  std::string protocols = "http,https";
  // Redirects followed, each only to an https address; 0 follows none.
  int max_redirects = 0;
};

enum class HttpFailureKind {
  None,
  Connect,  // name lookup, refusal, TLS, connect time-out: nothing was sent
  Read,     // after the connection was made: a cut, a reset, a read time-out
  Closed,   // close() was called
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::None;
  std::string type;  // a short name of the failure's kind ("ConnectTimeout", "ReadTimeout", ...)
  std::string text;
};

enum class HttpRead { Data, End, Failed };

class HttpStream {
 public:
  HttpStream();
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Sends the request and waits for the reply's status and headers. False on
  // failure (see failure()). Only TLS-verified https, or plain http, is spoken.
  bool open(const HttpRequest& request);
  // The final status code once open() succeeded.
  long status() const noexcept { return status_; }
  // The final reply's Content-Length, or -1 when it gave none.
  long long content_length() const noexcept;

  // The next bytes of the body as they arrived; valid until the next call.
  // End when the body is complete; Failed with failure() set otherwise.
  HttpRead read_some(std::string_view& bytes);
  // The rest of the body, at most max_bytes of it (for error replies). False on failure.
  bool read_body(std::string& out, std::size_t max_bytes);

  // From any thread: a call blocked in open() or read_some() returns at once
  // with a failure of kind Closed. The connection itself is dropped by the
  // destructor, on the reading thread.
  void close() noexcept;
  bool closed() const noexcept { return closed_.load(); }

  const HttpFailure& failure() const noexcept { return failure_; }

 private:
  struct Impl;
  enum class Pump { Progress, Done, Failed };
  Pump pump();
  void fail(HttpFailureKind kind, std::string type, std::string text);

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
  long status_ = 0;
  HttpFailure failure_;
};

// A whole exchange: the final status and at most `max_body_bytes` of the body.
struct HttpResult {
  bool ok = false;  // a reply arrived (of any status) and its body was read
  long status = 0;
  std::string body;
  HttpFailure failure;
};
HttpResult http_fetch(const HttpRequest& request, std::size_t max_body_bytes);

}  // namespace tundrel
