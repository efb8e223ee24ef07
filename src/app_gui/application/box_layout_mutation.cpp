/*
 * Carries a box-layout change from a raw request to the notice shown at the end. prepare_request
 * checks the request and names the dataset, operation and payload; preflight and execute send that
 * same prepared value through one shared call, differing only in the dry-run flag and mode. The
 * free functions then turn the prepared request and the response into a confirmation question or a
 * notice. Failures travel as response values with an error code, so a caller can pass one on like
 * any other answer.
 */
#include "app_gui/application/box_layout_mutation.h"

#include <algorithm>
#include <system_error>

#include "app_gui/i18n.h"
#include "app_gui/system_notice.h"
#include "lib/document/box_layout.h"
#include "lib/store/file_store.h"
#include "lib/base/helpers.h"
#include "lib/tool_api/tool_response.h"
#include "lib/tools/box_tools.h"

namespace tundrel {

BoxLayoutMutationUseCase::BoxLayoutMutationUseCase(FileStore& store, const BoxLayoutBridge* bridge,
                                                   std::function<fs::path()> active_dataset_path)
    : store_(&store), bridge_(bridge), active_dataset_path_(std::move(active_dataset_path)) {}

Value BoxLayoutMutationUseCase::prepare_request(const Value& request, const fs::path& dataset_path_override) const {
  if (!request.is_map()) return tool_failure("invalid_tool_input", "Invalid manage boxes request");
  // An explicit path wins; only without one is the active dataset asked for, at call time, so a
  // switch made since construction is respected.
  fs::path path = dataset_path_override;
  if (path.empty() && active_dataset_path_) path = active_dataset_path_();
  // With the error_code overload a path that cannot be examined counts as not found instead of
  // throwing.
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec))
    return tool_failure("load_failed", "Dataset file not found: " + path.string(), vmap({{"path", path.string()}}));

  Value raw_op = request.get("operation");
  // "action" is read only when "operation" is missing or blank; when both are filled in,
  // "operation" wins.
  if (lower_trimmed(str_or_empty(raw_op)).empty()) raw_op = request.get("action");
  std::string op = lower_trimmed(str_or_empty(raw_op));
  // These two names are matched directly because they have bridge operations of their own; other
  // names go through the normaliser, which may map a variant to its canonical form or reject it.
  if (op != "set_tag" && op != "set_indexing") {
    auto canonical = normalize_manage_boxes_operation(raw_op);
    if (!canonical)
      return tool_failure("invalid_operation", "operation must be add/remove/set_tag/set_indexing",
                          vmap({{"operation", raw_op}}));
    op = *canonical;
  }

  Value payload = vmap({{"operation", op}});
  if (op == "add") {
    // A request without a count adds one box. A count that is present goes on as given, even if
    // unusable, and is left for the tool to judge.
    payload.set("count", request.contains("count") ? request.get("count") : Value(1));
  } else if (op == "set_tag") {
    payload.set("box", request.get("box"));
    // A null tag is sent as empty text, so the tool gets a string when the request names no tag.
    payload.set("tag", request.get("tag").is_null() ? Value("") : request.get("tag"));
  } else if (op == "set_indexing") {
    payload.set("indexing", request.get("indexing"));
  } else {
    // A blank renumber mode is left out of the payload instead of being sent as an empty choice,
    // so the tool sees that none was made.
    payload.set("box", request.get("box"));
    if (!lower_trimmed(str_or_empty(request.get("renumber_mode"))).empty())
      payload.set("renumber_mode", request.get("renumber_mode"));
  }
  return vmap({{"ok", true}, {"yaml_path", path.string()}, {"op", op}, {"payload", payload}});
}

Value BoxLayoutMutationUseCase::call(const Value& prepared, bool dry_run, const std::string& mode) const {
  if (!bridge_) return tool_failure("bridge_unavailable", "GUI bridge is unavailable");
  // A request that failed to prepare is its own answer; it names no dataset to call.
  if (!prepared.is_map() || !prepared.get("yaml_path").is_string() || !prepared.get("op").is_string()) {
    if (prepared.is_map() && prepared.get("ok") == Value(false)) return prepared;
    return tool_failure("invalid_tool_input", "Invalid manage boxes request");
  }
  const fs::path path(std::string(prepared.get("yaml_path").as_string()));
  const std::string op(prepared.get("op").as_string());
  Value params = prepared.get("payload");
  const BoxLayoutBridge::Operation* operation = nullptr;
  if (op == "set_tag") {
    operation = &bridge_->set_box_tag;
    // The two dedicated tools get only their own parameters. The "operation" key stays in the
    // payload for manage_boxes alone, which needs it to tell add from remove.
    params = vmap({{"box", params.get("box")}, {"tag", params.get("tag")}});
  } else if (op == "set_indexing") {
    operation = &bridge_->set_box_layout_indexing;
    params = vmap({{"indexing", params.get("indexing")}});
  } else {
    operation = &bridge_->manage_boxes;
  }
  // Calling an empty std::function would throw, so a bridge that lacks this operation gives an
  // ordinary failure response.
  if (!*operation) return tool_failure("bridge_unavailable", "GUI bridge is unavailable");
  return (*operation)(path, params, dry_run, mode);
}

Value BoxLayoutMutationUseCase::preflight(const Value& prepared) const { return call(prepared, true, ""); }

Value BoxLayoutMutationUseCase::execute(const Value& prepared) const { return call(prepared, false, "execute"); }

Value BoxLayoutMutationUseCase::load_box_numbers_for_presentation(const fs::path& dataset_path) const {
  try {
    ValuePtr doc = store_->load_yaml(dataset_path, READONLY);
    const Value& meta = doc ? doc->get("meta") : Value::null_value();
    std::vector<std::int64_t> boxes = get_box_numbers(meta.get("box_layout"));
    // A layout that yields no box numbers is presented as having box 1, so a dialog has something
    // to list.
    if (boxes.empty()) boxes = {1};
    Value list = Value::make_list();
    for (auto b : boxes) list.push_back(b);
    return vmap({{"ok", true}, {"box_numbers", list}});
  } catch (const std::exception& e) {
    return tool_failure("load_failed", std::string("Failed to load YAML file: ") + e.what());
  }
}

std::optional<std::string> remove_mode_without_asking(const std::vector<std::int64_t>& box_numbers,
                                                      std::int64_t target_box) {
  // Only boxes above the target could be renumbered. With boxes 1, 2 and 3, removing 3 gives
  // keep_gaps at once, while removing 2 gives nullopt because 3 is higher and the user has to
  // choose.
  const bool higher = std::any_of(box_numbers.begin(), box_numbers.end(), [&](std::int64_t b) { return b > target_box; });
  if (higher) return std::nullopt;
  return std::string(RENUMBER_KEEP_GAPS);
}

Value box_change_confirmation(const Value& prepared, const Value& preflight_response) {
  const std::string op(prepared.get("op").is_string() ? prepared.get("op").as_string() : "");
  const Value& preview = preflight_response.get("preview");
  const Value& payload = prepared.get("payload");
  if (op == "add") {
    // The dry run's list of added boxes is preferred to the requested count: a preview that adds
    // boxes 4 and 5 asks about 2 boxes. The payload's count is the fallback when the preview has
    // no such list.
    Value count = preview.get("added_boxes").is_list() ? Value(static_cast<std::int64_t>(preview.get("added_boxes").size()))
                                                       : payload.get("count");
    return vmap({{"key", "main.boxConfirmAdd"}, {"params", vmap({{"count", count}})}});
  }
  if (op == "remove") {
    // The mode the dry run settled on comes first, then the requested one. A missing or
    // unrecognised mode is shown as keeping the gaps.
    Value mode = preview.get("renumber_mode");
    if (mode.is_null()) mode = payload.get("renumber_mode");
    const bool keep = normalize_manage_boxes_renumber_mode(mode).value_or(std::string(RENUMBER_KEEP_GAPS)) ==
                      RENUMBER_KEEP_GAPS;
    return vmap({{"key", "main.boxConfirmRemove"},
                 {"params", vmap({{"box", payload.get("box")},
                                  {"mode", keep ? "main.boxDeleteKeepGaps" : "main.boxDeleteRenumber"}})}});
  }
  return Value();
}

Value build_box_layout_notice(const std::string& operation, const Value& response, bool from_ai) {
  const bool ok = is_ok_response(response);
  const Value& message = response.get("message");
  const std::string text = message.is_string() && !message.as_string().empty()
                               ? std::string(message.as_string())
                               : tr(ok ? "main.boxAdjustSuccess" : "main.boxAdjustFailed");
  Value preview = response.get("preview");
  // A response without a preview, such as one that reports its outcome under "result", still fills
  // the notice's preview key; with neither, the key holds an empty map.
  if (preview.is_null()) preview = response.get("result");
  if (preview.is_null()) preview = Value::make_map();
  return build_system_notice("box.layout.adjusted", text, ok ? "success" : "error", from_ai ? "ai" : "settings", 3000,
                             Value(),
                             vmap({{"operation", operation},
                                   {"ok", ok},
                                   {"preview", preview},
                                   {"error_code", response.get("error_code")}}));
}

Value box_change_cancelled() {
  return vmap({{"ok", false}, {"error_code", "user_cancelled"}, {"message", tr("main.boxCancelled")}});
}

}  // namespace tundrel
