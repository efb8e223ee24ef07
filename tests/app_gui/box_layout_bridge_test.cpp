/*
 * Drives box layout changes through the GUI bridge and checks what reaches the dataset on disk. A
 * request is prepared by the use case, then tried by preflight or carried out by execute, both of
 * which go through the bridge built from the GUI tool bridge. The tests judge the result by the
 * returned value and by reading the file again.
 */
#include "app_gui/application/box_layout_bridge.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/store/file_store_fixture.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/io/yaml_io.h"

namespace tundrel {
namespace {

using test::document;
using test::FileStoreTest;
using test::layout;
using test::read_file;
using test::record;

class BoxLayoutBridgeTest : public FileStoreTest {
 protected:
  BoxLayoutBridgeTest() {
    // The record sits in box 5, so box 2 is empty and can be removed. The numbers skip 3 and 4, so
    // adding and renumbering have a gap to deal with.
    put(dataset(), document(vlist({record(1, 5, 1)}), layout(9, 9, vlist({1, 2, 5}))));
  }
  Value disk_layout() const { return parse_yaml(read_file(dataset())).get("meta").get("box_layout"); }
  std::size_t staged = 0;
  GuiToolBridge gui{store};
  // Members are initialised in declaration order: the bridge needs gui, and the use case takes the
  // bridge's address.
  BoxLayoutBridge bridge = box_layout_bridge_for(gui);
  BoxLayoutMutationUseCase use_case{store, &bridge, [this] { return dataset(); }};
};

TEST_F(BoxLayoutBridgeTest, PreviewChangesNothingAndExecuteWritesThroughTheGuiChannel) {
  const std::string before = read_file(dataset());
  Value prepared = use_case.prepare_request(vmap({{"operation", "add"}, {"count", 2}}));
  ASSERT_TRUE(prepared.get("ok").as_bool()) << prepared.debug_string();

  Value preview = use_case.preflight(prepared);
  ASSERT_TRUE(preview.get("ok").as_bool()) << preview.debug_string();
  EXPECT_TRUE(preview.get("dry_run").as_bool());
  EXPECT_EQ(read_file(dataset()), before);

  Value done = use_case.execute(prepared);
  ASSERT_TRUE(done.get("ok").as_bool()) << done.debug_string();
  // Numbering goes on from the highest box, 5, so two new boxes become 6 and 7 and the gap at 3
  // and 4 stays.
  EXPECT_EQ(disk_layout().get("box_numbers"), vlist({1, 2, 5, 6, 7}));
  // A GUI write in execute mode takes its request backup first and reports it.
  EXPECT_TRUE(done.get("backup_path").is_string());
  const std::string log = read_file(dataset_dir() / "audit" / "events.jsonl");
  EXPECT_NE(log.find("\"source\": \"app_gui\""), std::string::npos);
}

TEST_F(BoxLayoutBridgeTest, RenumberingIsRefusedWhileThePlanHoldsItems) {
  // The probe reports two staged items for any path. Preparing still succeeds; the refusal comes
  // from preflight.
  gui.set_staged_plan_items_probe([](const fs::path&) { return std::size_t{2}; });
  const std::string before = read_file(dataset());
  Value prepared =
      use_case.prepare_request(vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "renumber_contiguous"}}));
  ASSERT_TRUE(prepared.get("ok").as_bool()) << prepared.debug_string();
  Value r = use_case.preflight(prepared);
  EXPECT_FALSE(r.get("ok").as_bool());
  EXPECT_EQ(r.get("error_code"), Value("plan_items_staged"));
  EXPECT_EQ(read_file(dataset()), before);
}

TEST_F(BoxLayoutBridgeTest, TagAndIndexingGoThroughTheBridge) {
  Value tag = use_case.prepare_request(vmap({{"operation", "set_tag"}, {"box", 2}, {"tag", "shelf A"}}));
  ASSERT_TRUE(use_case.execute(tag).get("ok").as_bool());
  // Tags are keyed by the box number as text, although the request gave an integer.
  EXPECT_EQ(disk_layout().get("box_tags").get("2"), Value("shelf A"));
  Value ix = use_case.prepare_request(vmap({{"operation", "set_indexing"}, {"indexing", "alphanumeric"}}));
  ASSERT_TRUE(use_case.execute(ix).get("ok").as_bool());
  EXPECT_EQ(disk_layout().get("indexing"), Value("alphanumeric"));
}

}  // namespace
}  // namespace tundrel
