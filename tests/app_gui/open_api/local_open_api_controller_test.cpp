#include "app_gui/application/open_api/local_open_api_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/helpers.h"
#include "lib/dispatch/registry.h"
#include "app_gui/open_api/local_api_test_host.h"

namespace tundrel {
namespace {

using test::add_item;
using test::takeout_item;
using test::three_record_document;

// name -> [value], as the server parses a query.
Value query(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  Value out = Value::make_map();
  // Each value is wrapped in a list of one, so {"box", "1"} becomes box -> ["1"].
  for (const auto& [k, v] : pairs) out.set(k, vlist({v}));
  return out;
}

// Puts two datasets on disk and makes the first the open one. The members depend on their order:
// host refers to plan, bridge and guard, and controller is given plan and host, so each is built
// after what it uses. The constructor body runs once all of them exist, which is why it can
// already call host.
class ControllerTest : public test::FileStoreTest {
 protected:
  ControllerTest() {
    put(dataset(), three_record_document());
    put(dataset("other"), test::one_record_document());
    host.set_current(dataset());
  }

  LocalApiReply get(const std::string& path, const Value& q = Value::make_map()) {
    // A GET carries a null body; post below is its mirror and sends an empty query.
    return controller.handle_request("GET", path, q, Value());
  }
  LocalApiReply post(const std::string& path, const Value& body = Value()) {
    return controller.handle_request("POST", path, Value::make_map(), body);
  }
  // str_or_empty lets a success reply compare equal to "", so tables can use "" to mean no error.
  std::string code(const LocalApiReply& r) { return str_or_empty(r.body.get("error_code")); }
  std::string message(const LocalApiReply& r) { return str_or_empty(r.body.get("message")); }

  GuiToolBridge bridge{store};
  PlanStore plan;
  GuiWriteGuard guard;
  test::RecordingGuiHost host{plan, bridge, guard};
  LocalOpenApiController controller{bridge, &plan, &host, nullptr};
};

TEST_F(ControllerTest, RoutesOnlyTheTable) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* error_code;  // "" for success
  };
  // A wrong method on a known path gets the same 404 as an unknown path; there is no separate
  // answer for it. Blanks around the method and path and one trailing slash are forgiven, while
  // the case of the path is not.
  const Case cases[] = {
      {"GET", "/api/v1/health", 200, ""},
      {"GET", "/api/v1/health/", 200, ""},            // trailing slash
      {" get ", "  /api/v1/health ", 200, ""},         // method and path trimmed, method upper-cased
      {"GET", "/api/v1/Health", 404, "route_not_found"},  // paths are case-sensitive
      {"POST", "/api/v1/health", 404, "route_not_found"},  // wrong method
      {"GET", "/api/v1/gui/focus", 404, "route_not_found"},
      {"GET", "/api/v1/../v1/health", 404, "route_not_found"},  // no path normalisation
      {"GET", "", 404, "route_not_found"},
      {"GET", "/", 404, "route_not_found"},
      {"DELETE", "/api/v1/gui/stage-plan", 404, "route_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    LocalApiReply r = controller.handle_request(c.method, c.path, Value::make_map(), Value());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(code(r), c.error_code);
    if (c.status == 404) {
      EXPECT_EQ(message(r), "Route not found");
    }
  }
}

TEST_F(ControllerTest, EveryRouteOfTheTableIsServed) {
  for (const auto& route : local_open_api_routes()) {
    SCOPED_TRACE(route.method + " " + route.path);
    // Empty parameters make some routes answer with an error of their own, which is fine here: the
    // one failure looked for is a table entry that the dispatcher does not know.
    LocalApiReply r = controller.handle_request(route.method, route.path, Value::make_map(), Value::make_map());
    EXPECT_NE(code(r), "route_not_found");
  }
  // Pins the size of the table, so adding or dropping a route has to be matched here.
  EXPECT_EQ(local_open_api_routes().size(), 16u);
}

TEST_F(ControllerTest, ParameterErrorsNameTheField) {
  struct Case {
    const char* path;
    Value q;
    const char* message;
    const char* field;          // "" when the error names none
    const char* expected_type;
  };
  // The cases sit just outside the limits: 0 where the lowest value is 1, and -1 for offset, which
  // may be 0. column_filters can fail in two ways, as text that does not parse ("{bad") and as
  // valid JSON of the wrong kind ("[1]"). A bad boolean is reported by its value and names no
  // field.
  const Case cases[] = {
      {"/api/v1/inventory/search", query({{"box", "0"}}), "box must be >= 1", "box", "integer"},
      {"/api/v1/inventory/search", query({{"box", "one"}}), "box must be an integer", "box", "integer"},
      {"/api/v1/inventory/search", query({{"record_id", "1.5"}}), "record_id must be an integer", "record_id",
       "integer"},
      {"/api/v1/inventory/search", query({{"max_results", "0"}}), "max_results must be >= 1", "max_results",
       "integer"},
      {"/api/v1/inventory/search", query({{"case_sensitive", "perhaps"}}), "Invalid boolean value: perhaps", "",
       "boolean"},
      {"/api/v1/inventory/stats", query({{"summary_only", "maybe"}}), "Invalid boolean value: maybe", "", "boolean"},
      {"/api/v1/inventory/filter", query({{"offset", "-1"}}), "offset must be >= 0", "offset", "integer"},
      {"/api/v1/inventory/filter", query({{"column_filters", "{bad"}}), "column_filters must be valid JSON",
       "column_filters", "json-object"},
      {"/api/v1/inventory/filter", query({{"column_filters", "[1]"}}), "column_filters must be a JSON object",
       "column_filters", "json-object"},
      {"/api/v1/inventory/validate", query({{"mode", "Strict"}}), "Invalid validation mode: Strict", "mode",
       "string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LocalApiReply r = get(c.path, c.q);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.get("ok"), Value(false));
    EXPECT_EQ(code(r), "invalid_request");
    EXPECT_EQ(message(r), c.message);
    EXPECT_EQ(str_or_empty(r.body.get("field")), c.field);
    EXPECT_EQ(str_or_empty(r.body.get("expected_type")), c.expected_type);
  }
  // Some errors also tell the caller how to correct the request. A flag lists its accepted
  // spellings, and the validation mode adds an example request as well.
  LocalApiReply flag = get("/api/v1/inventory/stats", query({{"summary_only", "maybe"}}));
  EXPECT_EQ(flag.body.get("accepted_values"), vlist({"1", "0", "true", "false", "yes", "no", "on", "off"}));
  LocalApiReply mode = get("/api/v1/inventory/validate", query({{"mode", "Strict"}}));
  EXPECT_EQ(mode.body.get("accepted_values"), vlist({"auto", "current_inventory", "document", "meta_only"}));
  EXPECT_EQ(mode.body.get("example_request"), vmap({{"mode", "current_inventory"}, {"fail_on_warnings", false}}));
}

TEST_F(ControllerTest, ReadRoutesGiveTheToolResponse) {
  LocalApiReply found = get("/api/v1/inventory/search", query({{"query", "two"}}));
  ASSERT_EQ(found.status, 200);
  ASSERT_EQ(found.body.get("ok"), Value(true)) << found.body.debug_string();
  // at_path gives a pointer that is null when the path is absent, so it is tested before use. The
  // conditional yields a temporary, which the const reference keeps alive to the end of the test.
  const Value& records = found.body.at_path("result.records") ? *found.body.at_path("result.records") : Value();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at(0).get("id"), Value(2));
  EXPECT_FALSE(found.body.contains("effect"));  // the Tool API's record, not the envelope

  // Blanks around an integer are allowed; an empty value counts as absent.
  EXPECT_EQ(get("/api/v1/inventory/search", query({{"box", " 2 "}, {"max_results", ""}})).body.at_path("result.records")->size(),
            1u);
  // The box filter arrives as the string "1" and has to be converted before the tool sees it.
  LocalApiReply filtered = get("/api/v1/inventory/filter", query({{"box", "1"}}));
  EXPECT_EQ(filtered.body.get("ok"), Value(true)) << filtered.body.debug_string();

  // The mode is trimmed and its case ignored, so this passes as current_inventory. "Strict" in the
  // test above fails because it is none of the accepted modes, not because of its capital.
  LocalApiReply valid = get("/api/v1/inventory/validate", query({{"mode", " CURRENT_INVENTORY "}}));
  EXPECT_EQ(valid.status, 200);
  EXPECT_EQ(valid.body.get("ok"), Value(true)) << valid.body.debug_string();
}

TEST_F(ControllerTest, StatsSummaryKeepsOnlyTheCounts) {
  LocalApiReply whole = get("/api/v1/inventory/stats", query({{"summary_only", "yes"}}));
  ASSERT_EQ(whole.body.get("ok"), Value(true)) << whole.body.debug_string();
  std::vector<std::string> keys;
  for (const auto& e : whole.body.get("result").as_map()) keys.emplace_back(e.key());
  // Compared as a list, so the order of the keys is checked along with their names. A new key in
  // the summary breaks this test.
  EXPECT_EQ(keys, (std::vector<std::string>{"summary_only", "total_slots", "slots_per_box", "total_occupied",
                                            "total_empty", "total_capacity", "occupancy_rate", "record_count",
                                            "include_inactive", "box_count"}));
  // The document's three records fill three slots, while box_count is the number of boxes in the
  // layout and not of those in use.
  EXPECT_EQ(whole.body.at_path("result.total_occupied")->as_int(), 3);
  EXPECT_EQ(whole.body.at_path("result.box_count")->as_int(), 5);

  // Asking for one box changes the shape of the summary: box and box_occupied appear and box_count
  // goes. Records 1 and 2 are in box 1, hence 2.
  LocalApiReply box = get("/api/v1/inventory/stats", query({{"summary_only", "1"}, {"box", "1"}}));
  ASSERT_EQ(box.body.get("ok"), Value(true)) << box.body.debug_string();
  EXPECT_EQ(*box.body.at_path("result.box"), Value(1));
  EXPECT_EQ(*box.body.at_path("result.box_occupied"), Value(2));
  EXPECT_FALSE(box.body.get("result").contains("box_count"));

  // Without the flag the whole statistics come back.
  EXPECT_TRUE(get("/api/v1/inventory/stats").body.get("result").contains("stats"));
}

TEST_F(ControllerTest, WithoutAnOpenDatasetReadsFailAndHealthSaysSo) {
  // An empty path stands for no open dataset. Health and capabilities must still answer 200, since
  // a client may ask for them before anything is open; a search has nothing to read and gets 400.
  host.set_current("");
  LocalApiReply health = get("/api/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(*health.body.at_path("result.dataset_exists"), Value(false));
  EXPECT_EQ(*health.body.at_path("result.dataset_path"), Value(""));
  LocalApiReply search = get("/api/v1/inventory/search", query({{"query", "one"}}));
  EXPECT_EQ(search.status, 400);
  EXPECT_EQ(search.body.get("ok"), Value(false));
  // The schema of no document, not a failure.
  LocalApiReply caps = get("/api/v1/capabilities");
  EXPECT_EQ(caps.status, 200);
  EXPECT_TRUE(caps.body.at_path("result.dataset_schema")->is_null());

  // A path of the managed shape whose file is gone is the server's failure (500), not the caller's.
  host.set_current(dataset("gone"));
  // handle_request lets this exception out and builds no reply, so whoever calls the controller
  // has to catch it.
  EXPECT_THROW(get("/api/v1/inventory/search"), FileNotFoundError);
}

TEST_F(ControllerTest, CapabilitiesComeFromTheTableAndTheRegistry) {
  LocalApiReply caps = get("/api/v1/capabilities");
  ASSERT_EQ(caps.status, 200);
  const Value& result = caps.body.get("result");
  const Value& routes = result.get("routes");
  ASSERT_EQ(routes.size(), local_open_api_routes().size());
  // Neighbours are compared by method and then path. Because the comparison is strict, a pair
  // listed twice would fail as well as one out of order.
  for (std::size_t i = 1; i < routes.size(); ++i) {
    auto key = [&](std::size_t n) {
      return std::make_tuple(std::string(routes.at(n).get("method").as_string()),
                             std::string(routes.at(n).get("path").as_string()));
    };
    EXPECT_LT(key(i - 1), key(i));
  }
  // The same four actions that staging accepts; rollback is absent, and the refusal test below
  // shows it turned away.
  EXPECT_EQ(result.get("stage_allowed_actions"), vlist({"add", "edit", "move", "takeout"}));
  EXPECT_EQ(*result.at_path("boundary.inventory_write_enabled"), Value(false));
  EXPECT_FALSE(result.get("dataset_schema").is_null());
  // at_path gives a pointer, so this checks that the entry is present and not what it holds.
  EXPECT_TRUE(result.get("stage_plan_schema").at_path("actions.move.payload.to_box"));

  // The expected values are taken from the tool's own descriptor. If the tool gains a mode, the
  // route must show it without a second list to update.
  const Value* modes = get_tool_descriptor("search_records")->parameters.at_path("properties.mode.enum");
  ASSERT_TRUE(modes);
  for (const Value& route : routes.as_list()) {
    if (route.get("path").as_string() != "/api/v1/inventory/search") continue;
    // Position 1 is fixed, so putting a parameter before mode in this route breaks the check.
    EXPECT_EQ(route.get("params").at(1).get("name"), Value("mode"));
    EXPECT_EQ(route.get("params").at(1).get("accepted_values"), *modes);
  }
}

TEST_F(ControllerTest, StagingBackfillsAndForcesTheSource) {
  // The action is written with a capital, the source claims to be human, and the payload lacks the
  // record id and position. Each of these must be changed on the way to the plan.
  Value item = vmap({{"action", "Takeout"},
                     {"record_id", 1},
                     {"box", 1},
                     {"position", 1},
                     {"source", "human"},
                     {"payload", vmap({{"date_str", "2025-03-14"}})}});
  LocalApiReply r = post("/api/v1/gui/stage-plan", vmap({{"items", vlist({item})}}));
  ASSERT_EQ(r.status, 200) << r.body.debug_string();
  EXPECT_EQ(*r.body.at_path("result.staged_count"), Value(1));
  // Staging changes the plan and never the dataset, and the reply states both facts separately.
  EXPECT_EQ(r.body.get("staged"), Value(true));
  EXPECT_EQ(r.body.get("inventory_written"), Value(false));
  Value items = plan.list_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.at(0).get("action"), Value("takeout"));
  // The caller's "human" is overwritten, so a client of the API cannot pass its items off as
  // staged by a person.
  EXPECT_EQ(items.at(0).get("source"), Value("api"));
  // Copied from the item's top level into the payload, where the request had just the date.
  EXPECT_EQ(*items.at(0).at_path("payload.record_id"), Value(1));
  EXPECT_EQ(*items.at(0).at_path("payload.position"), Value(1));
  EXPECT_EQ(host.focus_count.load(), 1);  // focus defaults to on
}

TEST_F(ControllerTest, EditItemsGetThePlaceholderSlot) {
  // Gives neither box nor position, which an edit does not need because record_id names its
  // target.
  Value item = vmap({{"action", "edit"}, {"record_id", 2}, {"payload", vmap({{"fields", vmap({{"note", "x"}})}})}});
  LocalApiReply r = post("/api/v1/gui/stage-plan", vmap({{"items", vlist({item})}, {"focus", false}}));
  ASSERT_EQ(r.status, 200) << r.body.debug_string();
  Value staged = plan.list_items().at(0);
  // Box 0, position 1 is a filler and not where the record is: record 2 sits in box 1, position 2.
  EXPECT_EQ(staged.get("box"), Value(0));
  EXPECT_EQ(staged.get("position"), Value(1));
  EXPECT_EQ(*staged.at_path("payload.record_id"), Value(2));
  EXPECT_EQ(host.focus_count.load(), 0);
}

TEST_F(ControllerTest, MergeDeduplicatesAndReplaceStartsOver) {
  // No mode is given, so this also shows that merge is the default.
  const Value body = vmap({{"items", vlist({takeout_item(1, 1, 1)})}, {"focus", false}});
  ASSERT_EQ(post("/api/v1/gui/stage-plan", body).status, 200);
  LocalApiReply again = post("/api/v1/gui/stage-plan", body);
  ASSERT_EQ(again.status, 200) << again.body.debug_string();
  // A repeated item is a success with nothing new: 0 staged, 1 already there, and the plan still
  // holds one.
  EXPECT_EQ(*again.body.at_path("result.staged_count"), Value(0));
  EXPECT_EQ(*again.body.at_path("result.already_staged_count"), Value(1));
  EXPECT_EQ(plan.count(), 1u);

  // The mode is trimmed and its case ignored. Replace drops the takeout of record 1, so the plan
  // ends with record 3 alone and a total of 1.
  LocalApiReply replaced = post("/api/v1/gui/stage-plan", vmap({{"items", vlist({takeout_item(3, 2, 5)})},
                                                                 {"mode", " Replace "},
                                                                 {"focus", false}}));
  ASSERT_EQ(replaced.status, 200) << replaced.body.debug_string();
  EXPECT_EQ(replaced.body.get("gui_changed"), Value(true));
  Value items = plan.list_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.at(0).get("record_id"), Value(3));
  EXPECT_EQ(*replaced.body.at_path("result.total_count"), Value(1));
}

TEST_F(ControllerTest, RefusedStagingChangesNothing) {
  // One item the window staged before.
  Value staged = takeout_item(2, 1, 2);
  staged.set("source", "human");
  Value payload = staged.get("payload");
  payload.set("record_id", 2);
  payload.set("position", 2);
  staged.set("payload", payload);
  // Added straight to the store, past the controller, so that its source stays "human" and the
  // refusals below have an earlier item to preserve.
  plan.add(vlist({staged}));
  const Value before = plan.list_items();
  struct Case {
    const char* name;
    Value body;
    int status;
    const char* error_code;
    const char* message;
  };
  Value rollback = vmap({{"action", "rollback"}, {"payload", vmap({{"backup_path", "/tmp/x.bak"}})}});
  Value wrong_slot = takeout_item(1, 1, 9);  // record 1 is at position 1
  // A malformed request gets 400; a well-formed one whose content is refused gets 409. Where a
  // good item stands before a bad one, the good one must not be staged either: a batch goes in
  // whole or not at all. The blocked replace shows that the old plan is not dropped before the new
  // items have passed.
  const Case cases[] = {
      {"rollback among valid items", vmap({{"items", vlist({takeout_item(1, 1, 1), rollback})}}), 409,
       "plan_action_not_allowed", "Action is not allowed for local API staging: rollback"},
      {"unknown action", vmap({{"items", vlist({vmap({{"action", " Delete "}})})}}), 409, "plan_action_not_allowed",
       "Action is not allowed for local API staging: delete"},
      {"no items", vmap({{"mode", "merge"}}), 400, "invalid_request", "items must be a non-empty list."},
      {"empty items", vmap({{"items", Value::make_list()}}), 400, "invalid_request",
       "items must be a non-empty list."},
      {"items not a list", vmap({{"items", "takeout"}}), 400, "invalid_request", "items must be a non-empty list."},
      {"item not an object", vmap({{"items", vlist({takeout_item(1, 1, 1), 7})}}), 400, "invalid_request",
       "items[1] must be an object."},
      {"bad mode", vmap({{"items", vlist({takeout_item(1, 1, 1)})}, {"mode", "append"}}), 400, "invalid_request",
       "mode must be 'merge' or 'replace'."},
      {"gate blocks the whole batch", vmap({{"items", vlist({takeout_item(1, 1, 1), wrong_slot})}}), 409,
       "plan_stage_blocked", "Plan items failed validation."},
      {"replace blocked", vmap({{"items", vlist({wrong_slot})}, {"mode", "replace"}}), 409, "plan_stage_blocked",
       "Plan items failed validation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalApiReply r = post("/api/v1/gui/stage-plan", c.body);
    EXPECT_EQ(r.status, c.status) << r.body.debug_string();
    EXPECT_EQ(code(r), c.error_code);
    EXPECT_EQ(message(r), c.message);
    // The whole plan is compared, not just its count, so a changed or swapped item would show too.
    EXPECT_EQ(plan.list_items(), before);
  }
  LocalApiReply blocked = post("/api/v1/gui/stage-plan", vmap({{"items", vlist({rollback})}}));
  // The field carries the index of the offending item, here 0 because the rollback stands alone in
  // the batch.
  EXPECT_EQ(blocked.body.get("field"), Value("items[0].action"));
  EXPECT_EQ(blocked.body.get("blocked_items").at(0).get("error_code"), Value("plan_action_not_allowed"));
  // A refusal by the gate lists the blocked items and also carries the statistics of the check.
  LocalApiReply gate = post("/api/v1/gui/stage-plan", vmap({{"items", vlist({wrong_slot})}}));
  EXPECT_GT(gate.body.get("blocked_items").size(), 0u);
  EXPECT_TRUE(gate.body.at_path("result.stats"));

  guard.set_locked(true);  // migration mode
  // The item is valid by itself, so the lock is the one thing that can refuse it.
  LocalApiReply locked = post("/api/v1/gui/stage-plan", vmap({{"items", vlist({takeout_item(1, 1, 1)})}}));
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(code(locked), "migration_mode_active");
  EXPECT_EQ(plan.list_items(), before);
  // The requests above leave focus at its default of on, so this shows that a refused staging does
  // not raise the window.
  EXPECT_EQ(host.focus_count.load(), 0);
}

TEST_F(ControllerTest, ConcurrentStagingCannotBothPassAgainstTheSamePlan) {
  // Each passes alone; together they put two tubes into box 1, position 9.
  const Value move = vmap({{"action", "move"},
                           {"record_id", 1},
                           {"box", 1},
                           {"position", 1},
                           {"to_position", 9},
                           {"payload", vmap({{"date_str", "2025-03-14"}})}});
  const Value add = add_item(1, 9);
  // The plan is emptied before each item, so both must get 200. This rules out that a 409 in the
  // rounds below comes from an item that is bad by itself. The plan left after the loop holds the
  // add.
  for (const Value& first : {move, add}) {
    plan.clear();
    ASSERT_EQ(post("/api/v1/gui/stage-plan", vmap({{"items", vlist({first})}, {"focus", false}})).status, 200);
  }
  ASSERT_EQ(plan.count(), 1u);  // the second of the two was refused
  // A single round may happen to run the two requests one after the other, so several rounds give
  // an overlap more chances to occur.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    plan.clear();
    auto stage = [&](const Value& item) {
      // launch::async makes each request run on its own thread; a deferred task would wait for
      // get() and the two would never overlap. The item is captured by copy, so each task has its
      // own.
      return std::async(std::launch::async, [&, item] {
        return post("/api/v1/gui/stage-plan", vmap({{"items", vlist({item})}, {"focus", false}})).status;
      });
    };
    auto a = stage(move);
    auto b = stage(add);
    std::vector<int> statuses = {a.get(), b.get()};
    // Either request may win, so the statuses are sorted before comparing. Two times 200 would
    // mean that both were checked against the empty plan, which checking and adding as one step
    // prevents.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
    EXPECT_EQ(plan.count(), 1u);
  }
}

TEST_F(ControllerTest, ReadAndClearTheStagedPlan) {
  // Box 3, position 4 is empty in the document, so both items pass the gate and the plan holds
  // two.
  ASSERT_EQ(post("/api/v1/gui/stage-plan", vmap({{"items", vlist({takeout_item(1, 1, 1), add_item(3, 4)})}})).status,
            200);
  LocalApiReply read = get("/api/v1/gui/stage-plan");
  EXPECT_EQ(*read.body.at_path("result.count"), Value(2));
  EXPECT_EQ(read.body.get("gui_changed"), Value(false));
  // Reading returns the items as the store holds them, and the reply says that nothing in the
  // window changed.
  EXPECT_EQ(*read.body.at_path("result.items"), plan.list_items());

  LocalApiReply cleared = post("/api/v1/gui/stage-plan/clear");
  EXPECT_EQ(*cleared.body.at_path("result.cleared_count"), Value(2));
  EXPECT_EQ(cleared.body.get("gui_changed"), Value(true));
  EXPECT_EQ(plan.count(), 0u);
  // Clearing an empty plan succeeds too, but reports no change.
  EXPECT_EQ(post("/api/v1/gui/stage-plan/clear").body.get("gui_changed"), Value(false));

  // A controller built without a plan store still routes these requests, but answers 500 for
  // reading and clearing alike and does not touch the null pointer.
  LocalOpenApiController storeless{bridge, nullptr, &host, nullptr};
  for (const char* method : {"GET", "POST"}) {
    LocalApiReply r = storeless.handle_request(method, method == std::string("GET") ? "/api/v1/gui/stage-plan"
                                                                                     : "/api/v1/gui/stage-plan/clear",
                                               Value::make_map(), Value());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(code(r), "plan_store_unavailable");
  }
}

TEST_F(ControllerTest, SwitchesOnlyToAManagedDatasetByItsExactName) {
  struct Case {
    Value body;
    int status;
    const char* error_code;
    const char* message;
  };
  // Names are matched exactly, so "Other" does not find "other". A path is refused with its own
  // message even though it points to an existing managed dataset, because a name is the one way to
  // choose.
  const Case refused[] = {
      {vmap({{"dataset_name", "Other"}}), 404, "dataset_not_found", "Managed dataset not found: Other"},
      {vmap({{"dataset_name", "  "}}), 400, "invalid_request", "dataset_name is required."},
      {Value::make_map(), 400, "invalid_request", "dataset_name is required."},
      {vmap({{"yaml_path", dataset("other").string()}}), 400, "invalid_request",
       "yaml_path is not supported; use dataset_name."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.message);
    LocalApiReply r = post("/api/v1/session/switch-dataset", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(code(r), c.error_code);
    EXPECT_EQ(message(r), c.message);
  }
  // None of the refused requests reached the window.
  EXPECT_TRUE(host.switches.empty());

  LocalApiReply r = post("/api/v1/session/switch-dataset", vmap({{"dataset_name", "other"}}));
  ASSERT_EQ(r.status, 200) << r.body.debug_string();
  ASSERT_EQ(host.switches.size(), 1u);
  // The host notes the path and the reason together. The client sent a name, and the controller
  // turned it into the dataset's path.
  EXPECT_EQ(host.switches[0], dataset("other").string() + "|api_switch");
  EXPECT_EQ(*r.body.at_path("result.dataset_name"), Value("other"));
  // The previous name must be taken before the switch, because the host's current path changes
  // during it.
  EXPECT_EQ(*r.body.at_path("result.previous_dataset_name"), Value("cells"));
  EXPECT_EQ(r.body.get("gui_changed"), Value(true));
  EXPECT_EQ(*r.body.at_path("result.focused"), Value(false));  // focus defaults to off here

  host.missing.insert(LocalApiHandoff::switch_dataset);
  // cells is a valid target, so the refusal can come just from the missing hand-off.
  LocalApiReply unavailable = post("/api/v1/session/switch-dataset", vmap({{"dataset_name", "cells"}}));
  EXPECT_EQ(unavailable.status, 500);
  EXPECT_EQ(code(unavailable), "dataset_switch_unavailable");
}

TEST_F(ControllerTest, ListsTheManagedDatasets) {
  LocalApiReply r = get("/api/v1/datasets");
  ASSERT_EQ(*r.body.at_path("result.count"), Value(2));
  // Counts the entries marked as current. Exactly one must be marked, and it must be the dataset
  // the host reports as open.
  int current = 0;
  for (const Value& d : r.body.at_path("result.datasets")->as_list())
    if (truthy(d.get("is_current"))) {
      ++current;
      EXPECT_EQ(d.get("dataset_name"), Value("cells"));
    }
  EXPECT_EQ(current, 1);
  LocalApiReply s = get("/api/v1/session");
  EXPECT_EQ(*s.body.at_path("result.dataset_name"), Value("cells"));
  EXPECT_EQ(*s.body.at_path("result.dataset_exists"), Value(true));
}

TEST_F(ControllerTest, PrefillsReachTheWindow) {
  LocalApiReply takeout = post("/api/v1/gui/prefill-takeout", vmap({{"box", 1}, {"position", "2"}, {"focus", false}}));
  ASSERT_EQ(takeout.status, 200) << takeout.body.debug_string();
  ASSERT_EQ(host.takeout_prefills.size(), 1u);
  // The position "2" arrives as the integer 2, and focus is left out because it steers the request
  // and is not part of the prefill.
  EXPECT_EQ(host.takeout_prefills[0], vmap({{"box", 1}, {"position", 2}}));
  EXPECT_EQ(host.focus_count.load(), 0);

  LocalApiReply add = post("/api/v1/gui/prefill-add", vmap({{"box", "2"}, {"positions", vlist({7, "8"})}}));
  ASSERT_EQ(add.status, 200) << add.body.debug_string();
  // With several positions the first is also given as position: [7, "8"] becomes position 7 and
  // positions [7, 8].
  EXPECT_EQ(host.add_prefills.at(0), vmap({{"box", 2}, {"position", 7}, {"positions", vlist({7, 8})}}));
  // The takeout switched focus off and this request left it out, so the count goes from 0 to 1.
  EXPECT_EQ(host.focus_count.load(), 1);

  LocalApiReply prompt = post("/api/v1/gui/prefill-ai-prompt", vmap({{"prompt", "  查一下 K562  "}}));
  ASSERT_EQ(prompt.status, 200) << prompt.body.debug_string();
  EXPECT_EQ(host.prompts.at(0), "查一下 K562|focus");
  // After trimming there are three Chinese characters, a blank and "K562", 3 + 1 + 4 = 8. In UTF-8
  // the same text takes 9 + 1 + 4 = 14 bytes.
  EXPECT_EQ(*prompt.body.at_path("result.prompt_length"), Value(8));  // characters, not bytes

  struct Case {
    const char* path;
    Value body;
    const char* message;
    const char* field;
  };
  // Where either of two parameters would do, the error names one of them: record_id for a takeout,
  // position for an add. A bad element of a list is named by its index, so "zz" in second place is
  // positions[1].
  const Case refused[] = {
      {"/api/v1/gui/prefill-takeout", vmap({{"box", 1}}), "Provide record_id or both box and position.", "record_id"},
      {"/api/v1/gui/prefill-takeout", vmap({{"record_id", 0}}), "record_id must be >= 1", "record_id"},
      {"/api/v1/gui/prefill-add", vmap({{"position", 3}}), "box is required.", "box"},
      {"/api/v1/gui/prefill-add", vmap({{"box", 1}}), "Provide position or positions.", "position"},
      {"/api/v1/gui/prefill-add", vmap({{"box", 1}, {"positions", vlist({1, "zz"})}}),
       "positions[1] is invalid: zz", "positions[1]"},
      {"/api/v1/gui/prefill-ai-prompt", vmap({{"prompt", "   "}}), "prompt is required.", "prompt"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.message);
    LocalApiReply r = post(c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(message(r), c.message);
    EXPECT_EQ(str_or_empty(r.body.get("field")), c.field);
  }
  // Still one of each from the accepted requests above, so no refused prefill reached the window.
  EXPECT_EQ(host.takeout_prefills.size(), 1u);
  EXPECT_EQ(host.add_prefills.size(), 1u);
  EXPECT_EQ(host.prompts.size(), 1u);
}

TEST_F(ControllerTest, MissingHandoffsAnswerUnavailable) {
  host.missing = {LocalApiHandoff::prefill_ai_prompt, LocalApiHandoff::prefill_takeout, LocalApiHandoff::prefill_add,
                  LocalApiHandoff::focus};
  struct Case {
    const char* path;
    Value body;
    const char* error_code;
    const char* message;
  };
  // The bodies are valid, so the missing hand-off is the sole reason to fail. The focus route
  // differs from the prefills: it answers with internal_error, not gui_handoff_unavailable.
  const Case cases[] = {
      {"/api/v1/gui/prefill-ai-prompt", vmap({{"prompt", "hi"}}), "gui_handoff_unavailable",
       "AI prompt prefill handler is unavailable."},
      {"/api/v1/gui/prefill-takeout", vmap({{"record_id", 1}}), "gui_handoff_unavailable",
       "Takeout prefill handler is unavailable."},
      {"/api/v1/gui/prefill-add", vmap({{"box", 1}, {"position", 1}}), "gui_handoff_unavailable",
       "Add prefill handler is unavailable."},
      {"/api/v1/gui/focus", Value(), "internal_error", "Focus handler is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LocalApiReply r = post(c.path, c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(code(r), c.error_code);
    EXPECT_EQ(message(r), c.message);
  }
  // The host would have noted any call, so empty records show that the controller asks whether a
  // hand-off is offered before it uses it.
  EXPECT_TRUE(host.prompts.empty());
  EXPECT_TRUE(host.takeout_prefills.empty());
}

}  // namespace
}  // namespace tundrel
