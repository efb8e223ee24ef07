// Where the update check, the feedback form and the statistics report talk to,
// and the support contacts. The defaults are build settings; the `update_service`
// mapping of the GUI configuration overrides any of them.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

struct UpdateEndpoints {
  std::string release_url;     // the download web page
  std::string manifest_url;    // the release manifest (JSON)
  std::string feedback_url;
  std::string statistics_url;
  std::string support_email;
  std::string support_group;   // the support chat group's number
  // Plain http to a loopback host (for tests against a local server).
  bool allow_loopback_http = false;
  // The user agreed to the update statistics report; off unless set.
  bool share_statistics = false;
};

// The build's defaults.
UpdateEndpoints default_update_endpoints();
// The defaults overridden by `update_service` of the configuration (texts
// trimmed; an empty or non-text value keeps the default).
UpdateEndpoints update_endpoints_from_config(const Value& gui_config);

// Empty when the address may be fetched: https with a host, or plain http to
// 127.0.0.0/8, localhost or [::1] when `allow_loopback_http`. Else the reason.
std::string check_update_address(std::string_view url, bool allow_loopback_http);

// The scheme the transport may use for an address that passed the check.
const char* update_protocols(bool allow_loopback_http);

}  // namespace tundrel
