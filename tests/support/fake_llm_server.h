// A chat-completion server on the loopback address for tests and benchmarks.
// Each request gets the next scripted reply: a status, a head, then body bytes
// written as separate chunks, with pauses, silences and cut connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tundrel::test {

struct FakeStep {
  enum class Kind { Bytes, Pause, Hang, Cut };
  Kind kind = Kind::Bytes;
  std::string bytes;
  std::chrono::milliseconds duration{0};
};

// One scripted reply. Builders append steps and return *this, so a script reads
// FakeReply::sse().data(R"({...})").pause(50ms).done().
struct FakeReply {
  int status = 200;
  std::string content_type = "text/event-stream";
  bool silent_head = false;  // the head itself never comes (until the server stops)
  std::vector<FakeStep> steps;

  static FakeReply sse();
  // A whole reply of another status or type, its body in one chunk.
  static FakeReply with_status(int status, std::string body, std::string content_type = "application/json");
  // A server that accepts the request and says nothing at all.
  static FakeReply silent();

  FakeReply& data(const std::string& payload);  // "data: <payload>\n\n"
  FakeReply& line(const std::string& text);     // text + "\n"
  FakeReply& bytes(std::string raw);            // exactly these bytes, one chunk
  // raw in pieces of `piece` bytes, each its own chunk, with `gap` between them.
  FakeReply& trickle(const std::string& raw, std::size_t piece, std::chrono::milliseconds gap);
  FakeReply& done();                            // "data: [DONE]\n\n"
  FakeReply& pause(std::chrono::milliseconds ms);
  // Says nothing more for at most `limit` (or until the server stops), then ends the body.
  FakeReply& hang(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Drops the connection in the middle of the body.
  FakeReply& cut();
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of a header (any case of its name), or "".
  std::string header(const std::string& name) const;
};

class FakeLlmServer {
 public:
  FakeLlmServer();  // listens on 127.0.0.1 at a free port
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  int port() const noexcept { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Replies for the coming requests, in order; the last one is played again
  // for any request after it. With none queued a request gets a 500.
  void push(FakeReply reply);
  std::vector<RecordedRequest> requests() const;
  // Waits until a request's reply has begun to play (its head was decided).
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  bool wait_stopping(std::chrono::milliseconds ms) const;  // true when the server is stopping
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tundrel::test
