// The window's local API settings without the window: the `open_api` section
// read as the server takes it, and applying it (the token made on first enable).
// The flow around it shows the outcome and saves the configuration.
#pragma once

#include "lib/base/value.h"

namespace tundrel {

class LocalOpenApiService;

// {enabled (default false), port (37666 when it does not convert or is not
// positive), token (trimmed, default "")} of the configuration's `open_api`.
Value current_local_open_api_config(const Value& gui_config);

struct LocalApiApplyResult {
  Value result;                // configure's answer
  bool token_created = false;  // the configuration got a new token: save it
};

// Enabling without a token first puts a new token into gui_config's
// `open_api`; then configure(enabled, port, token). Without a service:
// {ok false, running false, changed false, message "Local Open API service is unavailable."}.
LocalApiApplyResult apply_local_open_api_config(LocalOpenApiService* service, Value& gui_config);

}  // namespace tundrel
