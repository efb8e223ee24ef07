/*
 * Serves the controller's routes over HTTP on a background thread, with a capped set of threads
 * for the connections. A request first passes the method, Host, Origin and token checks; a GET is
 * then answered at once, while a POST goes on to have its body measured, read and parsed. Both end
 * in the same call to the controller, and failures leave as JSON envelopes with the token redacted
 * from the message. Starting first stops an earlier server, and stopping waits until the listening
 * thread has ended, running the dispatcher's queued work meanwhile if called on its thread. One
 * mutex guards the service's token, ports and running server, and is not held during those waits.
 */
#include "app_gui/application/open_api/local_open_api_service.h"

#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "app_gui/application/open_api/local_api_security.h"
#include "app_gui/application/open_api/local_open_api_controller.h"
#include "app_gui/application/open_api/main_thread_dispatcher.h"
#include "lib/base/errors.h"
#include "lib/base/helpers.h"
#include "lib/base/utf8.h"
#include "lib/io/json_io.h"

namespace tundrel {

namespace {

constexpr const char* THREAD_NAME = "tundrel-local-open-api";
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

// A longer name would be rejected whole rather than cut, leaving the thread unnamed, so it is cut
// here: "tundrel-local-open-api" becomes "tundrel-local-o".
void name_this_thread(const char* name) {
  // The system keeps 15 characters of a thread's name.
  pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
}

// One thread per connection, at most `cap` at once; the others wait their
// turn. shutdown() returns only when every connection has ended.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  // A cap of 0 is raised to 1; otherwise enqueue() would never start a worker and the queued
  // connections would wait forever.
  explicit ConnectionThreads(std::size_t cap) : cap_(std::max<std::size_t>(1, cap)) {}
  ~ConnectionThreads() override { shutdown(); }

  // Ended workers are joined here, when the next connection arrives, so no separate cleanup thread
  // is needed. With cap 2 and two workers busy, a third job just stays in pending_ until one of
  // them comes back for it.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reap_locked();
    pending_.push_back(std::move(fn));
    if (active_ < cap_) {
      ++active_;
      // The worker's first step in its loop is to take mutex_, still held here, so its entry is in
      // threads_ before it can report itself finished.
      std::thread worker([this] { work(); });
      const auto id = worker.get_id();
      threads_.emplace(id, std::move(worker));
    }
  }

  void shutdown() override {
    std::map<std::thread::id, std::thread> threads;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A worker leaves only when pending_ is empty, so an active_ of 0 also means that queued
      // connections have been served, not dropped.
      idle_.wait(lock, [&] { return active_ == 0; });
      // The threads are moved out so that the joins run without the lock. A second call, such as
      // the destructor's, finds nothing left and returns at once.
      threads.swap(threads_);
      finished_.clear();
    }
    for (auto& [id, t] : threads)
      if (t.joinable()) t.join();
  }

 private:
  void work() {
    name_this_thread("tundrel-api-conn");
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Finding the queue empty and giving up the slot happen under one lock. An enqueue()
        // therefore sees either a worker that will still take its job or a free slot for a new
        // one; no job is left without a worker.
        if (pending_.empty()) {
          --active_;
          finished_.push_back(std::this_thread::get_id());
          idle_.notify_all();
          return;
        }
        fn = std::move(pending_.front());
        pending_.pop_front();
      }
      try {
        fn();
      } catch (...) {
        // The connection is gone; the server goes on.
      }
    }
  }

  // The caller holds mutex_. Joining under it cannot deadlock, because a worker listed in
  // finished_ has already done its last locked step.
  void reap_locked() {
    for (const auto& id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      if (it->second.joinable()) it->second.join();
      // The system may reuse a joined thread's id, and emplace() would not replace an old entry
      // with the same key.
      threads_.erase(it);
    }
    finished_.clear();
  }

  const std::size_t cap_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> pending_;
  // Workers that have not yet found the queue empty; between 0 and cap_, guarded by mutex_ like
  // the containers around it.
  std::size_t active_ = 0;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

// Used for replies that the HTTP layer makes without a body. Unlisted codes fall into two groups:
// 431 gives "http_error", 503 gives "internal_error".
std::string error_code_for_status(int status) {
  switch (status) {
    case 400:
      return "bad_request";
    case 404:
      return "route_not_found";
    case 405:
      return "method_not_allowed";
    case 413:
      return "payload_too_large";
    case 414:
      return "uri_too_long";
    default:
      return status >= 500 ? "internal_error" : "http_error";
  }
}

const char* status_text(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return status >= 500 ? "Internal Server Error" : "Request failed";
  }
}

// What every connection thread shares; fixed when the server starts.
struct RequestContext {
  // The server's handlers share this context, so the controller object stays alive as long as they
  // do.
  std::shared_ptr<LocalOpenApiController> controller;
  std::string token;

  void reply(httplib::Response& res, int status, Value body) const {
    // Only error messages are redacted, since they may carry exception text; a successful body is
    // sent as it is.
    if (status >= 400 && body.is_map() && body.get("message").is_string())
      body.set("message", redact_local_api_secrets(body.get("message").as_string(), token));
    std::string text;
    try {
      text = dump_json(body);
    } catch (const std::exception&) {
      // The status changes together with the text, so a body that cannot be written never goes out
      // under its original success code.
      status = 500;
      text = dump_json(local_api_envelope(false, "The reply could not be written as JSON.", Value(), "internal_error"));
    }
    res.status = status;
    res.set_content(std::move(text), JSON_TYPE);
  }

  void refuse(httplib::Response& res, int status, std::string_view code, std::string_view message,
              const Value& extra = Value()) const {
    reply(res, status, local_api_envelope(false, message, Value(), std::string(code), extra));
  }

  // The Host, Origin and token checks, in this order; true when refused.
  bool refused(const httplib::Request& req, httplib::Response& res) const {
    // get_header_value() returns only one of several equal headers, so a repeated Host is refused
    // outright; otherwise the second value would go unchecked. Origin is handled the same way
    // below.
    if (req.get_header_value_count("Host") > 1 || !host_header_allowed(req.get_header_value("Host"))) {
      refuse(res, 403, "forbidden_host", "Host header must be a loopback authority.");
      return true;
    }
    if (req.get_header_value_count("Origin") > 1 || !origin_header_allowed(req.get_header_value("Origin"))) {
      refuse(res, 403, "forbidden_origin", "Cross-origin browser requests are not allowed.");
      return true;
    }
    if (!token.empty()) {
      const std::string presented =
          presented_token(req.get_header_value(LOCAL_OPEN_API_TOKEN_HEADER), req.get_header_value("Authorization"));
      if (presented.empty() || !tokens_equal(presented, token)) {
        refuse(res, 401, "unauthorized", "A valid access token is required.");
        return true;
      }
    }
    return false;
  }

  // Shared end of GET and POST; body is null for a GET. It turns every exception of the controller
  // into a reply.
  void serve(const httplib::Request& req, httplib::Response& res, const Value& body) const {
    Value query = Value::make_map();
    for (const auto& [name, value] : req.params) {
      Value* values = query.find(name);
      // A repeated parameter keeps all its values: "a=1&a=2" becomes a -> ["1", "2"], and a single
      // one still becomes a list of one.
      if (!values) values = &query.set(name, Value::make_list());
      values->push_back(value);
    }
    try {
      LocalApiReply r = controller->handle_request(req.method, req.path, query, body);
      // This catch must stay ahead of the one for std::exception, its base, or the error's own
      // status and code would be lost in a general 500.
      reply(res, r.status, std::move(r.body));
    } catch (const LocalOpenApiRequestError& e) {
      LocalApiReply r = local_api_request_error_reply(e);
      reply(res, r.status, std::move(r.body));
    } catch (const std::invalid_argument& e) {
      refuse(res, 400, "invalid_request", e.what());
    } catch (const std::exception& e) {
      refuse(res, 500, "internal_error", e.what());
    } catch (...) {
      refuse(res, 500, "internal_error", "Unknown failure");
    }
  }

  // Runs after the pre-routing checks have passed. The announced length decides first whether the
  // body is read, drained or refused; only a complete body that parses to an object or null
  // reaches serve().
  void serve_post(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) const {
    const Value json_object = vmap({{"expected_type", "json-object"}});
    std::uint64_t length = 0;
    // Without this header length stays 0, no body is read and the controller gets null.
    if (req.has_header("Content-Length")) {
      const std::string header = req.get_header_value("Content-Length");
      const std::string_view text = trim_ascii_space(header);
      // std::stoull alone would accept a sign and stop quietly at the first other character,
      // reading "12abc" as 12. The limit of 18 digits below keeps it from overflowing, as
      // 999999999999999999 still fits in 64 bits.
      bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) {
        refuse(res, 400, "invalid_request", "Content-Length must be a whole number of at least 0.");
        return;
      }
      // More digits than any body could have: simply too large.
      length = text.size() > 18 ? std::numeric_limits<std::uint64_t>::max() : std::stoull(std::string(text));
    }
    if (length > 0) {
      // Only plain JSON bytes are read: no multipart parsing, no unpacking.
      const std::string type = lower_trimmed(req.get_header_value("Content-Type"));
      const std::string encoding = lower_trimmed(req.get_header_value("Content-Encoding"));
      if (type.rfind("multipart/", 0) == 0 || (!encoding.empty() && encoding != "identity")) {
        refuse(res, 400, "invalid_request", "Request body must be valid JSON.", json_object);
        return;
      }
    }
    if (length > static_cast<std::uint64_t>(LOCAL_OPEN_API_MAX_BODY_BYTES)) {
      // Drain a bounded part so the client can read the answer; the
      // connection closes after it, as after every reply.
      const std::uint64_t ceiling = std::min<std::uint64_t>(length, LOCAL_OPEN_API_DISCARD_CEILING);
      std::uint64_t seen = 0;
      try {
        reader([&](const char*, std::size_t n) {
          // Returning false ends the read. The result does not matter here, nor does an exception:
          // the answer is 413 either way.
          seen += n;
          return seen < ceiling;
        });
      } catch (...) {
      }
      refuse(res, 413, "payload_too_large",
             "Request body exceeds " + std::to_string(LOCAL_OPEN_API_MAX_BODY_BYTES) + " bytes.");
      return;
    }
    std::string bytes;
    if (length > 0) {
      // The length is at most LOCAL_OPEN_API_MAX_BODY_BYTES by now, which bounds what a client's
      // header can make this reserve.
      bytes.reserve(static_cast<std::size_t>(length));
      bool complete = false;
      try {
        complete = reader([&](const char* data, std::size_t n) {
          bytes.append(data, n);
          return bytes.size() <= length;
        });
      } catch (...) {
        complete = false;
      }
      // A client that announces 10 bytes and sends 4 ends here, whether it closed the connection
      // or let the read time out.
      if (!complete || bytes.size() != length) {
        refuse(res, 400, "invalid_request", "Request body is shorter than its Content-Length.");
        return;
      }
    }
    Value body;
    if (!bytes.empty()) {
      if (!is_valid_utf8(bytes)) {
        refuse(res, 400, "invalid_request", "Request body must be valid JSON.", json_object);
        return;
      }
      try {
        body = parse_json(bytes);
      } catch (const std::exception&) {
        refuse(res, 400, "invalid_request", "Request body must be valid JSON.", json_object);
        return;
      }
      // A JSON null counts as no body; arrays, strings and numbers are refused, because handlers
      // expect a mapping or null.
      if (!body.is_null() && !body.is_map()) {
        refuse(res, 400, "invalid_request", "Request body must be a JSON object.", json_object);
        return;
      }
    }
    serve(req, res, body);
  }
};

}  // namespace

// The listening thread holds its own references to server and finished, so this object can be
// moved between owners while it runs. The thread must be joined before destruction, which stop()
// does.
struct LocalOpenApiService::Running {
  std::shared_ptr<httplib::Server> server;
  // Set once listen_after_bind() has returned; stop() and is_running() read it to learn that the
  // server is done.
  std::shared_ptr<std::atomic<bool>> finished;
  std::thread thread;
};

// A port of 0 or less selects the default port. The token is trimmed, so one made only of spaces
// counts as empty and start() refuses it.
LocalOpenApiService::LocalOpenApiService(std::shared_ptr<LocalOpenApiController> controller, std::string bind_address,
                                         int port, std::string token, LocalOpenApiLimits limits)
    : controller_(std::move(controller)),
      bind_address_(std::move(bind_address)),
      limits_(limits),
      requested_port_(port > 0 ? port : LOCAL_OPEN_API_PORT),
      token_(trim_ascii_space(token)) {}

LocalOpenApiService::~LocalOpenApiService() { stop(); }

// Without an argument the requested port is used; 0 asks the system for a free one. If a server
// already runs, 0 or its own port leaves it untouched and reports changed as false. Failures are
// thrown.
Value LocalOpenApiService::start(std::optional<int> port_in) {
  int port;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    port = port_in ? *port_in : requested_port_;
    if (running_ && (port == 0 || port == bound_port_))
      return vmap({{"ok", true}, {"running", true}, {"changed", false}, {"port", bound_port_}});
  }
  stop();  // serving elsewhere, or nothing to stop
  // The earlier server is already stopped here, so a throw from this point on leaves nothing
  // running.
  if (port < 0 || port > 65535) throw std::invalid_argument("Port out of range: " + std::to_string(port));

  std::string token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token = token_;
  }
  // Any user of this computer reaches the loopback address: never serve without a token.
  if (token.empty()) throw std::runtime_error("An access token is required to start the local API.");

  auto context = std::make_shared<RequestContext>();
  context->controller = controller_;
  context->token = token;

  auto server = std::make_shared<httplib::Server>();
  const std::size_t cap = limits_.max_connections;
  // The library takes ownership of the queue and deletes it when listening ends.
  server->new_task_queue = [cap] { return new ConnectionThreads(cap); };
  auto listen_fd = std::make_shared<std::atomic<int>>(-1);
  // This replaces the library's own socket options. SO_REUSEADDR lets a restart bind although old
  // connections on the port still linger. The descriptor is kept because the later listen() call
  // needs it to raise the backlog.
  server->set_socket_options([listen_fd](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd->store(sock);
  });
  const auto read_us = std::chrono::duration_cast<std::chrono::microseconds>(limits_.read_timeout).count();
  const auto write_us = std::chrono::duration_cast<std::chrono::microseconds>(limits_.write_timeout).count();
  // Seconds and remaining microseconds are passed apart: 2.5 seconds become 2 and 500000.
  server->set_read_timeout(read_us / 1000000, read_us % 1000000);
  server->set_write_timeout(write_us / 1000000, write_us % 1000000);
  // One request per connection; the wait for its first byte is bounded too.
  server->set_keep_alive_max_count(1);
  // This setting takes whole seconds, so the read timeout is rounded up and is at least 1: 1.5
  // seconds become 2.
  server->set_keep_alive_timeout(std::max<long long>(1, (read_us + 999999) / 1000000));
  server->set_default_headers({{"Server", LOCAL_OPEN_API_SERVER_HEADER}});

  // Runs before routing and before a POST body is read, so a refused client's body is never
  // parsed. Handled ends the request with the reply in res.
  server->set_pre_routing_handler([context](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "POST") {
      res.set_header("Allow", "GET, POST");
      context->refuse(res, 405, "method_not_allowed", "Method not allowed: " + req.method);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (context->refused(req, res)) return httplib::Server::HandlerResponse::Handled;
    if (req.method == "GET") {
      context->serve(req, res, Value());
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;  // POST: its body is read below
  });
  // A client that waits for "100 Continue" before its body is refused at
  // once instead of being asked to send a body nobody reads.
  server->set_expect_100_continue_handler([context](const httplib::Request& req, httplib::Response& res) {
    // The same checks as in pre-routing are needed here, because this handler answers before that
    // one runs. Returning 100 invites the body; the other codes go out with the reply already in
    // res.
    if (req.method != "GET" && req.method != "POST") {
      res.set_header("Allow", "GET, POST");
      context->refuse(res, 405, "method_not_allowed", "Method not allowed: " + req.method);
      return 405;
    }
    if (context->refused(req, res)) return res.status;
    // Announced too large: no body need come at all.
    const std::string length = std::string(trim_ascii_space(req.get_header_value("Content-Length")));
    const bool digits =
        !length.empty() && std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A length that is not all digits passes here and gets its 400 in serve_post().
    if (digits && (length.size() > 18 || std::stoull(length) > static_cast<std::uint64_t>(LOCAL_OPEN_API_MAX_BODY_BYTES))) {
      context->refuse(res, 413, "payload_too_large",
                      "Request body exceeds " + std::to_string(LOCAL_OPEN_API_MAX_BODY_BYTES) + " bytes.");
      return 413;
    }
    return 100;
  });
  // The pattern takes every path, so unknown ones are answered by the controller too. The
  // content-reader form leaves the body unread until serve_post() asks for it.
  server->Post(".*", [context](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) { context->serve_post(req, res, reader); });
  // Replies the HTTP layer makes itself (a malformed request line) are JSON too.
  server->set_error_handler([context](const httplib::Request&, httplib::Response& res) {
    // The library calls this for error statuses set by refuse() as well; their envelope is already
    // in place and must not be overwritten.
    if (!res.body.empty()) return;
    const int status = res.status;
    context->refuse(res, status, error_code_for_status(status), status_text(status));
  });
  server->set_exception_handler([context](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string message = "Unknown failure";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    context->refuse(res, 500, "internal_error", message);
  });

  int bound = -1;
  // Cleared so that a failed bind does not report an older, unrelated error.
  errno = 0;
  if (port == 0) {
    bound = server->bind_to_any_port(bind_address_);
  } else if (server->bind_to_port(bind_address_, port)) {
    bound = port;
  }
  if (bound <= 0) {
    const int err = errno;
    std::string why = err ? std::strerror(err) : "the address is in use or not permitted";
    throw std::runtime_error("Cannot listen on " + bind_address_ + ":" + std::to_string(port) + " (" + why + ")");
  }

  // The library listens with a short queue; a burst of clients must not be
  // dropped to the kernel's connect retries.
  if (listen_fd->load() >= 0) ::listen(listen_fd->load(), SOMAXCONN);

  auto running = std::make_unique<Running>();
  running->server = server;
  running->finished = std::make_shared<std::atomic<bool>>(false);
  // Captures no `this`, only shared pointers, so the thread does not depend on the service's
  // members.
  running->thread = std::thread([server, finished = running->finished] {
    name_this_thread(THREAD_NAME);
    server->listen_after_bind();
    finished->store(true);
  });
  // Stopping needs a server that has begun to listen.
  while (!server->is_running() && !running->finished->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::lock_guard<std::mutex> lock(mutex_);
  running_ = std::move(running);
  // Port 0 is not remembered as a wish; the port the system chose is kept in bound_port_ alone.
  if (port != 0) requested_port_ = port;
  bound_port_ = bound;
  return vmap({{"ok", true}, {"running", true}, {"changed", true}, {"port", bound}});
}

// Must not be called on a connection thread: finished is set only after every connection has
// ended, so that thread would wait for itself.
Value LocalOpenApiService::stop() {
  std::unique_ptr<Running> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking running_ out under the lock gives the shutdown to one caller; a second one finds null
    // and reports changed as false.
    running = std::move(running_);
    bound_port_ = 0;
  }
  const bool was_running = running != nullptr;
  if (running) {
    if (!running->finished->load()) running->server->stop();
    // Connection threads may wait for a hand-off on this very thread: run them
    // here while waiting, so neither waits for the other.
    MainThreadDispatcher* dispatcher = controller_ ? controller_->dispatcher() : nullptr;
    while (!running->finished->load()) {
      if (dispatcher && dispatcher->on_dispatcher_thread()) dispatcher->run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (running->thread.joinable()) running->thread.join();
  }
  return vmap({{"ok", true}, {"running", false}, {"changed", was_running}, {"port", 0}});
}

// Applies settings and reports a failed start as a map instead of throwing. No token given keeps
// the current one, while an empty one clears it.
Value LocalOpenApiService::configure(bool enabled, int port, std::optional<std::string> token) {
  if (token) {
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = std::string(trim_ascii_space(*token));
  }
  // Here 0 means the default port, not any free port as in start().
  const int effective = port > 0 ? port : LOCAL_OPEN_API_PORT;
  if (!enabled) {
    Value out = stop();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requested_port_ = effective;
    }
    // stop() reports port 0; the caller gets the port that the next start will use.
    out.set("port", effective);
    return out;
  }
  try {
    return start(effective);
  } catch (const std::exception& e) {
    std::string token_now;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      token_now = token_;
    }
    return vmap({{"ok", false},
                 {"running", false},
                 {"changed", false},
                 {"port", effective},
                 {"message", redact_local_api_secrets(e.what(), token_now)},
                 {"error_code", "local_open_api_start_failed"}});
  }
}

bool LocalOpenApiService::is_running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // running_ stays set until stop() takes it, even if the listening thread has ended by itself, so
  // the flag is checked too.
  return running_ && !running_->finished->load();
}

int LocalOpenApiService::requested_port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requested_port_;
}

// 0 while stopped. After start(0) it holds the port the system chose, which then may differ from
// requested_port().
int LocalOpenApiService::bound_port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bound_port_;
}

}  // namespace tundrel
