// The window with its local API switched on: a real loopback client reads the
// health of the open dataset and stages a takeout, which lands in the window's
// plan; without the token nothing is served.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include "app_gui/application/open_api/local_open_api_service.h"
#include "app_gui/gui_config.h"
#include "app_gui/ui/local_api_host.h"
#include "app_gui/application/open_api/main_thread_dispatcher.h"
#include "app_gui/application/open_api/local_open_api_controller.h"
#include "app_gui/application/app_session.h"
#include "app_gui/ui/main_window.h"
#include "app_gui/ui/operations/operations_panel.h"
#include "lib/io/json_io.h"
#include "lib/paths/app_storage.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The address is zeroed, so bind() is asked for port 0 and the system picks a free one, which
// getsockname() then reads back. The socket is closed before returning so that the window can bind
// the port itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One HTTP/1.1 request over a plain socket; the whole reply.
std::string http(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An empty reply means that no connection was made, so the status checks of the callers fail on
  // it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, request.data(), request.size(), 0);
  std::string reply;
  char buffer[4096];
  // Reads until the server closes the connection, which is why the requests carry "Connection:
  // close". On a connection kept open, this loop would go on waiting for data.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// Runs the request off the GUI thread while the GUI thread serves the window's hand-offs.
std::string request_while_serving(int port, const std::string& request) {
  // Calling get() straight away would block the GUI thread, and a request that needs that thread
  // could not finish. The loop therefore waits up to 5 ms for the reply, then processes events for
  // 5 ms, and repeats.
  auto reply = std::async(std::launch::async, [=] { return http(port, request); });
  while (reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) QTest::qWait(5);
  return reply.get();
}

// Returns what follows the blank line that ends the headers, or nothing if there is none. In
// "HTTP/1.1 200 OK\r\n\r\n{}" the separator is at 15, so the body starts at 19.
std::string body_of(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// Prepares a dataset and a configuration on disk but no window, since one test needs the whole
// window and the other just a session. The port is chosen anew for each test.
class MainWindowLocalApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char name[] = "main_window_local_api_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
  void SetUp() override {
    set_install_dir_for_testing(install.path());
    data_root = root.path() / "data";
    const fs::path p = data_root / "inventories" / "cells" / "inventory.yaml";
    // One box of 9 by 9 with record 1 at position 1, the record and place that the takeouts below
    // refer to.
    test::write_file(p,
                     "meta:\n  box_layout: {rows: 9, cols: 9, box_count: 1}\ninventory:\n"
                     "- {id: 1, box: 1, position: 1, stored_at: '2024-01-02', note: K562 stock}\n");
    port = free_port();
    // The API is enabled with an empty token, the state in which the window has to make one.
    save_gui_config(vmap({{"data_root", data_root.string()},
                          {"yaml_path", p.string()},
                          {"language", "en"},
                          {"open_api", vmap({{"enabled", true}, {"port", port}, {"token", ""}})}}));
  }
  void TearDown() override { set_install_dir_for_testing({}); }

  TempDir root;
  TempDir install;
  ScopedEnv config_env{"TUNDREL_CONFIG_ROOT", root.path().c_str()};
  ScopedEnv data_env{"TUNDREL_DATA_ROOT", nullptr};
  ScopedEnv settings_env{"XDG_CONFIG_HOME", root.path().c_str()};
  fs::path data_root;
  int port = 0;
};

TEST_F(MainWindowLocalApiTest, ATokenIsMadeOnFirstEnableAndStagingLandsInTheWindowsPlan) {
  MainWindow w;
  ASSERT_NE(w.local_api_service(), nullptr);
  ASSERT_TRUE(w.local_api_service()->is_running());
  // Read from the saved configuration and not from the window, so this also proves that the token
  // was written to disk.
  const std::string token = load_gui_config().at_path("open_api.token")->text();
  EXPECT_EQ(token.size(), 64u) << "32 random bytes as hex, saved";

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  // Same request as the next one except for the Authorization header, so the 401 can be put down
  // to the missing token.
  const std::string refused =
      request_while_serving(port, "GET /api/v1/health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  // rfind() with position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;

  const std::string health = request_while_serving(
      port, "GET /api/v1/health HTTP/1.1\r\n" + host + auth + "Connection: close\r\n\r\n");
  ASSERT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  // Without this header a browser does not let a page from another origin read the reply.
  EXPECT_EQ(health.find("Access-Control-Allow-Origin"), std::string::npos);

  // The body claims the source "human" on purpose; the stored item must say "api" all the same.
  const std::string body =
      R"({"items":[{"action":"takeout","record_id":1,"box":1,"position":1,"payload":{"date_str":"2024-05-06","source":"human"}}]})";
  // Content-Length is the size of the body in bytes and tells the server where the request ends.
  const std::string staged = request_while_serving(
      port, "POST /api/v1/gui/stage-plan HTTP/1.1\r\n" + host + auth +
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_EQ(staged.rfind("HTTP/1.1 200", 0), 0u) << staged;
  // Has to stop the test on failure, since the next line reads the first item.
  ASSERT_EQ(w.plan_store().count(), 1u) << body_of(staged);
  EXPECT_EQ(w.plan_store().list_items().at(0).get("source"), Value("api")) << "whatever the body said";

  ASSERT_TRUE(w.handle_close_event());
  EXPECT_FALSE(w.local_api_service()->is_running()) << "closing stops the server";
}

TEST_F(MainWindowLocalApiTest, StagingRunsOnTheRequestThreadWhileTheGuiThreadKeepsItsOwnHandOffs) {
  // No window and no socket here: the controller is called directly, so the callbacks can record
  // the thread on which each one runs.
  AppSession session(vmap({{"data_root", data_root.string()}, {"language", "en"}}));
  session.open_configured_data_root();
  const fs::path dataset = data_root / "inventories" / "cells" / "inventory.yaml";
  const QThread* gui = QThread::currentThread();
  // Written inside the callbacks, possibly on the request thread, and read by the test's thread,
  // hence atomic.
  std::atomic<const QThread*> staged_on{nullptr};
  std::atomic<const QThread*> path_asked_on{nullptr};
  WindowLocalApiCallbacks callbacks;
  callbacks.current_yaml_path = [&] {
    path_asked_on = QThread::currentThread();
    return dataset;
  };
  // Does the real staging against the session's plan, so the count checked below comes from the
  // actual gate and not from a stub.
  callbacks.stage_plan_items = [&](const Value& items, std::string_view mode, const fs::path& path) {
    staged_on = QThread::currentThread();
    return stage_local_api_items(session.plan_store(), session.gui_bridge(), &session.write_guard(), items, mode, path);
  };
  WindowLocalApiHost host(std::move(callbacks));
  // Created on the GUI thread, to which the request thread hands its question about the current
  // path.
  MainThreadDispatcher dispatcher;
  LocalOpenApiController controller(session.gui_bridge(), &session.plan_store(), &host, &dispatcher);
  const Value body = parse_json(
      R"({"focus":false,"items":[{"action":"takeout","record_id":1,"box":1,"position":1,"payload":{"date_str":"2024-05-06"}}]})");
  // The controller runs on a worker thread while qWait() keeps the GUI thread's events going.
  // Without that loop the hand-off for the path would not be served and the request could not
  // finish.
  auto reply = std::async(std::launch::async,
                          [&] { return controller.handle_request("POST", "/api/v1/gui/stage-plan", Value(), body); });
  while (reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) QTest::qWait(5);
  EXPECT_EQ(reply.get().status, 200);
  EXPECT_EQ(session.plan_store().count(), 1u);
  EXPECT_EQ(path_asked_on.load(), gui) << "the window's state is read on its own thread";
  // Checked first because a null pointer also differs from the GUI thread, so a callback that did
  // not run would pass the next check.
  ASSERT_NE(staged_on.load(), nullptr);
  EXPECT_NE(staged_on.load(), gui) << "the gate's preflight never holds the GUI thread";
}

}  // namespace
}  // namespace tundrel
