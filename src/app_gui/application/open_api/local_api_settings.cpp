/*
 * Turns the configuration's open_api section into the three values the service takes and hands
 * them over. Applying may first write a new token into the configuration, and the values are read
 * only after that, so both sides hold the same token.
 */
#include "app_gui/application/open_api/local_api_settings.h"

#include "app_gui/application/open_api/local_api_security.h"
#include "app_gui/application/open_api/local_open_api_service.h"
#include "lib/base/helpers.h"

namespace tundrel {

Value current_local_open_api_config(const Value& gui_config) {
  const Value& section = gui_config.get("open_api");
  const Value open_api = section.is_map() ? section : Value::make_map();
  std::optional<std::int64_t> port = to_int(open_api.get("port"));
  return vmap({{"enabled", truthy(open_api.get("enabled"))},
               {"port", port && *port > 0 ? *port : static_cast<std::int64_t>(LOCAL_OPEN_API_PORT)},
               {"token", trimmed_str(open_api.get("token"))}});
}

LocalApiApplyResult apply_local_open_api_config(LocalOpenApiService* service, Value& gui_config) {
  LocalApiApplyResult out;
  if (!service) {
    out.result = vmap({{"ok", false},
                       {"running", false},
                       {"changed", false},
                       {"message", "Local Open API service is unavailable."}});
    return out;
  }
  Value open_api = gui_config.get("open_api").is_map() ? gui_config.get("open_api") : Value::make_map();
  open_api.set("enabled", truthy(open_api.get("enabled")));
  // The section is a copy: a new token has to be set back before the read below, or the service
  // would be configured with an empty one. When no token is made, gui_config stays untouched.
  if (ensure_local_api_token(open_api)) {
    out.token_created = true;
    gui_config.set("open_api", open_api);
  }
  const Value config = current_local_open_api_config(gui_config);
  out.result = service->configure(config.get("enabled").as_bool(), static_cast<int>(config.get("port").as_int()),
                                  std::string(config.get("token").as_string()));
  return out;
}

}  // namespace tundrel
