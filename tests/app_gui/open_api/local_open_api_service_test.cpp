#include "app_gui/application/open_api/local_open_api_service.h"

#include <QCoreApplication>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app_gui/application/open_api/local_open_api_controller.h"
#include "app_gui/application/open_api/main_thread_dispatcher.h"
#include "app_gui/open_api/local_api_test_host.h"
#include "lib/base/helpers.h"
#include "lib/io/json_io.h"

namespace tundrel {
namespace {

using test::takeout_item;
using test::three_record_document;

// 64 characters long. The refused cases build near misses from it: one character appended gives
// 65, the first one dropped gives 63, and the wrong token is 64 times 'f', so that one cannot be
// told apart by length.
const std::string TOKEN = "9f2c4e6a8b0d1f3e5a7c9e1b3d5f7a9c2e4b6d8f0a1c3e5b7d9f1a3c5e7b9d1f";

// --- A client on raw sockets --------------------------------------------------------

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};  // a hung server fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port nothing listens on right now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from the value initialisation, so bind lets the kernel choose one, and
  // getsockname then reads the choice back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Loops because send may take only part of the bytes. False means the peer stopped accepting data,
// which a server may do once it has refused a request from its headers alone.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return.
    // Without it SIGPIPE would end the whole test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything until the server closes (or 10 s pass); closed tells which.
std::string read_to_end(int fd, bool* closed = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    // recv returns 0 after an orderly close and -1 on a timeout or a reset. Both end the loop and
    // keep what has arrived so far, but only 0 sets closed to true.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = n == 0;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A default reply has status 0, which no test expects, so a failed connection or an unreadable
// answer shows up as a wrong status.
struct RawReply {
  int status = 0;
  // A multimap keeps repeated headers apart, so a test can count them and notice a header sent
  // twice.
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  Value json;
  bool closed = false;  // the server ended the connection after its reply
  // The name must be given in lower case, as the keys are. A missing header and one with an empty
  // value both give an empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Returns the default reply unless the text starts with an HTTP/1.x status line and holds the
// blank line that ends the headers.
RawReply parse_reply(const std::string& text) {
  RawReply r;
  std::size_t end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  // In "HTTP/1.1 200 OK" the version fills positions 0 to 7 and a space position 8, so the three
  // digits start at 9.
  r.status = std::stoi(text.substr(9, 3));
  std::size_t line = text.find("\r\n") + 2;
  // The CRLF that ends the last header is also the first half of the blank line, so next equals
  // end there and line moves past it. For "HTTP/1.1 200 OK", then "A: b", end is 21; line goes
  // from 17 to 23 and the loop stops after one header.
  while (line < end) {
    std::size_t next = text.find("\r\n", line);
    std::string h = text.substr(line, next - line);
    std::size_t colon = h.find(':');
    std::string name = h.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    r.headers.emplace(name, std::string(trim_ascii_space(h.substr(colon + 1))));
    line = next + 2;
  }
  r.body = text.substr(end + 4);
  // A body that does not parse leaves json at its default. The status and the headers stay usable,
  // and the caller's checks on json report the problem.
  try {
    r.json = parse_json(r.body);
  } catch (const std::exception&) {
  }
  return r;
}

// Uses one connection per request and blocks until the server closes it or the receive timeout
// passes. A service that kept connections open would therefore slow down every caller and leave
// closed false.
RawReply round_trip(int port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  // The result is ignored on purpose: the server may refuse and stop reading before a large body
  // is fully sent, and its answer still has to be read.
  send_all(fd, request);
  bool closed = false;
  std::string text = read_to_end(fd, &closed);
  ::close(fd);
  RawReply r = parse_reply(text);
  r.closed = closed;
  return r;
}

// Each line in headers must bring its own CRLF, since only the blank line is added after them.
// Cases that need a false or malformed length write out their request by hand.
std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\n" + headers;
  // A POST announces its length even when the body is empty, so the server need not guess whether
  // one follows.
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// --- The fixture ---------------------------------------------------------------------

class ServiceTest : public test::FileStoreTest {
 protected:
  // The members are already built when this body runs, so the host can be given its current
  // dataset. The second dataset is there as a valid target for the switch request that must be
  // refused.
  ServiceTest() {
    put(dataset(), three_record_document());
    put(dataset("other"), test::one_record_document());
    host.set_current(dataset());
  }
  // Runs before any member is destroyed, so no request is still using the plan or the host when
  // they go. Stopping twice, or without a start, is allowed.
  ~ServiceTest() override { service.stop(); }

  // Port 0 asks for any free port, and the real one is read back for the request helpers. A failed
  // ASSERT here only leaves start(); the calling test goes on.
  void start() {
    Value started = service.start(0);
    ASSERT_EQ(started.get("ok"), Value(true));
    port = static_cast<int>(service.bound_port());
    ASSERT_GT(port, 0);
  }
  // Reads port at the time of the call, so call it after start() and again whenever the port
  // changes.
  std::string host_header() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  std::string auth() const { return "Authorization: Bearer " + TOKEN + "\r\n"; }

  // What a refused request may never change: the plan, the datasets on disk and the window.
  struct Snapshot {
    Value plan;
    std::map<std::string, std::string> files;
    std::string current;
    std::size_t handoffs;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() {
    // Requests record their calls on the server's threads, so the lists are read under the host's
    // own lock. Adding up the five counts gives one number that moves when any one of them grows.
    std::lock_guard<std::mutex> lock(host.mutex_);
    // Being asked to stage is no change; what the gate lets through shows in the plan.
    return {plan.list_items(), test::tree(inventories()), host.current,
            host.switches.size() + host.takeout_prefills.size() + host.add_prefills.size() + host.prompts.size() +
                static_cast<std::size_t>(host.focus_count.load())};
  }

  // The order of these members matters. They are built from top to bottom, so the plan and the
  // host exist before the controller takes their addresses, and destroyed from bottom to top, so
  // the service goes first.
  GuiToolBridge bridge{store};
  PlanStore plan;
  GuiWriteGuard guard;
  test::RecordingGuiHost host{plan, bridge, guard};
  // The last argument is the dispatcher. With none, host calls do not wait for a Qt event loop, so
  // these tests need no application object.
  std::shared_ptr<LocalOpenApiController> controller =
      std::make_shared<LocalOpenApiController>(bridge, &plan, &host, nullptr);
  // Short timeouts let the slow-sender tests finish quickly. The last limit is the 16 slots that
  // those tests deliberately exceed.
  LocalOpenApiService service{controller, "127.0.0.1", 0, TOKEN,
                              LocalOpenApiLimits{std::chrono::milliseconds(400), std::chrono::milliseconds(2000), 16}};
  int port = 0;
};

TEST_F(ServiceTest, RefusedRequestsChangeNothing) {
  start();
  // One item the window staged, so a staging or a clear that got through would show.
  Value staged = takeout_item(2, 1, 2);
  Value payload = staged.get("payload");
  payload.set("record_id", 2);
  payload.set("position", 2);
  staged.set("payload", payload);
  plan.add(vlist({staged}));

  const std::string h = host_header();
  const std::string a = auth();
  const std::string stage = "/api/v1/gui/stage-plan";
  // A body the service accepts when the rest of the request is right, so a case that sends it with
  // a bad host, origin, token or encoding is refused for that reason and not for its content.
  const std::string good_body = dump_json(vmap({{"items", vlist({takeout_item(1, 1, 1)})}}));
  const std::string json = "Content-Type: application/json\r\n";
  // 3 MiB is 3145728 bytes, the length the waiting case announces by hand. The 1 MiB part goes
  // with an announced 67108864 bytes; the rest never comes, so the refusal has to rest on the
  // announced length.
  const std::string big(3 * 1024 * 1024, ' ');
  const std::string partial(1024 * 1024, ' ');
  // raw holds the complete bytes to send, so a case can break any part of the request, even the
  // request line.
  struct Case {
    std::string name;
    std::string raw;
    int status;
    std::string error_code;
  };
  // Some cases have two faults to fix the order of the checks: a foreign host or a null origin
  // without a token must give 403, not 401. The cases with "Expect: 100-continue" send no body and
  // need the final status at once; an interim 100 would be read as the reply's status and fail.
  const std::vector<Case> cases = {
      // Host
      {"foreign host", request("POST", stage, "Host: evil.com\r\n" + a + json, good_body), 403, "forbidden_host"},
      {"loopback-looking host", request("GET", "/api/v1/health", "Host: 127.0.0.1.evil.com\r\n" + a), 403,
       "forbidden_host"},
      {"empty port", request("GET", "/api/v1/health", "Host: localhost:\r\n" + a), 403, "forbidden_host"},
      {"port not a number", request("GET", "/api/v1/health", "Host: localhost:http\r\n" + a), 403, "forbidden_host"},
      {"other IPv6 host", request("GET", "/api/v1/health", "Host: [::2]:80\r\n" + a), 403, "forbidden_host"},
      {"any-address host", request("GET", "/api/v1/health", "Host: 0.0.0.0\r\n" + a), 403, "forbidden_host"},
      {"a second Host header", request("GET", "/api/v1/health", h + "Host: evil.com\r\n" + a), 403,
       "forbidden_host"},
      {"host checked before the token", request("GET", "/api/v1/health", "Host: evil.com\r\n"), 403,
       "forbidden_host"},
      // Origin
      {"null origin", request("POST", stage, h + "Origin: null\r\n" + a + json, good_body), 403, "forbidden_origin"},
      {"NULL origin", request("GET", "/api/v1/health", h + "Origin: NULL\r\n" + a), 403, "forbidden_origin"},
      {"foreign origin", request("POST", stage, h + "Origin: https://example.org\r\n" + a + json, good_body), 403,
       "forbidden_origin"},
      {"loopback-looking origin", request("GET", "/api/v1/health", h + "Origin: http://127.0.0.1.evil.com\r\n" + a),
       403, "forbidden_origin"},
      {"origin with credentials", request("GET", "/api/v1/health", h + "Origin: http://localhost@evil.com\r\n" + a),
       403, "forbidden_origin"},
      {"foreign origin waiting to send its body",
       "POST " + stage + " HTTP/1.1\r\n" + h + "Origin: http://evil.com\r\n" + a +
           "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n",
       403, "forbidden_origin"},
      {"origin checked before the token", request("GET", "/api/v1/health", h + "Origin: null\r\n"), 403,
       "forbidden_origin"},
      // Token
      {"missing token", request("POST", stage, h + json, good_body), 401, "unauthorized"},
      {"wrong token", request("GET", "/api/v1/health", h + "Authorization: Bearer " + std::string(64, 'f') + "\r\n"),
       401, "unauthorized"},
      {"token too long", request("GET", "/api/v1/health", h + "X-Tundrel-Token: " + TOKEN + "0\r\n"), 401,
       "unauthorized"},
      {"token too short", request("GET", "/api/v1/health", h + "X-Tundrel-Token: " + TOKEN.substr(1) + "\r\n"), 401,
       "unauthorized"},
      {"basic scheme", request("GET", "/api/v1/health", h + "Authorization: Basic " + TOKEN + "\r\n"), 401,
       "unauthorized"},
      {"empty bearer", request("GET", "/api/v1/health", h + "Authorization: Bearer \r\n"), 401, "unauthorized"},
      {"token in the query", request("GET", "/api/v1/health?token=" + TOKEN, h), 401, "unauthorized"},
      // Bodies
      {"3 MiB body", request("POST", stage, h + a + json, big), 413, "payload_too_large"},
      {"64 MiB announced, 1 MiB sent",
       "POST " + stage + " HTTP/1.1\r\n" + h + a + json + "Content-Length: 67108864\r\n\r\n" + partial, 413,
       "payload_too_large"},
      {"too large, waiting to send it",
       "POST " + stage + " HTTP/1.1\r\n" + h + a + json + "Expect: 100-continue\r\nContent-Length: 3145728\r\n\r\n",
       413, "payload_too_large"},
      {"a length past any number", "POST " + stage + " HTTP/1.1\r\n" + h + a + json +
                                        "Content-Length: 99999999999999999999999\r\n\r\n{}",
       413, "payload_too_large"},
      {"JSON list body", request("POST", stage, h + a + json, "[1, 2]"), 400, "invalid_request"},
      {"invalid UTF-8", request("POST", stage, h + a + json, "{\"items\": \"\xff\xfe\"}"), 400, "invalid_request"},
      {"not JSON", request("POST", stage, h + a + json, "items=1"), 400, "invalid_request"},
      {"bad Content-Length", "POST " + stage + " HTTP/1.1\r\n" + h + a + "Content-Length: 12x\r\n\r\n{}", 400,
       "invalid_request"},
      {"body shorter than announced", "POST " + stage + " HTTP/1.1\r\n" + h + a + "Content-Length: 100\r\n\r\n{", 400,
       "invalid_request"},
      {"multipart body", request("POST", stage, h + a + "Content-Type: multipart/form-data; boundary=x\r\n", "--x--"),
       400, "invalid_request"},
      {"compressed body", request("POST", stage, h + a + json + "Content-Encoding: gzip\r\n", good_body), 400,
       "invalid_request"},
      // Routes and methods
      {"unknown route", request("GET", "/api/v1/inventory/write", h + a), 404, "route_not_found"},
      {"wrong method", request("GET", "/api/v1/gui/stage-plan/clear", h + a), 404, "route_not_found"},
      {"PUT", request("PUT", stage, h + a + json + "Content-Length: 2\r\n", "{}"), 405, "method_not_allowed"},
      {"DELETE", request("DELETE", stage, h + a), 405, "method_not_allowed"},
      {"path with ..", request("POST", "/api/v1/inventory/../gui/stage-plan", h + a + json, good_body), 404,
       "route_not_found"},
      {"encoded ..", request("POST", "/api/v1/inventory/%2e%2e/gui/stage-plan", h + a + json, good_body), 404,
       "route_not_found"},
      {"absolute target", request("POST", "http://evil.com" + stage, h + a + json, good_body), 404,
       "route_not_found"},
      {"malformed request line", "HELLO\r\n\r\n", 400, "bad_request"},
      // What the controller refuses
      {"rollback item", request("POST", stage, h + a + json,
                                dump_json(vmap({{"items", vlist({vmap({{"action", "rollback"},
                                                                       {"payload", vmap({{"backup_path", "x.bak"}})}})})}}))),
       409, "plan_action_not_allowed"},
      {"item the gate blocks", request("POST", stage, h + a + json, dump_json(vmap({{"items", vlist({takeout_item(1, 1, 9)})}}))),
       409, "plan_stage_blocked"},
      {"switch by path", request("POST", "/api/v1/session/switch-dataset", h + a + json,
                                 dump_json(vmap({{"yaml_path", dataset("other").string()}}))),
       400, "invalid_request"},
  };
  // Keeps the loop from passing with little or nothing to check if the table is cut down.
  ASSERT_GE(cases.size(), 30u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a change is blamed on the request that made it and not on a
    // later one.
    const Snapshot before = snapshot();
    RawReply r = round_trip(port, c.raw);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An ASSERT, because the checks below read fields of this object and mean nothing without it.
    ASSERT_TRUE(r.json.is_map()) << r.body;
    EXPECT_EQ(r.json.get("ok"), Value(false));
    EXPECT_EQ(str_or_empty(r.json.get("error_code")), c.error_code);
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("server"), "TundrelLocalAPI/1.0");
    // Without this header a browser does not let a page from another origin read the reply.
    EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
    // Needs an orderly close. A server that closes while body bytes are still unread can cause a
    // reset, which may cost the client the answer; here it would leave closed false.
    EXPECT_TRUE(r.closed);
    const Snapshot after = snapshot();
    EXPECT_EQ(after.plan, before.plan);
    // EXPECT_TRUE keeps the file contents out of the failure message; EXPECT_EQ would print both
    // maps in full.
    EXPECT_TRUE(after.files == before.files);
    EXPECT_EQ(after.current, before.current);
    EXPECT_EQ(after.handoffs, before.handoffs);
  }
}

// The counterpart of the refused cases: spellings of host, origin and token that must be accepted,
// so that stricter checks do not shut out proper local clients.
TEST_F(ServiceTest, AnsweredRequests) {
  start();
  const std::string a = auth();
  const std::string p = std::to_string(port);
  struct Case {
    std::string name;
    std::string headers;
  };
  // The last case puts spaces around the token, which must be trimmed before the comparison. The
  // first shows that a request without a Host header is served, although a foreign one is refused.
  const Case cases[] = {
      {"no Host", a},
      {"upper-case LOCALHOST", "Host: LOCALHOST:" + p + "\r\n" + a},
      {"bracketed IPv6 loopback", "Host: [::1]:" + p + "\r\n" + a},
      {"bare IPv6 loopback", "Host: ::1\r\n" + a},
      {"loopback origin", host_header() + "Origin: http://localhost:" + p + "\r\n" + a},
      {"lower-case bearer", host_header() + "Authorization: bearer " + TOKEN + "\r\n"},
      {"token header", host_header() + "X-Tundrel-Token:  " + TOKEN + " \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r = round_trip(port, request("GET", "/api/v1/health", c.headers));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json.get("ok"), Value(true));
    EXPECT_EQ(r.header("server"), "TundrelLocalAPI/1.0");
    EXPECT_EQ(r.header("connection"), "close");
    // header() returns a single value, so only the count shows whether the service and the HTTP
    // library both added this header.
    EXPECT_EQ(r.headers.count("connection"), 1u);
    EXPECT_TRUE(r.closed);
    // Both sides count bytes, not characters, which matters once a reply holds non-ASCII text.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
  }
  // Compact JSON, non-ASCII as it is.
  RawReply prompt = round_trip(port, request("POST", "/api/v1/gui/prefill-ai-prompt", host_header() + a,
                                           "{\"prompt\": \"冻存 K562\", \"focus\": false}"));
  EXPECT_EQ(prompt.status, 200) << prompt.body;
  EXPECT_NE(prompt.body.find("\"message\":\"Prepared AI prompt in GUI\""), std::string::npos);
  // The recording host joins the prompt and the focus flag into one string, so this checks that
  // the UTF-8 text arrived unchanged and that focus was passed on as false.
  EXPECT_EQ(host.prompts.at(0), "冻存 K562|nofocus");
}

TEST_F(ServiceTest, OneRequestPerConnection) {
  start();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string one = request("GET", "/api/v1/health", host_header() + auth());
  send_all(fd, one + one);  // a second request on the same connection is not answered
  std::string text = read_to_end(fd);
  ::close(fd);
  std::size_t first = text.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  // Searches for any second status line, not just a 200, so an error reply to the second request
  // would fail too.
  EXPECT_EQ(text.find("HTTP/1.", first + 1), std::string::npos);
}

TEST_F(ServiceTest, TheCppHttplibClientStagesATakeout) {
  start();
  httplib::Client client("127.0.0.1", port);
  client.set_bearer_token_auth(TOKEN.c_str());
  auto caps = client.Get("/api/v1/capabilities");
  // The result is empty when the transfer itself fails, so it must be checked before it is
  // dereferenced.
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->status, 200);
  auto search = client.Get("/api/v1/inventory/search?query=two&max_results=5");
  ASSERT_TRUE(search);
  Value found = parse_json(search->body);
  // Stops the test on a failed search, before the next line reaches into a record list that would
  // not be there.
  ASSERT_EQ(found.get("ok"), Value(true)) << search->body;
  EXPECT_EQ(found.at_path("result.records")->at(0).get("id"), Value(2));

  auto staged = client.Post("/api/v1/gui/stage-plan", dump_json(vmap({{"items", vlist({takeout_item(1, 1, 1)})}})),
                            "application/json");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->status, 200) << staged->body;
  Value items = plan.list_items();
  ASSERT_EQ(items.size(), 1u);
  // Items that come in through the service carry this source, so they can be told from other items
  // in the plan.
  EXPECT_EQ(items.at(0).get("source"), Value("api"));

  // The token never comes back, not even in a refusal that quotes the request.
  auto echoed = client.Post("/api/v1/session/switch-dataset", dump_json(vmap({{"dataset_name", TOKEN}})),
                            "application/json");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 404);
  EXPECT_EQ(echoed->body.find(TOKEN), std::string::npos);
  // Shows that the refusal did quote the name. Without this, a message that left the name out
  // would pass the check above and prove nothing about the redaction.
  EXPECT_NE(echoed->body.find("[redacted]"), std::string::npos);
}

// The silent connection stays open while three full exchanges run beside it. After that, reading
// from it blocks until the server drops it or the 10 s receive timeout passes.
TEST_F(ServiceTest, ASlowSenderTiesUpOnlyItsOwnConnection) {
  start();
  int slow = connect_to(port);
  ASSERT_GE(slow, 0);
  send_all(slow, "GET /api/v1/health HTTP/1.1\r\nHo");  // and then nothing
  // Others are served meanwhile.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(round_trip(port, request("GET", "/api/v1/health", host_header() + auth())).status, 200);
  // The server gives up on the silent one: the connection ends without an answer.
  std::string got = read_to_end(slow);
  ::close(slow);
  EXPECT_EQ(got.find("200"), std::string::npos);
}

TEST_F(ServiceTest, MoreSlowSendersThanSlotsStillLeaveTheServerAlive) {
  start();
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {  // more than the 16 slots
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "POST /api/v1/gui/stage-plan HTTP/1.1\r\n");
    slow.push_back(fd);
  }
  // Served once the read timeout frees the slots.
  EXPECT_EQ(round_trip(port, request("GET", "/api/v1/health", host_header() + auth())).status, 200);
  // Closed only after the health request was answered, so the slots were freed by the server
  // giving up and not by these clients leaving.
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(plan.count(), 0u);
}

// Every connection is opened before the first request is sent, so 200 clients compete for 16
// slots. The other 184 must be kept waiting and then served, not turned away.
TEST_F(ServiceTest, TwoHundredConnectionsAtOnce) {
  start();
  const std::string one = request("GET", "/api/v1/health", host_header() + auth());
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  for (int fd : fds) ASSERT_TRUE(send_all(fd, one));
  int ok = 0;
  for (int fd : fds) {
    // Replies are read one after another; those of the later connections wait in the kernel's
    // socket buffers until their turn.
    if (parse_reply(read_to_end(fd)).status == 200) ++ok;
    ::close(fd);
  }
  EXPECT_EQ(ok, 200);
}

// One sequence in which each step starts from the state the last one left, so the steps cannot be
// reordered. changed tells whether the call altered the running server, ok whether the request was
// met.
TEST_F(ServiceTest, Lifecycle) {
  // Disabled: stopped, the port it would use reported.
  Value off = service.configure(false, 0);
  // Being disabled is no failure, so ok is true, and changed is false because nothing was running.
  EXPECT_EQ(off, vmap({{"ok", true}, {"running", false}, {"changed", false}, {"port", 37666}}));

  // A port another program holds.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);
  Value failed = service.configure(true, taken);
  EXPECT_EQ(failed.get("ok"), Value(false));
  EXPECT_EQ(failed.get("error_code"), Value("local_open_api_start_failed"));
  EXPECT_EQ(failed.get("port"), Value(taken));
  // The text is not compared, only required, so the test does not depend on how the system words
  // the error.
  EXPECT_FALSE(str_or_empty(failed.get("message")).empty());
  EXPECT_FALSE(service.is_running());
  ::close(holder);

  // Freed: the same call starts it; again: left alone.
  Value on = service.configure(true, taken);
  EXPECT_EQ(on, vmap({{"ok", true}, {"running", true}, {"changed", true}, {"port", taken}}));
  EXPECT_TRUE(service.is_running());
  // The port is the same and the server already runs, so it is not restarted and open connections
  // would not be cut.
  EXPECT_EQ(service.configure(true, taken).get("changed"), Value(false));
  port = taken;
  EXPECT_EQ(round_trip(port, request("GET", "/api/v1/health", host_header() + auth())).status, 200);

  // Another port: restarted there, the old one closed.
  const int other = free_port();
  Value moved = service.start(other);
  EXPECT_EQ(moved, vmap({{"ok", true}, {"running", true}, {"changed", true}, {"port", other}}));
  EXPECT_EQ(service.requested_port(), other);
  // A refused connection shows that the move closed the old listener instead of adding a second
  // one.
  EXPECT_EQ(connect_to(taken), -1);

  Value stopped = service.stop();
  // A stopped service reports port 0, unlike the disabled configure() above, which names the port
  // it would use.
  EXPECT_EQ(stopped, vmap({{"ok", true}, {"running", false}, {"changed", true}, {"port", 0}}));
  EXPECT_EQ(service.stop().get("changed"), Value(false));
  EXPECT_EQ(service.bound_port(), 0);
}

TEST_F(ServiceTest, TokenRules) {
  // Never serves without a token.
  Value refused = service.configure(true, 0, std::string("   "));
  // A token made only of spaces counts as no token, and the start is refused.
  EXPECT_EQ(refused.get("ok"), Value(false));
  EXPECT_EQ(refused.get("error_code"), Value("local_open_api_start_failed"));
  EXPECT_NE(str_or_empty(refused.get("message")).find("token"), std::string::npos);

  // A token given replaces the stored one; the one in force is the one the server started with.
  ASSERT_EQ(service.configure(false, 0, std::string("first-token")).get("ok"), Value(true));
  // start() takes no token, so it has to use the one that configure() stored while the service was
  // off.
  Value started = service.start(0);
  ASSERT_EQ(started.get("ok"), Value(true));
  port = service.bound_port();
  // Reads port when it is called, so it can be used again after the restart.
  auto health_with = [&](const std::string& token) {
    return round_trip(port, request("GET", "/api/v1/health", host_header() + "X-Tundrel-Token: " + token + "\r\n")).status;
  };
  EXPECT_EQ(health_with("first-token"), 200);
  // The port is unchanged, so the server keeps running with its first token, and the new one is
  // only stored. The stop and start below bring it into force, and from then on the first is
  // refused.
  EXPECT_EQ(service.configure(true, port, std::string("second-token")).get("changed"), Value(false));
  EXPECT_EQ(health_with("first-token"), 200);
  EXPECT_EQ(health_with("second-token"), 401);
  service.stop();
  ASSERT_EQ(service.start(port).get("ok"), Value(true));
  EXPECT_EQ(health_with("second-token"), 200);
  EXPECT_EQ(health_with("first-token"), 401);
}

// A host whose AI prompt hand-off waits until the test lets it go.
class BlockingHost : public test::RecordingGuiHost {
 public:
  using RecordingGuiHost::RecordingGuiHost;
  // First reports that the request has arrived, then waits for permission to go on. The wait gives
  // up the mutex, so the test can set released; because the flag is checked first, a release that
  // comes early is not missed.
  void prefill_ai_prompt(const std::string& prompt, bool focus) override {
    std::unique_lock<std::mutex> lock(gate_mutex);
    entered = true;
    gate.notify_all();
    gate.wait(lock, [&] { return released; });
    RecordingGuiHost::prefill_ai_prompt(prompt, focus);
  }
  std::mutex gate_mutex;
  std::condition_variable gate;
  // Both are read and written only under gate_mutex.
  bool entered = false, released = false;
};

TEST_F(ServiceTest, StopWaitsForRunningRequests) {
  BlockingHost blocking{plan, bridge, guard};
  blocking.set_current(dataset());
  auto ctl = std::make_shared<LocalOpenApiController>(bridge, &plan, &blocking, nullptr);
  // Watches the controller without keeping it alive, so the end of the test can tell when the last
  // owner let go.
  std::weak_ptr<LocalOpenApiController> alive = ctl;
  auto svc = std::make_unique<LocalOpenApiService>(ctl, "127.0.0.1", 0, TOKEN);
  ctl.reset();  // the service and its connections keep it
  ASSERT_EQ(svc->start(0).get("ok"), Value(true));
  port = svc->bound_port();
  // The client needs its own thread: its request blocks in the host until this thread releases it.
  auto reply = std::async(std::launch::async, [&] {
    return round_trip(port, request("POST", "/api/v1/gui/prefill-ai-prompt", host_header() + auth(), "{\"prompt\": \"x\"}"));
  });
  {
    std::unique_lock<std::mutex> lock(blocking.gate_mutex);
    // Waits until the request is inside the host. A stop that ran before it arrived would have
    // nothing to wait for, and the test would pass without showing anything.
    blocking.gate.wait(lock, [&] { return blocking.entered; });
  }
  auto stopping = std::async(std::launch::async, [&] { return svc->stop(); });
  // Give a stop that would not wait every chance to return early.
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(blocking.gate_mutex);
    // Set under the mutex so the change cannot fall between the host's check of the flag and its
    // sleep, where the notification would be lost.
    blocking.released = true;
  }
  blocking.gate.notify_all();
  EXPECT_EQ(stopping.get().get("changed"), Value(true));
  EXPECT_EQ(reply.get().status, 200);  // answered by a controller that was still there
  // Stopping ends the requests but keeps the controller, so the service can be started again. Once
  // the service is gone, no leftover connection may still hold it.
  EXPECT_FALSE(alive.expired());
  svc.reset();
  EXPECT_TRUE(alive.expired());
}

// --- The GUI thread -------------------------------------------------------------------

QCoreApplication& application() {
  // QCoreApplication keeps references to argc and argv for its whole life, so they are static like
  // the object itself. The first call creates it, and the thread that makes that call becomes Qt's
  // main thread.
  static int argc = 1;
  static char name[] = "local_open_api_service_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs fn on another thread while the calling thread serves Qt events, as a GUI thread would. A
// blocking request made directly on this thread would keep the call it is waiting for from ever
// running. An exception in fn comes out of the final get().
template <class F>
auto while_serving_events(F fn) {
  auto future = std::async(std::launch::async, std::move(fn));
  while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return future.get();
}

// Notes the thread each hand-off ran on.
class ThreadNotingHost : public test::RecordingGuiHost {
 public:
  using RecordingGuiHost::RecordingGuiHost;
  LocalApiStageOutcome stage_plan_items(const Value& items, std::string_view mode,
                                        const std::filesystem::path& yaml_path) override {
    // Written before the base class does its work, so it is set by the time the client has its
    // answer and the test reads it.
    stage_thread = std::this_thread::get_id();
    return RecordingGuiHost::stage_plan_items(items, mode, yaml_path);
  }
  // The default value stands for no thread, so a call that never happened also fails the
  // comparison.
  std::thread::id stage_thread;
};

// These tests build their own host, controller and service around the fixture's plan and bridge,
// and the fixture's own service stays stopped. The constructor creates the application before a
// test body makes a dispatcher.
class GuiThreadServiceTest : public ServiceTest {
 protected:
  GuiThreadServiceTest() { application(); }
};

TEST_F(GuiThreadServiceTest, HandoffsRunOnTheGuiThread) {
  MainThreadDispatcher dispatcher;
  ThreadNotingHost gui_host{plan, bridge, guard};
  gui_host.set_current(dataset());
  // The controller keeps the addresses of the host and the dispatcher. Both are declared before it
  // and before the service, so they are destroyed after them.
  auto ctl = std::make_shared<LocalOpenApiController>(bridge, &plan, &gui_host, &dispatcher);
  LocalOpenApiService svc(ctl, "127.0.0.1", 0, TOKEN);
  ASSERT_EQ(svc.start(0).get("ok"), Value(true));
  port = svc.bound_port();
  RawReply r = while_serving_events([&] {
    return round_trip(port, request("POST", "/api/v1/gui/stage-plan", host_header() + auth(),
                                  dump_json(vmap({{"items", vlist({takeout_item(3, 2, 5)})}}))));
  });
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(gui_host.stage_thread, std::this_thread::get_id());
  EXPECT_EQ(plan.count(), 1u);
  EXPECT_EQ(gui_host.focus_count.load(), 1);
  svc.stop();
}

TEST_F(GuiThreadServiceTest, AHandoffThatTimesOutAnswers500AndNeverHappens) {
  // 100 ms keeps the test short. The request below blocks this thread until it is answered, so the
  // dispatcher is certain to time out.
  MainThreadDispatcher dispatcher(std::chrono::milliseconds(100));
  test::RecordingGuiHost gui_host{plan, bridge, guard};
  auto ctl = std::make_shared<LocalOpenApiController>(bridge, &plan, &gui_host, &dispatcher);
  LocalOpenApiService svc(ctl, "127.0.0.1", 0, TOKEN);
  ASSERT_EQ(svc.start(0).get("ok"), Value(true));
  port = svc.bound_port();
  // The GUI thread is busy: it serves no events while the request waits.
  RawReply r = round_trip(port, request("POST", "/api/v1/gui/prefill-ai-prompt", host_header() + auth(),
                                      "{\"prompt\": \"late\"}"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json.get("error_code"), Value("internal_error"));
  EXPECT_EQ(r.json.get("message"), Value("Main-thread dispatch timed out"));
  // Gives a late call two chances to run, through Qt's event queue and directly from the
  // dispatcher. It must do neither, because the client has already been told that the request
  // failed.
  QCoreApplication::processEvents();
  dispatcher.run_pending();
  EXPECT_TRUE(gui_host.prompts.empty());
  svc.stop();
}

TEST_F(GuiThreadServiceTest, StoppingOnTheGuiThreadServesWaitingHandoffs) {
  // 30 s is longer than the client's 10 s receive timeout, so the answer cannot come from the
  // dispatcher giving up first.
  MainThreadDispatcher dispatcher(std::chrono::seconds(30));
  test::RecordingGuiHost gui_host{plan, bridge, guard};
  auto ctl = std::make_shared<LocalOpenApiController>(bridge, &plan, &gui_host, &dispatcher);
  LocalOpenApiService svc(ctl, "127.0.0.1", 0, TOKEN);
  ASSERT_EQ(svc.start(0).get("ok"), Value(true));
  port = svc.bound_port();
  // The client runs on its own thread because this one has to play the GUI thread and call stop()
  // while the request is still waiting.
  auto reply = std::async(std::launch::async, [&] {
    return round_trip(port, request("POST", "/api/v1/gui/prefill-ai-prompt", host_header() + auth(),
                                    "{\"prompt\": \"while closing\", \"focus\": false}"));
  });
  // The hand-off waits for this thread, which serves no events: the window is closing.
  while (dispatcher.pending_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stopping here waits for that request; it runs the hand-off rather than waiting for it forever.
  EXPECT_EQ(svc.stop().get("changed"), Value(true));
  RawReply r = reply.get();
  EXPECT_EQ(r.status, 200) << r.body;
  // Shows that the prompt really reached the host during the stop and that the 200 was not sent
  // for a call that had been dropped.
  EXPECT_EQ(gui_host.prompts, std::vector<std::string>{"while closing|nofocus"});
}

}  // namespace
}  // namespace tundrel
