// The one gate every write action of the window passes: while migration mode
// is on (an import is being prepared), the window changes nothing in the
// inventory: no staging, no execution, no box tags, no inline edits, no field
// definitions. Panels and dialogs ask `allow` before acting; the session keeps
// the flag in step with MigrationModeChanged, and the window's tool bridge
// refuses execute-mode writes through it as a last line.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

inline constexpr const char* MIGRATION_WRITE_LOCKED_CODE = "migration_mode_active";
inline constexpr const char* MIGRATION_WRITE_LOCKED_KEY = "operations.migrationWriteLocked";
inline constexpr int MIGRATION_WRITE_LOCKED_TIMEOUT_MS = 3000;

class GuiWriteGuard {
 public:
  // Told the action a refusal stopped (the window shows the locked message).
  using RefusedHandler = std::function<void(std::string_view action)>;

  bool locked() const noexcept { return locked_.load(std::memory_order_acquire); }
  void set_locked(bool locked) noexcept { locked_.store(locked, std::memory_order_release); }
  void set_refused_handler(RefusedHandler handler) { on_refused_ = std::move(handler); }

  // True when `action` may run; otherwise reports the refusal and gives false.
  bool allow(std::string_view action) const;

  // The Tool API response of a refused write: ok false, error_code
  // "migration_mode_active"; nothing when writes are allowed.
  std::optional<Value> refusal(std::string_view action) const;

 private:
  std::atomic<bool> locked_{false};
  RefusedHandler on_refused_;
};

}  // namespace tundrel
