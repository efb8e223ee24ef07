// What the audit log dialog shows of an audit event, without widgets: action
// names, the newest-first order, the one-line summary, the detail view's HTML,
// and the rollback plan item a backup event offers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

class FileStore;

// The dataset's field order, for the field pairs of summaries and details.
class AuditViewUseCase {
 public:
  explicit AuditViewUseCase(FileStore& store) : store_(&store) {}
  // Keys of the effective field definitions in order; a file that cannot be
  // read counts as an empty document.
  std::vector<std::string> load_field_order(const std::filesystem::path& yaml_path) const;

 private:
  FileStore* store_;
};

inline constexpr std::size_t AUDIT_SUMMARY_LIMIT = 80;

// The shown name of an action ("operations.auditAction*"), or the action itself.
std::string audit_action_label(const Value& action);
// Action "backup", a backup path and an audit sequence above 0.
bool is_backup_event(const Value& event);
// Indices into `events` (a list), newest first: by audit_seq descending when any
// event has a positive one (events without count as -1, ties: later in the
// list first); otherwise the list's own order.
std::vector<std::size_t> audit_display_order(const Value& events);

// (label, value text) of the details' field values in the dataset's order,
// then its legacy fields as "legacy.<key>".
std::vector<std::pair<std::string, std::string>> audit_field_pairs(const Value& details,
                                                                   const std::vector<std::string>& field_order);

std::string audit_event_summary(const Value& event, const std::vector<std::string>& field_order);

struct AuditDetailColors {
  std::string success = "#22c55e";
  std::string error = "#ef4444";
  std::string muted = "#94a3b8";
};
// The detail view's HTML lines joined by "<br/>"; every value escaped.
std::string audit_event_detail_html(const Value& event, const std::vector<std::string>& field_order,
                                    const AuditDetailColors& colors = {});

// The rollback plan item of a backup event (source "human"), with the event's
// timestamp, action, trace id and session id as its source event.
Value build_audit_rollback_item(const Value& event);

}  // namespace tundrel
