// The identity guard: a dataset keeps its `inventory_instance_id` when it is
// moved or renamed, and a copy of a dataset that still exists gets its own.
#include <system_error>

#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "lib/platform/local_time.h"
#include "lib/platform/uuid.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

// The same file under two spellings (a link in the path) is no copy.
bool same_dataset_file(const fs::path& a, const fs::path& b) {
  if (paths_equal(a, b)) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

InstanceGuardResult apply_instance_identity_guard(Value& meta, const fs::path& dataset_path) {
  if (!meta.is_map()) meta = Value::make_map();
  const fs::path here = normalize_path(dataset_path);
  const std::string old_id = trimmed_scalar_text(meta.get("inventory_instance_id"));
  const std::string origin_text = trimmed_scalar_text(meta.get("instance_origin_path"));
  const fs::path origin = origin_text.empty() ? fs::path() : normalize_path(origin_text);

  InstanceGuardResult out;
  out.decision = "stable";
  out.old_instance_id = old_id;
  out.new_instance_id = old_id;
  out.origin_before = origin.empty() ? std::string() : resolve_path(origin).string();

  if (old_id.empty()) {
    out.new_instance_id = platform::random_uuid4();
  } else if (!origin.empty() && !same_dataset_file(origin, here)) {
    std::error_code ec;
    if (fs::exists(origin, ec)) {
      out.decision = "forked_copy";
      out.new_instance_id = platform::random_uuid4();
    } else {
      out.decision = "adopted_rename";
    }
  }

  meta.set("inventory_instance_id", out.new_instance_id);
  meta.set("instance_origin_path", here.string());
  meta.set("instance_last_seen_at", platform::local_timestamp_text());
  out.origin_after = resolve_path(here).string();
  return out;
}

}  // namespace tundrel
