/*
 * Turns a batch of plan items into a gate request, has it checked and writes the answer to the
 * plan store, with a notice of what happened. The three steps run in order: make_stage_request
 * reads the store, run_stage_gate works from that request without the store, and apply_stage_gate
 * is the step that changes the store. The gate's answer travels between the last two as a plain
 * map whose blocked, ok, errors, accepted_items and noop_items keys decide the outcome.
 */
#include "app_gui/operations/form_staging.h"

#include <algorithm>

#include "app_gui/error_localizer.h"
#include "app_gui/i18n.h"
#include "app_gui/operations/plan_notice.h"
#include "lib/base/helpers.h"
#include "lib/plan/plan_gate.h"
#include "lib/plan/plan_items.h"
#include "lib/plan/plan_staging.h"
#include "lib/plan/plan_store.h"

namespace tundrel {

namespace {

// Returns a reference in both cases: into v when it is a list, else to one static empty list. The
// result must not be used after v is gone.
const List& items_of(const Value& v) {
  static const List empty;
  return v.is_list() ? v.as_list() : empty;
}

std::int64_t count_of(const Value& v) { return static_cast<std::int64_t>(items_of(v).size()); }

bool is_single_rollback(const Value& incoming) {
  return incoming.is_list() && incoming.size() == 1 && normalize_plan_action(incoming.at(0).get("action")) == "rollback";
}

StageNotice plan_notice(std::string code, std::string text, const Value& data) {
  StageNotice n;
  n.code = std::move(code);
  n.text = std::move(text);
  n.level = "info";
  n.timeout_ms = 2000;
  // The details are read from the sample inside data, so data has to be complete before this
  // function is called.
  n.details = plan_items_notice_details(data);
  n.data = data;
  return n;
}

}  // namespace

StageRequest make_stage_request(const PlanStore& store, const Value& incoming, const std::filesystem::path& path) {
  StageRequest request;
  // Anything that is not a list becomes an empty batch, so the later steps can count on a list.
  request.incoming = incoming.is_list() ? incoming : Value::make_list();
  request.rollback_replaces = is_single_rollback(request.incoming);
  // A lone rollback will take the place of the staged items, so it is checked against an empty
  // plan. Any other batch, including a rollback mixed with other items, is checked against what is
  // staged now.
  request.existing = request.rollback_replaces ? Value::make_list() : store.list_items();
  request.path = path;
  return request;
}

Value run_stage_gate(const StageRequest& request, const GuiToolBridge& bridge) {
  return validate_stage_request(request.existing, request.incoming, request.path, &bridge, true, executor_preflight());
}

StageOutcome apply_stage_gate(PlanStore& store, const StageRequest& request, const Value& gate, const Value& layout) {
  StageOutcome out;
  // A boolean "blocked" decides by itself. Without one, the answer counts as blocked unless "ok"
  // is truthy, so an answer that lacks both keys leaves the store alone.
  if (gate.get("blocked").is_bool() ? gate.get("blocked").as_bool() : !truthy(gate.get("ok"))) {
    out.status = "blocked";
    std::vector<std::string> messages;
    for (const Value& error : items_of(gate.get("errors"))) {
      std::string line = localize_error(str_or_empty(error.get("error_code")), str_or_empty(error.get("message")));
      // Equal texts are kept once, so ten items that fail for the same reason take one feedback
      // line and leave room for other reasons.
      if (line.empty() || contains_text(messages, line)) continue;
      messages.push_back(std::move(line));
    }
    const std::string first = messages.empty() ? std::string() : messages.front();
    // Nothing is written to the store on this path, so this is the size of the plan that stays. It
    // is mentioned only when a rollback that would have replaced the plan was refused.
    const std::size_t kept = store.count();
    std::string text = request.rollback_replaces && kept > 0
                           ? t("operations.planRejectedRollbackKept",
                               vmap({{"error", first}, {"count", static_cast<std::int64_t>(kept)}}))
                           : t("operations.planRejected", vmap({{"error", first}}));
    out.feedback = stage_feedback_text(messages);
    StageNotice notice;
    notice.code = "plan.stage.blocked";
    notice.text = std::move(text);
    notice.level = "error";
    notice.timeout_ms = 5000;
    notice.details = out.feedback;
    notice.data = vmap({{"blocked_items", gate.get("blocked_items")},
                        {"errors", gate.get("errors")},
                        {"stats", gate.get("stats")},
                        {"incoming_items", request.incoming}});
    out.notice = std::move(notice);
    return out;
  }

  // The report is handed on before the counts are looked at, so the caller gets it even when the
  // status is "nothing".
  out.preflight_report = gate.get("preflight_report");
  const Value& accepted = gate.get("accepted_items");
  const Value& noop = gate.get("noop_items");
  const std::int64_t accepted_count = count_of(accepted);
  const std::int64_t noop_count = count_of(noop);
  if (accepted_count == 0 && noop_count == 0) {
    out.status = "nothing";
    return out;
  }

  if (request.rollback_replaces) {
    // Read before replace_all, because the old items and their number go into the notice and
    // cannot be read from the store afterwards.
    Value replaced = store.list_items();
    const std::int64_t replaced_count = count_of(replaced);
    store.replace_all(accepted);
    out.status = "replaced_by_rollback";
    out.added = static_cast<std::size_t>(accepted_count);
    Value data = build_plan_items_notice_data("replaced_count", replaced_count, accepted, layout,
                                              static_cast<std::int64_t>(store.count()),
                                              vmap({{"items", accepted}, {"replaced_items", replaced}}));
    out.notice = plan_notice("plan.stage.replaced_by_rollback",
                             t("operations.planRollbackReplaced", vmap({{"count", replaced_count}})), data);
    return out;
  }

  // The status and the count in the text follow what the store reports as added, not the number of
  // items the gate accepted.
  const std::size_t added = accepted_count > 0 ? store.add(accepted) : 0;
  out.added = added;
  // Read after the add, so the total in the notice includes the new items.
  const auto total = static_cast<std::int64_t>(store.count());
  if (added > 0) {
    out.status = "accepted";
    const auto added_count = static_cast<std::int64_t>(added);
    std::string text = noop_count > 0
                           ? t("operations.planAddedAndAlreadyStaged", vmap({{"added", added_count}, {"already", noop_count}}))
                           : t("operations.planAddedCount", vmap({{"count", added_count}}));
    Value data = build_plan_items_notice_data(
        "added_count", added_count, accepted, layout, total,
        vmap({{"items", accepted}, {"noop_items", noop}, {"already_staged_count", noop_count}}));
    out.notice = plan_notice("plan.stage.accepted", std::move(text), data);
    return out;
  }
  out.status = "already_staged";
  Value data = build_plan_items_notice_data("already_staged_count", noop_count, noop, layout, total,
                                            vmap({{"items", noop}, {"noop_items", noop}}));
  out.notice = plan_notice("plan.stage.already_staged",
                           t("operations.planAlreadyStagedCount", vmap({{"count", noop_count}})), data);
  return out;
}

std::string stage_feedback_text(const std::vector<std::string>& messages) {
  // std::min keeps the end iterator inside a list shorter than the limit. Five messages give three
  // lines and then "... +2".
  std::vector<std::string> lines(messages.begin(),
                                 messages.begin() + static_cast<std::ptrdiff_t>(std::min(messages.size(), STAGE_FEEDBACK_LINES)));
  if (messages.size() > STAGE_FEEDBACK_LINES) lines.push_back("... +" + std::to_string(messages.size() - STAGE_FEEDBACK_LINES));
  return join_texts(lines, "\n");
}

Value StageOutcome::to_value() const {
  Value out = vmap({{"status", status}, {"added", static_cast<std::int64_t>(added)}, {"feedback", feedback}});
  // An outcome with status "nothing" has no notice, so listeners must expect these four keys to be
  // absent. The notice's timeout and details and the preflight report are not part of the map.
  if (notice) {
    out.set("code", notice->code);
    out.set("text", notice->text);
    out.set("level", notice->level);
    out.set("data", notice->data);
  }
  return out;
}

}  // namespace tundrel
