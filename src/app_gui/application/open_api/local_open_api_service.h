// The local API on an HTTP server bound to the loopback interface: every
// request passes the Host, Origin and token checks before its body is read,
// bodies are limited, every failure is a JSON reply, and the server is
// started, restarted and stopped from the settings. The API is off until the
// user enables it, and it never starts without an access token.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/value.h"

namespace tundrel {

class LocalOpenApiController;

inline constexpr int LOCAL_OPEN_API_PORT = 37666;
inline constexpr const char* LOCAL_OPEN_API_BIND_HOST = "127.0.0.1";
inline constexpr std::size_t LOCAL_OPEN_API_DISCARD_CEILING = 4 * 2097152;
inline constexpr const char* LOCAL_OPEN_API_SERVER_HEADER = "TundrelLocalAPI/1.0";

struct LocalOpenApiLimits {
  // The longest wait for the next bytes of a request (and before its first).
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  // Connections served at once; more wait until one ends.
  std::size_t max_connections = 32;
};

class LocalOpenApiService {
 public:
  // The controller is shared with the connection threads, which may still
  // hold it while a stop waits for them.
  LocalOpenApiService(std::shared_ptr<LocalOpenApiController> controller,
                      std::string bind_address = LOCAL_OPEN_API_BIND_HOST, int port = LOCAL_OPEN_API_PORT,
                      std::string token = {}, LocalOpenApiLimits limits = {});
  ~LocalOpenApiService();
  LocalOpenApiService(const LocalOpenApiService&) = delete;
  LocalOpenApiService& operator=(const LocalOpenApiService&) = delete;

  // Serves on the port given (0: one the system picks) or the requested
  // one: {ok, running, changed, port}. Already serving there: unchanged;
  // serving elsewhere: stopped first. A failure to start (the port is taken,
  // no token is set) is thrown.
  Value start(std::optional<int> port = std::nullopt);
  // Stops accepting, ends the serving loop and waits until every connection
  // has ended: {ok, running false, changed, port 0}.
  Value stop();
  // A given token replaces the stored one; port 0 means the default port.
  // Enabled: start on that port ({ok false, ..., error_code
  // "local_open_api_start_failed", message} when it cannot); disabled: stop.
  Value configure(bool enabled, int port, std::optional<std::string> token = std::nullopt);

  bool is_running() const;
  int requested_port() const;
  int bound_port() const;

 private:
  struct Running;
  std::shared_ptr<LocalOpenApiController> controller_;
  std::string bind_address_;
  LocalOpenApiLimits limits_;
  mutable std::mutex mutex_;  // the server, its thread and the bound port
  int requested_port_;
  int bound_port_ = 0;
  std::string token_;
  std::unique_ptr<Running> running_;
};

}  // namespace tundrel
