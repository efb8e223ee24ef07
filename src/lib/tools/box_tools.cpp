/*
 * Carries out three edits to a dataset's box layout: adding or removing boxes, tagging one box,
 * and choosing how positions are indexed. The normalize functions turn loose request values into
 * canonical ones and report problems as issues; a tool hands its normaliser to the write gate.
 * Once the gate passes, the tool loads the document, edits a private candidate copy and leaves the
 * rest to one shared ending, which validates the candidate and then previews or writes it. The
 * loaded original stays unedited beside the candidate, because the audit and the write options
 * need the state before the change.
 */
#include "lib/tools/box_tools.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"
#include "lib/store/file_store.h"
#include "lib/base/helpers.h"
#include "lib/tool_api/position_render.h"
#include "lib/tool_api/record_search.h"
#include "lib/tool_api/tool_response.h"
#include "lib/tool_api/write_gate.h"

namespace tundrel {

namespace {

using error_codes::INVALID_TOOL_INPUT;
using error_codes::INVALID_OPERATION;
using error_codes::INVALID_COUNT;
using error_codes::INVALID_BOX;
using error_codes::INVALID_RENUMBER_MODE;
using error_codes::RENUMBER_MODE_REQUIRED;
using error_codes::MIN_BOX_COUNT;
using error_codes::BOX_NOT_EMPTY;
using error_codes::INVALID_TAG;
using error_codes::INVALID_INDEXING;
using error_codes::INVALID_META;
using error_codes::INVALID_BOX_LAYOUT;

// Builds the map that FailureInfo::from_issue reads later. The details key is left out when null,
// so a caller with nothing to add passes nothing.
Value issue(std::string_view code, std::string_view message, Value details = Value()) {
  Value out = vmap({{"error_code", code}, {"message", message}});
  if (!details.is_null()) out.set("details", std::move(details));
  return out;
}


// Null gives an empty string and a non-text value is rendered as text first, so callers can test
// absent and blank input with a single empty() check.
std::string lower_trimmed_text(const Value& v) {
  if (v.is_null()) return {};
  return ascii_lower(trim_text(v.is_string() ? std::string(v.as_string()) : v.text()));
}

// Booleans are not numbers here, though a text or a real that holds one is.
std::optional<std::int64_t> integer_of(const Value& v) {
  if (v.is_bool()) return std::nullopt;
  if (v.is_string()) return parse_int_text(trim_text(v.as_string()));
  return to_int(v);
}

// An absent backup becomes null, so the backup_path key is still present in the response of a
// successful write.
Value backup_value(const std::optional<fs::path>& backup) { return backup ? Value(backup->string()) : Value(); }

// Works on a copy: the audited input gains the context's settings, while the params the gate
// validates stay as they were. An empty execution mode and a missing backup reference are recorded
// as null.
Value tool_input_of(const Value& params, const ToolCallContext& ctx) {
  Value out = params;
  out.set("dry_run", ctx.dry_run);
  out.set("execution_mode", ctx.execution_mode.empty() ? Value() : Value(ctx.execution_mode));
  out.set("request_backup_path", ctx.request_backup_path ? Value(*ctx.request_backup_path) : Value());
  return out;
}

// Adapts a normaliser to the gate's validator type. The function pointer is captured by value, so
// the returned validator depends on nothing in the caller's scope. On a refusal `normalized` stays
// null and only the issue is set.
RequestValidator validator_of(NormalizedRequest (*normalize)(const Value&)) {
  return [normalize](const Value& payload) {
    NormalizedRequest n = normalize(payload);
    RequestCheck check;
    if (!n.ok())
      check.issue = FailureInfo::from_issue(n.issue);
    else
      check.normalized = n.request;
    return check;
  };
}

// --- The loaded document ---------------------------------------------------------

struct Working {
  // The state before the edit. call.before_data points into it and build_write_options takes it as
  // the base of the write, so edits belong in the candidate.
  LoadedDocument loaded;
  Value candidate;  // a private copy with field options normalised
};

// Returns nullopt on success and only then fills the candidate. A load that throws is turned into
// a LOAD_FAILED failure here, so the tools need no handler of their own around it.
std::optional<FailureInfo> load_working(FileStore& store, const fs::path& yaml_path, Working& w) {
  try {
    w.loaded = store.load_yaml_with_base(yaml_path, /*readonly=*/true);
  } catch (const std::exception& e) {
    return make_failure(error_codes::LOAD_FAILED, std::string("Failed to load YAML file: ") + e.what());
  }
  Value normalized = normalize_field_options_policy_data(w.loaded.document());
  // An "ok" that is missing or not a boolean counts as failure, so a malformed answer cannot pass
  // as a normalised document.
  if (!normalized.get("ok").is_bool() || !normalized.get("ok").as_bool()) {
    FailureInfo f = FailureInfo::from_issue(normalized);
    // The general validation code is replaced to tell a failure of this step from the integrity
    // validation in finish_write; other codes pass through with their own message.
    if (f.error_code == error_codes::VALIDATION_FAILED) {
      f.error_code = std::string(error_codes::NORMALIZE_FAILED);
      f.message = "Failed to normalize field options policy.";
    }
    return f;
  }
  w.candidate = std::move(normalized["data"]);
  return std::nullopt;
}

// The candidate's meta.box_layout, created when absent; a present value that
// is not a mapping refuses the write. The loaded document is asked too: the
// options normalisation replaces a broken meta, and that must not pass for a fix.
std::optional<FailureInfo> layout_of(const Value& loaded, Value& candidate, Value*& layout, std::string_view op) {
  // Absent keys pass here and are created below; only a value that is present with the wrong type
  // is refused.
  if (const Value* raw_meta = loaded.find("meta")) {
    if (!raw_meta->is_map())
      return make_failure(INVALID_META, std::string(INTEGRITY_FALLBACK_MESSAGE), failure_details(op));
    const Value* raw_layout = raw_meta->find("box_layout");
    if (raw_layout && !raw_layout->is_map())
      return make_failure(INVALID_BOX_LAYOUT, std::string(INTEGRITY_FALLBACK_MESSAGE), failure_details(op));
  }
  Value* meta = candidate.find("meta");
  if (!meta) meta = &candidate.set("meta", Value::make_map());
  if (!meta->is_map())
    return make_failure(INVALID_META, std::string(INTEGRITY_FALLBACK_MESSAGE), failure_details(op));
  // The pointer handed back aims into the candidate, so edits made through it are part of what
  // gets written. Replacing the candidate or its meta afterwards would leave it dangling.
  layout = meta->find("box_layout");
  if (!layout) layout = &meta->set("box_layout", Value::make_map());
  if (!layout->is_map())
    return make_failure(INVALID_BOX_LAYOUT, std::string(INTEGRITY_FALLBACK_MESSAGE), failure_details(op));
  return std::nullopt;
}

// Takes the complete new tag map, not a change to it. When no tag is left the key is removed, so
// the document does not keep an empty box_tags.
void store_tags(Value& layout, Value tags) {
  if (tags.is_map() && tags.size() > 0)
    layout.set("box_tags", std::move(tags));
  else
    layout.erase("box_tags");
}

// format_box_constraint takes a layout, so the numbers are wrapped in a minimal one. Error
// messages thereby name the allowed boxes in the shared wording.
std::string allowed_text(const std::vector<std::int64_t>& boxes) {
  return format_box_constraint(vmap({{"box_numbers", int_list(boxes)}}));
}

// Positions are formatted by the layout of the document passed in. finish_write passes the
// candidate, so a response after an indexing change already uses the new notation.
Value rendered(Value response, const Value& document) {
  return format_positions_in_payload(std::move(response), document_layout(document));
}

// The common end of the three layout writes: integrity validation, then the
// preview of a dry run or the write itself.
Value finish_write(WriteCall& call, const Value& gate, Working& w, Value preview, const Value& details,
                   std::string_view write_prefix) {
  // Runs ahead of the dry-run branch, so a preview is refused for the same integrity errors as the
  // real write. The operation name for the failure is read from `details`, which must therefore
  // hold a text under "op".
  if (auto f = validate_data_or_error(w.candidate)) {
    f->details = failure_details(details.get("op").as_string(), details);
    return failure_result(call, *f);
  }
  // Returns before the store is touched: no write and no backup path in the response.
  if (call.ctx.dry_run)
    return rendered(vmap({{"ok", true}, {"dry_run", true}, {"preview", std::move(preview)}}), w.candidate);
  std::optional<fs::path> backup;
  try {
    // The loaded document goes along as the base, so that the store can guard against a lost
    // update. The success audit meta is built before the write because it travels with the write
    // options.
    backup = call.ctx.store().write_yaml(w.candidate, call.yaml_path,
                        build_write_options(call, gate, build_audit_meta(call, "success", details), w.loaded));
  } catch (const std::exception& e) {
    // Anything thrown while the options are built or the file is written ends here as
    // WRITE_FAILED, with the intended change kept in the details.
    return failure_result(call, make_failure(error_codes::WRITE_FAILED, std::string(write_prefix) + ": " + e.what(),
                                             failure_details(details.get("op").as_string(), details)));
  }
  // The preview is copied rather than moved because it is used twice: a real write reports the
  // same map as both preview and result.
  Value response = vmap({{"ok", true}, {"dry_run", false}, {"preview", preview}, {"result", preview},
                         {"backup_path", backup_value(backup)}});
  return rendered(std::move(response), w.candidate);
}

}  // namespace

// --- Request normalisation ----------------------------------------------------

std::optional<std::string> normalize_manage_boxes_operation(const Value& value) {
  // Case and surrounding blanks do not matter: " Delete " becomes "remove". Null and unknown words
  // give nullopt.
  const std::string op = lower_trimmed_text(value);
  if (op == "add" || op == "add_boxes" || op == "increase") return "add";
  if (op == "remove" || op == "remove_box" || op == "delete") return "remove";
  return std::nullopt;
}

// Blank input and an unknown word both give nullopt, so a caller that allows the mode to be
// missing must test for blank first, as normalize_manage_boxes_request does.
std::optional<std::string> normalize_manage_boxes_renumber_mode(const Value& value) {
  const std::string mode = lower_trimmed_text(value);
  if (mode == "keep_gaps" || mode == "keep" || mode == "gaps") return std::string(RENUMBER_KEEP_GAPS);
  if (mode == "renumber_contiguous" || mode == "renumber" || mode == "compact" || mode == "reindex")
    return std::string(RENUMBER_CONTIGUOUS);
  return std::nullopt;
}

// Sets either the value or the issue, not both. The text "3" gives 3, while 0 and "abc" give an
// issue that carries the raw input. Whether the box exists is a question for the loaded document
// and is answered in the tools.
NormalizedNumber normalize_positive_box_number(const Value& value) {
  NormalizedNumber out;
  auto box = integer_of(value);
  if (!box) {
    out.issue = issue(INVALID_BOX, "box must be an integer", vmap({{"box", value}}));
  } else if (*box < 1) {
    out.issue = issue(INVALID_BOX, "box must be >= 1", vmap({{"box", value}}));
  } else {
    out.value = box;
  }
  return out;
}

// Null is refused here; the default of 1 is supplied by the caller. There is no upper limit at
// this point, since that depends on how many boxes the document has.
NormalizedNumber normalize_manage_boxes_count(const Value& value) {
  NormalizedNumber out;
  auto count = integer_of(value);
  if (!count || *count <= 0)
    out.issue = issue(INVALID_COUNT, "count must be a positive integer", vmap({{"count", value}}));
  else
    out.value = count;
  return out;
}

// Checks the operation, then the mode, then the count or the box, and returns the first problem. A
// bad renumber_mode is refused for an add as well, although adding does not use the mode.
NormalizedRequest normalize_manage_boxes_request(const Value& payload) {
  NormalizedRequest out;
  Value raw_op = payload.get("operation");
  // "action" is consulted only when "operation" is null or blank. A wrong word in "operation" is
  // refused even if "action" holds a good one.
  if (lower_trimmed_text(raw_op).empty()) raw_op = payload.get("action");
  auto op = normalize_manage_boxes_operation(raw_op);
  if (!op) {
    out.issue = issue(INVALID_OPERATION, "operation must be add/remove", vmap({{"operation", raw_op}}));
    return out;
  }
  const Value& raw_mode = payload.get("renumber_mode");
  Value mode;
  // A blank mode stays null in the request instead of getting a default, because whether one is
  // required depends on the boxes in the document, which is not loaded yet.
  if (!lower_trimmed_text(raw_mode).empty()) {
    auto m = normalize_manage_boxes_renumber_mode(raw_mode);
    if (!m) {
      out.issue = issue(INVALID_RENUMBER_MODE, "renumber_mode must be keep_gaps or renumber_contiguous",
                        vmap({{"renumber_mode", raw_mode}}));
      return out;
    }
    mode = *m;
  }
  out.request = vmap({{"op", *op}, {"operation", *op}, {"renumber_mode", mode}});
  if (*op == "add") {
    const Value* raw_count = payload.find("count");
    // An explicit null is treated like a missing count and adds one box.
    NormalizedNumber count = normalize_manage_boxes_count(raw_count && !raw_count->is_null() ? *raw_count : Value(1));
    if (!count.value) {
      out.issue = count.issue;
      return out;
    }
    out.request.set("count", *count.value);
  } else {
    NormalizedNumber box = normalize_positive_box_number(payload.get("box"));
    if (!box.value) {
      out.issue = box.issue;
      return out;
    }
    out.request.set("box", *box.value);
  }
  return out;
}

// Null becomes the empty tag, which is valid and means no tag.
NormalizedText normalize_box_tag_value(const Value& value) {
  NormalizedText out;
  const std::string raw = value.is_null() ? std::string() : value.is_string() ? std::string(value.as_string()) : value.text();
  // Tested on the raw text, before trimming: a tag that merely ends in a newline is refused, not
  // quietly shortened.
  if (raw.find('\r') != std::string::npos || raw.find('\n') != std::string::npos) {
    out.error = "Box tag must be a single line";
    return out;
  }
  out.value = std::string(trim_text(raw));
  // Length is counted in UTF-8 characters after trimming, so surrounding blanks do not use up the
  // limit and an accented letter does not count as several bytes. A tag of exactly the maximum
  // length passes.
  if (utf8_length(out.value) > BOX_TAG_MAX_LENGTH) {
    out.error = "Box tag must be <= " + std::to_string(BOX_TAG_MAX_LENGTH) + " characters";
    out.value.clear();
  }
  return out;
}

// The box is checked before the tag, so a request with both wrong reports the box. An empty tag
// passes and later clears the stored one.
NormalizedRequest normalize_box_tag_request(const Value& payload) {
  NormalizedRequest out;
  NormalizedNumber box = normalize_positive_box_number(payload.get("box"));
  if (!box.value) {
    out.issue = box.issue;
    return out;
  }
  NormalizedText tag = normalize_box_tag_value(payload.get("tag"));
  if (!tag.ok()) {
    out.issue = issue(INVALID_TAG, tag.error, vmap({{"max_length", static_cast<std::int64_t>(BOX_TAG_MAX_LENGTH)}}));
    return out;
  }
  out.request = vmap({{"box", *box.value}, {"tag", tag.value}});
  return out;
}

// Blank input and an unknown word get different messages. Case and outer blanks are dropped, so "
// Numeric " is accepted as "numeric".
NormalizedText normalize_box_layout_indexing_value(const Value& value) {
  NormalizedText out;
  out.value = lower_trimmed_text(value);
  if (out.value.empty())
    out.error = "indexing is required";
  else if (!is_valid_box_layout_indexing(Value(out.value)))
    out.error = "indexing must be one of: numeric, alphanumeric";
  return out;
}

NormalizedRequest normalize_box_layout_indexing_request(const Value& payload) {
  NormalizedRequest out;
  const Value& raw = payload.get("indexing");
  NormalizedText indexing = normalize_box_layout_indexing_value(raw);
  if (!indexing.ok()) {
    // The offending value is attached only when there was one; for a missing indexing the details
    // stay null.
    out.issue = issue(INVALID_INDEXING, indexing.error,
                      lower_trimmed_text(raw).empty() ? Value() : vmap({{"indexing", raw}}));
    return out;
  }
  out.request = vmap({{"indexing", indexing.value}});
  return out;
}

// Drops, without an error, tags whose key is no integer, whose box is not in `allowed`, or whose
// text is empty or invalid. Keys come out in plain decimal, so " 2 " becomes "2". Since the tools
// store a map derived from this one, dropped entries disappear from the document with the next box
// or tag write.
Value normalize_box_tags(const Value& mapping, const std::vector<std::int64_t>& allowed) {
  Value out = Value::make_map();
  if (!mapping.is_map()) return out;
  for (const auto& e : mapping.as_map()) {
    auto box = parse_int_text(trim_text(e.key()));
    if (!box || std::find(allowed.begin(), allowed.end(), *box) == allowed.end()) continue;
    NormalizedText tag = normalize_box_tag_value(e.value);
    if (!tag.ok() || tag.value.empty()) continue;
    out.set(std::to_string(*box), tag.value);
  }
  return out;
}

// --- tool_manage_boxes --------------------------------------------------------------

Value tool_manage_boxes(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx,
                        const StagedPlanItemsProbe& staged_plan_items) {
  // An unknown keyword is refused before a WriteCall exists, so this refusal does not go through
  // failure_result.
  if (auto refused = check_tool_keywords(request, {"operation", "action", "count", "box", "renumber_mode"}))
    return *refused;
  const Value* raw_count = request.find("count");
  Value params = vmap({{"operation", request.get("operation")},
                       {"action", request.get("action")},
                       {"count", raw_count ? *raw_count : Value(1)},
                       {"box", request.get("box")},
                       {"renumber_mode", request.get("renumber_mode")}});
  // The alternative key is recorded only when the caller used it; otherwise the audited input
  // would show a null action each time.
  if (params.get("action").is_null()) params.erase("action");

  WriteCall call = make_write_call(yaml_path, "manage_boxes", "tool_manage_boxes", ctx);
  call.tool_input = tool_input_of(params, ctx);

  // Declared outside the lambda because call.before_data will point into it: the loaded document
  // has to live as long as the guarded call, not just the lambda body.
  Working w;
  return run_write_tool_guarded(call, [&]() -> Value {
    Value gate = validate_write_tool_call(call, params, validator_of(normalize_manage_boxes_request));
    // The gate has already sent its failure through the failure path, so the result is returned as
    // it is; wrapping it in failure_result would report it twice.
    if (!gate.get("ok").as_bool()) return gate;
    const Value& normalized = gate.get("normalized");
    const std::string op(normalized.get("op").as_string());

    if (auto f = load_working(call.ctx.store(), yaml_path, w)) return failure_result(call, *f);
    // Set as soon as the load succeeds, so that later failures can refer to the document. Earlier
    // failures have no state before the change to show.
    call.before_data = &w.loaded.document();
    Value* layout = nullptr;
    if (auto f = layout_of(w.loaded.document(), w.candidate, layout, "manage_boxes")) return failure_result(call, *f);

    std::vector<std::int64_t> before = get_box_numbers(*layout);
    // A layout that yields no numbers is treated as holding box 1, which keeps the max_element and
    // size logic below off an empty list.
    if (before.empty()) before = {1};
    const Value tags_before = normalize_box_tags(layout->get("box_tags"), before);
    const auto count_before = static_cast<std::int64_t>(before.size());
    Value preview = vmap({{"operation", op},
                          {"box_numbers_before", int_list(before)},
                          {"box_count_before", count_before},
                          {"box_tags_before", tags_before}});

    std::vector<std::int64_t> after;
    Value tags_after = Value::make_map();
    Value details;

    if (op == "add") {
      auto count = integer_of(normalized.get("count"));
      if (!count || *count <= 0)
        return failure_result(call, make_failure(INVALID_COUNT, std::string(INTEGRITY_FALLBACK_MESSAGE),
                                                 failure_details("manage_boxes", vmap({{"count", params.get("count")}}))));
      // New numbers continue from the highest one and do not fill gaps: boxes 1 and 3 with a count
      // of 2 become 1, 3, 4, 5.
      const std::int64_t top = *std::max_element(before.begin(), before.end());
      // The count is compared on its own first, so a huge value is refused before the addition
      // could overflow. The limit applies to the number of boxes, not to the highest box number.
      if (*count > MAX_BOX_COUNT || count_before + *count > MAX_BOX_COUNT)
        return failure_result(call,
                              make_failure(INVALID_COUNT, "count must keep the box total at most " +
                                                              std::to_string(MAX_BOX_COUNT),
                                           failure_details("manage_boxes", vmap({{"count", *count}}))));
      std::vector<std::int64_t> added;
      for (std::int64_t i = 1; i <= *count; ++i) added.push_back(top + i);
      after = before;
      after.insert(after.end(), added.begin(), added.end());
      tags_after = tags_before;
      preview.set("added_boxes", int_list(added));
      details = manage_boxes_details("add", count_before, static_cast<std::int64_t>(after.size()), int_list(added));
    } else {
      auto box = integer_of(normalized.get("box"));
      if (!box)
        return failure_result(call, make_failure(INVALID_BOX, "Delete operation requires a valid box ID",
                                                 failure_details("manage_boxes", vmap({{"box", params.get("box")}}))));
      if (std::find(before.begin(), before.end(), *box) == before.end())
        return failure_result(call, make_failure(INVALID_BOX,
                                                 "Box " + std::to_string(*box) + " does not exist (allowed: " +
                                                     allowed_text(before) + ")",
                                                 failure_details("manage_boxes", vmap({{"box", *box}}))));

      // Records of the box, by whether they still hold a position.
      Value* inventory = w.candidate.find("inventory");
      Value blocking = Value::make_list(), active = Value::make_list(), historical = Value::make_list();
      if (inventory && inventory->is_list()) {
        for (const Value& r : inventory->as_list()) {
          // Both sides are optionals and `box` is set here, so a record without a readable box
          // number compares unequal and is skipped.
          if (!r.is_map() || integer_of(r.get("box")) != box) continue;
          blocking.push_back(r.get("id"));
          (r.get("position").is_null() ? historical : active).push_back(r.get("id"));
        }
      }
      // Historical records block the removal as well, since they still name the box; only the
      // message differs. With both kinds present the message speaks of active records.
      if (blocking.size() > 0) {
        Value context = vmap({{"box", *box},
                              {"blocking_record_ids", blocking},
                              {"active_blocking_record_ids", active},
                              {"historical_blocking_record_ids", historical}});
        Value extra = vmap({{"blocking_record_ids", blocking},
                            {"active_blocking_record_ids", active},
                            {"historical_blocking_record_ids", historical}});
        return failure_result(call, make_failure(BOX_NOT_EMPTY,
                                                 active.size() > 0 ? "Cannot remove box with active records"
                                                                   : "Cannot remove box with historical records",
                                                 failure_details("manage_boxes", context), std::move(extra)));
      }

      // Decided by number, not by place in the list: of boxes 1, 2 and 3, box 2 is a middle box
      // and box 3 is not.
      const bool middle = std::any_of(before.begin(), before.end(), [&](std::int64_t b) { return b > *box; });
      Value mode = normalized.get("renumber_mode");
      // Without a mode only the highest box can go. The other boxes then keep their numbers, which
      // is what keep_gaps means, so that is what gets reported.
      if (mode.is_null()) {
        if (middle)
          return failure_result(
              call, make_failure(RENUMBER_MODE_REQUIRED,
                                 "Deleting a middle box requires renumber_mode=keep_gaps or renumber_contiguous",
                                 failure_details("manage_boxes", vmap({{"box", *box}, {"current_boxes", int_list(before)}})),
                                 vmap({{"choices", vlist({RENUMBER_KEEP_GAPS, RENUMBER_CONTIGUOUS})}})));
        mode = RENUMBER_KEEP_GAPS;
      }
      // Checked after the record and mode checks, so a sole box that still has records is reported
      // as not empty rather than as the last one.
      if (before.size() == 1)
        return failure_result(call, make_failure(MIN_BOX_COUNT, std::string(INTEGRITY_FALLBACK_MESSAGE),
                                                 failure_details("manage_boxes", vmap({{"box", *box}}))));

      std::vector<std::int64_t> remaining;
      for (auto b : before)
        if (b != *box) remaining.push_back(b);
      std::sort(remaining.begin(), remaining.end());
      Value mapping = Value::make_map();
      // The other boxes keep their numbers, so the records need no change and the mapping stays
      // empty.
      if (mode.as_string() == RENUMBER_KEEP_GAPS) {
        after = remaining;
        for (const auto& e : tags_before.as_map())
          if (e.key() != std::to_string(*box)) tags_after.set(e.key(), e.value);
      } else {
        // Numbers are given out in ascending order from 1. Removing box 2 from 1, 2, 4 leaves 1
        // and 4: box 1 stays 1, box 4 becomes 2, and `changes` is true. The mapping also lists
        // boxes that keep their number.
        std::map<std::int64_t, std::int64_t> renumber;
        bool changes = false;
        for (std::size_t i = 0; i < remaining.size(); ++i) {
          const auto to = static_cast<std::int64_t>(i + 1);
          renumber[remaining[i]] = to;
          mapping.set(std::to_string(remaining[i]), to);
          after.push_back(to);
          changes = changes || remaining[i] != to;
        }
        // Staged plan items name boxes by their old numbers.
        const StagedPlanItemsProbe& probe = staged_plan_items ? staged_plan_items : ctx.staged_plan_items;
        // The probe passed as an argument wins over the context's. It is skipped when no number
        // moves, as when the highest of boxes 1 to 3 is removed. The refusal applies to a dry run
        // too.
        if (changes && probe) {
          const std::size_t staged = probe(yaml_path);
          if (staged > 0)
            return failure_result(
                call, make_failure(PLAN_ITEMS_STAGED,
                                   "Cannot renumber boxes while " + std::to_string(staged) +
                                       " plan item(s) are staged for this dataset: they refer to the current box "
                                       "numbers. Execute or clear the plan first, or remove with keep_gaps.",
                                   failure_details("manage_boxes", vmap({{"box", *box},
                                                                         {"renumber_mode", mode},
                                                                         {"staged_plan_items",
                                                                          static_cast<std::int64_t>(staged)}}))));
        }
        // Tags go into a fresh map, so a box that takes over another's number cannot overwrite a
        // tag that has not been read yet. The removed box is not in `renumber`, so its tag is
        // dropped.
        for (const auto& e : tags_before.as_map()) {
          auto old = parse_int_text(e.key());
          if (old && renumber.count(*old)) tags_after.set(std::to_string(renumber[*old]), e.value);
        }
        if (inventory && inventory->is_list()) {
          // Each record is visited once and looked up by its old number, so a chain such as 3 to 2
          // and 4 to 3 cannot move a record twice. Records naming a box outside the layout are
          // left for the validation to judge.
          for (Value& r : inventory->as_list()) {
            if (!r.is_map()) continue;
            auto old = integer_of(r.get("box"));
            if (!old) continue;
            auto it = renumber.find(*old);
            if (it == renumber.end() || it->second == *old) continue;
            r.set("box", it->second);
          }
        }
      }
      // Labels pair with the box numbers by index: the removed box's label goes
      // with it, or every box after it would show its neighbour's label.
      Value* labels = layout->find("box_labels");
      const auto removed_index = static_cast<std::size_t>(std::find(before.begin(), before.end(), *box) - before.begin());
      // The bound check covers a label list shorter than the box list: a box without a label has
      // nothing to erase.
      if (labels && labels->is_list() && removed_index < labels->size())
        labels->as_list().erase(labels->as_list().begin() + static_cast<std::ptrdiff_t>(removed_index));
      preview.set("removed_box", *box);
      preview.set("middle_box", middle);
      preview.set("renumber_mode", mode);
      preview.set("box_mapping", mapping);
      details = manage_boxes_details("remove", count_before, static_cast<std::int64_t>(after.size()), Value(),
                                     *box, mode, mapping);
    }

    preview.set("box_numbers_after", int_list(after));
    preview.set("box_count_after", static_cast<std::int64_t>(after.size()));
    preview.set("box_tags_after", tags_after);
    // The list and the count are set together from `after` so they cannot disagree. Both are
    // written even if the layout lacked them before.
    layout->set("box_numbers", int_list(after));
    layout->set("box_count", static_cast<std::int64_t>(after.size()));
    store_tags(*layout, tags_after);
    // Every record is checked: the box range they are checked against has changed.
    return finish_write(call, gate, w, std::move(preview), details, "Adjust box count failed");
  });
}

// --- tool_set_box_tag -----------------------------------------------------------------

Value tool_set_box_tag(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  if (auto refused = check_tool_keywords(request, {"box", "tag"})) return *refused;
  // A missing tag is read as the empty one, so a request that names only a box clears that box's
  // tag.
  const Value* raw_tag = request.find("tag");
  Value params = vmap({{"box", request.get("box")}, {"tag", raw_tag ? *raw_tag : Value("")}});

  WriteCall call = make_write_call(yaml_path, "set_box_tag", "tool_set_box_tag", ctx);
  call.tool_input = tool_input_of(params, ctx);

  Working w;
  return run_write_tool_guarded(call, [&]() -> Value {
    Value gate = validate_write_tool_call(call, params, validator_of(normalize_box_tag_request));
    if (!gate.get("ok").as_bool()) return gate;
    const std::int64_t box = gate.get("normalized").get("box").as_int();
    const std::string tag(gate.get("normalized").get("tag").as_string());

    if (auto f = load_working(call.ctx.store(), yaml_path, w)) return failure_result(call, *f);
    call.before_data = &w.loaded.document();
    const std::vector<std::int64_t> boxes = get_box_numbers(document_layout(w.candidate));
    // The gate could check only that the box is a positive integer; whether it exists is known
    // once the document is loaded.
    if (std::find(boxes.begin(), boxes.end(), box) == boxes.end())
      return failure_result(call, make_failure(INVALID_BOX,
                                               "Box " + std::to_string(box) + " does not exist (allowed: " +
                                                   allowed_text(boxes) + ")",
                                               failure_details("set_box_tag", vmap({{"box", box}}))));
    Value* layout = nullptr;
    if (auto f = layout_of(w.loaded.document(), w.candidate, layout, "set_box_tag")) return failure_result(call, *f);

    // Built against the current boxes, so tags for boxes that are gone are neither previewed nor
    // stored again.
    const Value tags_before = normalize_box_tags(layout->get("box_tags"), boxes);
    const std::string key = std::to_string(box);
    const std::string tag_before = tags_before.get(key).is_string() ? std::string(tags_before.get(key).as_string()) : "";
    Value tags_after = tags_before;
    // Clearing removes the entry rather than storing an empty text; if it was the last tag,
    // store_tags drops the whole key.
    if (tag.empty())
      tags_after.erase(key);
    else
      tags_after.set(key, tag);
    store_tags(*layout, tags_after);

    Value preview = vmap({{"box", box},
                          {"tag_before", tag_before},
                          {"tag_after", tag},
                          {"box_tags_before", tags_before},
                          {"box_tags_after", tags_after}});
    // Setting the tag a box already has is not treated specially: it is validated and written like
    // a change.
    return finish_write(call, gate, w, std::move(preview), set_box_tag_details(box, tag_before, tag),
                        "Set box tag failed");
  });
}

// --- tool_set_box_layout_indexing --------------------------------------------------------

Value tool_set_box_layout_indexing(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  if (auto refused = check_tool_keywords(request, {"indexing"})) return *refused;
  // No default is filled in: a missing indexing stays null and the normaliser refuses it as
  // required.
  Value params = vmap({{"indexing", request.get("indexing")}});

  WriteCall call = make_write_call(yaml_path, "set_box_layout_indexing", "tool_set_box_layout_indexing", ctx);
  call.tool_input = tool_input_of(params, ctx);

  Working w;
  return run_write_tool_guarded(call, [&]() -> Value {
    Value gate = validate_write_tool_call(call, params, validator_of(normalize_box_layout_indexing_request));
    if (!gate.get("ok").as_bool()) return gate;
    const std::string indexing(gate.get("normalized").get("indexing").as_string());

    if (auto f = load_working(call.ctx.store(), yaml_path, w)) return failure_result(call, *f);
    call.before_data = &w.loaded.document();
    Value* layout = nullptr;
    if (auto f = layout_of(w.loaded.document(), w.candidate, layout, "set_box_layout_indexing")) return failure_result(call, *f);

    // Read before the layout is edited below, since both the preview and the audit details report
    // the earlier value.
    const std::string indexing_before = get_box_layout_indexing(*layout);
    // Numeric is stored as the absence of the key, so switching back leaves no trace of the
    // earlier setting.
    if (indexing == "numeric") {
      layout->erase("indexing");
    } else {
      // Set before the check because alphanumeric_layout_issue is given the layout as it would be
      // written. If it refuses, only the private candidate has changed and it is discarded.
      layout->set("indexing", indexing);
      // Row letters run out after Z: say so plainly rather than as a validation list.
      if (auto problem = alphanumeric_layout_issue(*layout))
        return failure_result(call, make_failure(INVALID_INDEXING, *problem,
                                                 failure_details("set_box_layout_indexing",
                                                                 vmap({{"indexing", indexing},
                                                                       {"rows", get_rows(*layout)}}))));
    }
    Value preview = vmap({{"indexing_before", indexing_before}, {"indexing_after", indexing}});
    return finish_write(call, gate, w, std::move(preview), set_box_layout_indexing_details(indexing_before, indexing),
                        "Set box layout indexing failed");
  });
}

}  // namespace tundrel
