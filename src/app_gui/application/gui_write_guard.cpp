/*
 * Both checks read the same flag, but only allow calls the refused handler, if one is set; refusal
 * just builds the error response, or gives nothing while writes are open.
 */
#include "app_gui/application/gui_write_guard.h"

namespace tundrel {

bool GuiWriteGuard::allow(std::string_view action) const {
  if (!locked()) return true;
  if (on_refused_) on_refused_(action);
  return false;
}

std::optional<Value> GuiWriteGuard::refusal(std::string_view action) const {
  if (!locked()) return std::nullopt;
  return vmap({{"ok", false},
               {"error_code", MIGRATION_WRITE_LOCKED_CODE},
               {"message", "Migration mode is on: the window does not change the inventory."},
               {"details", vmap({{"action", std::string(action)}})}});
}

}  // namespace tundrel
