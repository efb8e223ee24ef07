/*
 * Follows a box layout change from a loose request, through preparation, preflight and execute, to
 * the tool call on the bridge. The fixture's bridge notes each call in a shared list before it
 * runs the real tool, so a test can tell a refusal by the use case from one returned by a tool.
 * The confirmation, notice and cancellation values built around those results are checked as well.
 */
#include "app_gui/application/box_layout_mutation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/store/file_store.h"
#include "lib/store/file_store_fixture.h"
#include "lib/tools/box_tools.h"

namespace tundrel {
namespace {

using test::document;
using test::FileStoreTest;
using test::layout;
using test::read_file;
using test::record;

// A bridge that runs the real tools, as the GUI bridge does, and notes each call.
class BoxLayoutMutationTest : public FileStoreTest {
 protected:
  BoxLayoutMutationTest() {
    put(dataset(), document(vlist({record(1, 5, 1)}), layout(9, 9, vlist({1, 2, 5}))));
    // Wraps a tool in a callback of the bridge's signature. The call is noted before the tool
    // runs, so calls that the tool refuses are counted too.
    auto run = [this](auto tool) {
      return [this, tool](const fs::path& p, const Value& params, bool dry_run, const std::string& mode) {
        calls.push_back(vmap({{"params", params}, {"dry_run", dry_run}, {"mode", mode}}));
        // The dry-run flag and mode come from the use case, so the tool acts in exactly the way
        // the use case asked for.
        ToolCallContext ctx = context();
        ctx.dry_run = dry_run;
        ctx.execution_mode = mode;
        return tool(p, params, ctx);
      };
    };
    bridge.manage_boxes = run([](const fs::path& p, const Value& r, const ToolCallContext& c) {
      return tool_manage_boxes(p, r, c);
    });
    bridge.set_box_tag = run([](const fs::path& p, const Value& r, const ToolCallContext& c) {
      return tool_set_box_tag(p, r, c);
    });
    bridge.set_box_layout_indexing = run([](const fs::path& p, const Value& r, const ToolCallContext& c) {
      return tool_set_box_layout_indexing(p, r, c);
    });
  }
  BoxLayoutBridge bridge;
  std::vector<Value> calls;
  // The use case is built before the constructor body fills in the bridge's callbacks. That works
  // because it is given the bridge's address and no call is made until a test runs.
  BoxLayoutMutationUseCase use_case{store, &bridge, [this] { return dataset(); }};
};

TEST_F(BoxLayoutMutationTest, PreparingRequests) {
  // Each request is paired with its normalised form. For example, " Delete " under "action"
  // becomes "remove", an empty renumber_mode is left out of the payload, and a null tag becomes
  // empty text. A mode such as "compact" is passed on as written, and a request that is not a map
  // is refused.
  struct Case {
    Value request;
    std::string op;  // empty: refused with code
    Value payload;
    std::string code;
  } cases[] = {
      {vmap({{"operation", "increase"}, {"count", 2}}), "add", vmap({{"operation", "add"}, {"count", 2}}), ""},
      {vmap({{"action", " Delete "}, {"box", 2}, {"renumber_mode", ""}}), "remove",
       vmap({{"operation", "remove"}, {"box", 2}}), ""},
      {vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "compact"}}), "remove",
       vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "compact"}}), ""},
      {vmap({{"operation", "SET_TAG"}, {"box", 1}, {"tag", Value()}}), "set_tag",
       vmap({{"operation", "set_tag"}, {"box", 1}, {"tag", ""}}), ""},
      {vmap({{"operation", "set_indexing"}, {"indexing", "alphanumeric"}}), "set_indexing",
       vmap({{"operation", "set_indexing"}, {"indexing", "alphanumeric"}}), ""},
      {vmap({{"operation", "paint"}}), "", Value(), "invalid_operation"},
      {Value("add"), "", Value(), "invalid_tool_input"},
  };
  for (const auto& c : cases) {
    Value prepared = use_case.prepare_request(c.request);
    if (c.op.empty()) {
      EXPECT_EQ(prepared.get("error_code"), Value(c.code)) << c.request.debug_string();
      continue;
    }
    ASSERT_TRUE(prepared.get("ok").as_bool()) << prepared.debug_string();
    EXPECT_EQ(prepared.get("op"), Value(c.op));
    EXPECT_EQ(prepared.get("payload"), c.payload) << c.request.debug_string();
    EXPECT_EQ(prepared.get("yaml_path"), Value(dataset().string()));
  }
  // A path given as the second argument is used in place of the dataset supplier's, and a file
  // that does not exist already fails at preparation.
  EXPECT_EQ(use_case.prepare_request(vmap({{"operation", "add"}}), root.path() / "none.yaml").get("error_code"),
            Value("load_failed"));
}

TEST_F(BoxLayoutMutationTest, PreflightDryRunsAndExecuteWrites) {
  const std::string before = read_file(dataset());
  Value prepared = use_case.prepare_request(vmap({{"operation", "remove"}, {"box", 2}}));
  Value first = use_case.preflight(prepared);
  // Box 2 lies below box 5, so removing it without a mode leaves open whether the later box keeps
  // its number. The single noted dry-run call shows that the question was raised by the tool and
  // not by the use case.
  EXPECT_EQ(first.get("error_code"), Value("renumber_mode_required"));
  EXPECT_EQ(read_file(dataset()), before);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].get("dry_run"), Value(true));

  Value numbers = use_case.load_box_numbers_for_presentation(dataset());
  EXPECT_EQ(numbers.get("box_numbers"), vlist({1, 2, 5}));
  // No value means the user has to be asked. Removing the highest box, 5, shifts nothing, so
  // keep_gaps is chosen without a question.
  EXPECT_EQ(remove_mode_without_asking({1, 2, 5}, 2), std::nullopt);
  EXPECT_EQ(remove_mode_without_asking({1, 2, 5}, 5), std::optional<std::string>("keep_gaps"));

  prepared = use_case.prepare_request(vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "renumber"}}));
  Value second = use_case.preflight(prepared);
  ASSERT_TRUE(second.get("ok").as_bool()) << second.debug_string();
  EXPECT_EQ(box_change_confirmation(prepared, second),
            vmap({{"key", "main.boxConfirmRemove"}, {"params", vmap({{"box", 2}, {"mode", "main.boxDeleteRenumber"}})}}));
  EXPECT_EQ(read_file(dataset()), before);

  // The same prepared request serves both preflight and execute. The execute call is the latest
  // one noted, hence the look at the back of the list.
  Value done = use_case.execute(prepared);
  EXPECT_EQ(calls.back().get("mode"), Value("execute"));
  // Execute mode from the GUI needs the request backup its bridge takes; without one it is refused.
  EXPECT_EQ(done.get("error_code"), Value("missing_backup_path"));
  // A failed result still yields a notice: the level becomes "error", the error code is carried in
  // the data, and from_ai sets the source.
  Value notice = build_box_layout_notice("remove", done, /*from_ai=*/true);
  EXPECT_EQ(notice.get("code"), Value("box.layout.adjusted"));
  EXPECT_EQ(notice.get("level"), Value("error"));
  EXPECT_EQ(notice.get("source"), Value("ai"));
  EXPECT_EQ(notice.get("timeout_ms"), Value(3000));
  EXPECT_EQ(notice.get("data").get("error_code"), Value("missing_backup_path"));

  Value add = use_case.prepare_request(vmap({{"operation", "add"}, {"count", 2}}));
  EXPECT_EQ(box_change_confirmation(add, use_case.preflight(add)).get("params"), vmap({{"count", 2}}));
  // Setting a tag needs no confirmation, so the answer is null and the preflight result can be
  // left out.
  EXPECT_TRUE(box_change_confirmation(use_case.prepare_request(vmap({{"operation", "set_tag"}, {"box", 1}})), Value())
                  .is_null());
}

TEST_F(BoxLayoutMutationTest, NoBridgeNoPreflight) {
  BoxLayoutMutationUseCase bare(store, nullptr, [this] { return dataset(); });
  // Preparation needs no bridge. Had it failed, preflight would have returned that failure instead
  // of bridge_unavailable.
  Value r = bare.preflight(bare.prepare_request(vmap({{"operation", "add"}})));
  EXPECT_EQ(r.get("error_code"), Value("bridge_unavailable"));
  EXPECT_EQ(r.get("message"), Value("GUI bridge is unavailable"));
  EXPECT_EQ(box_change_cancelled().get("error_code"), Value("user_cancelled"));
}

}  // namespace
}  // namespace tundrel

namespace tundrel {
namespace {

// A caller that skips the check of a failed preparation gets that failure
// back, never a crash and never a call.
TEST_F(BoxLayoutMutationTest, AFailedPreparationIsItsOwnAnswer) {
  Value failed = use_case.prepare_request(vmap({{"operation", "explode"}}));
  ASSERT_FALSE(failed.get("ok").as_bool());
  // Three unusable inputs: a refused preparation, a value that is not a map, and a map that claims
  // success but lacks the operation, payload and path.
  for (const Value& prepared : {failed, Value("not a request"), vmap({{"ok", true}})}) {
    Value pre = use_case.preflight(prepared);
    Value done = use_case.execute(prepared);
    EXPECT_FALSE(pre.get("ok").as_bool()) << pre.debug_string();
    EXPECT_FALSE(done.get("ok").as_bool()) << done.debug_string();
  }
  EXPECT_EQ(use_case.preflight(failed), failed);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace tundrel
