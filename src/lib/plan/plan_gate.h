// The plan gate: whether plan items may be staged. It checks each item's
// shape, keeps a rollback alone, and optionally runs a preflight of the whole
// future plan, so that a plan that would fail never enters the store.
//
// The gate never throws for bad items; every problem is a gate error
// {kind ("schema"|"preflight"), item, error_code, message}.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

class GuiToolBridge;

// Returns a preflight report: a map whose `items` list holds, per item,
// `item`, `item_index` (index into the items passed), `blocked`, `error_code`
// and `message`.
using PlanPreflightFn =
    std::function<Value(const fs::path& yaml_path, const Value& items, const GuiToolBridge* bridge)>;

// The item-level check (action, box, position, move target, record id); the
// first failure's text, or nothing.
std::optional<std::string> validate_plan_item(const Value& item);
// The payload check for the item's action; the first failure's text, or nothing.
std::optional<std::string> validate_plan_item_payload(const Value& item);

// {ok, blocked, errors, blocked_items, valid_items, accepted_items,
//  preflight_report, stats {total, valid, accepted, blocked}}.
Value validate_plan_batch(const Value& items, const fs::path& yaml_path, const GuiToolBridge* bridge = nullptr,
                          bool run_preflight = true, const PlanPreflightFn& preflight_fn = {});

// The gate for adding `incoming_items` to a plan that holds `existing_items`
// (a snapshot of the store): {ok, blocked, errors, blocked_items,
// accepted_items, noop_items, preflight_report, stats {existing, incoming,
// future_total, total, accepted, noop, blocked}}. The caller adds
// accepted_items to the store.
Value validate_stage_request(const Value& existing_items, const Value& incoming_items, const fs::path& yaml_path,
                             const GuiToolBridge* bridge = nullptr, bool run_preflight = true,
                             const PlanPreflightFn& preflight_fn = {});

}  // namespace tundrel
