/*
 * Checks how the local API settings are read out of a config value and then applied to a service.
 * The first test is a plain table over the reader. The second takes one config value through
 * disabled, enabled, applied again and applied without a service, with a real store and a loopback
 * port picked by the system. Its steps depend on their order, since the token that the enabling
 * call writes into the config is the one the later calls must keep.
 */
#include "app_gui/application/open_api/local_api_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "app_gui/application/open_api/local_open_api_controller.h"
#include "app_gui/application/open_api/local_open_api_service.h"
#include "app_gui/open_api/local_api_test_host.h"

namespace tundrel {
namespace {

TEST(LocalApiSettingsTest, CurrentConfiguration) {
  struct Case {
    Value config;
    Value expected;
  };
  // Each setting falls back by itself: port "x" gives 37666 while enabled stays true. An open_api
  // that is not a map gives all three defaults. Values are also converted, so "4100" becomes 4100,
  // 1 becomes true and "  t  " becomes "t".
  const Case cases[] = {
      {Value::make_map(), vmap({{"enabled", false}, {"port", 37666}, {"token", ""}})},
      {vmap({{"open_api", "on"}}), vmap({{"enabled", false}, {"port", 37666}, {"token", ""}})},
      {vmap({{"open_api", vmap({{"enabled", true}, {"port", "x"}})}}),
       vmap({{"enabled", true}, {"port", 37666}, {"token", ""}})},
      {vmap({{"open_api", vmap({{"port", -5}, {"token", "  t  "}})}}),
       vmap({{"enabled", false}, {"port", 37666}, {"token", "t"}})},
      {vmap({{"open_api", vmap({{"port", 0}}) }}), vmap({{"enabled", false}, {"port", 37666}, {"token", ""}})},
      {vmap({{"open_api", vmap({{"enabled", 1}, {"port", "4100"}})}}),
       vmap({{"enabled", true}, {"port", 4100}, {"token", ""}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.debug_string());
    EXPECT_EQ(current_local_open_api_config(c.config), c.expected);
  }
}

// Binds to port 0, which addr{} leaves in sin_port, so that the kernel picks an unused port, and
// reads the choice back with getsockname. The socket is closed before returning so that the
// service can bind the port; nothing reserves it after that.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class LocalApiSettingsServiceTest : public test::FileStoreTest {
 protected:
  // Declaration order matters: host keeps references to plan, bridge and guard, and the controller
  // inside service is given pointers to plan and host. Members are destroyed in reverse, so
  // service goes first.
  GuiToolBridge bridge{store};
  PlanStore plan;
  GuiWriteGuard guard;
  test::RecordingGuiHost host{plan, bridge, guard};
  LocalOpenApiService service{std::make_shared<LocalOpenApiController>(bridge, &plan, &host, nullptr)};
};

TEST_F(LocalApiSettingsServiceTest, FirstEnableMakesTheTokenItStartsWith) {
  const int port = free_port();
  Value config = vmap({{"open_api", vmap({{"enabled", false}, {"port", port}, {"token", ""}})}});
  LocalApiApplyResult off = apply_local_open_api_config(&service, config);
  EXPECT_FALSE(off.token_created);  // off by default, and no token made for it
  EXPECT_EQ(*config.at_path("open_api.token"), Value(""));
  EXPECT_FALSE(service.is_running());

  config.set("open_api", vmap({{"enabled", true}, {"port", port}, {"token", ""}}));
  LocalApiApplyResult on = apply_local_open_api_config(&service, config);
  EXPECT_TRUE(on.token_created);
  ASSERT_EQ(on.result.get("ok"), Value(true)) << on.result.debug_string();
  // The apply call takes the config by reference and writes the new token into it, so the caller
  // can save it.
  const std::string token(config.at_path("open_api.token")->as_string());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(service.is_running());

  // Applied again: the same token, nothing new to save, the server left alone.
  LocalApiApplyResult again = apply_local_open_api_config(&service, config);
  EXPECT_FALSE(again.token_created);
  EXPECT_EQ(again.result.get("changed"), Value(false));
  EXPECT_EQ(*config.at_path("open_api.token"), Value(token));

  // A null service is answered with a message in the result.
  Value no_service = apply_local_open_api_config(nullptr, config).result;
  EXPECT_EQ(no_service.get("message"), Value("Local Open API service is unavailable."));
  service.stop();
}

}  // namespace
}  // namespace tundrel
