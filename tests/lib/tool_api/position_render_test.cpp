#include "lib/tool_api/position_render.h"

#include <gtest/gtest.h>

#include "lib/store/file_store.h"
#include "lib/store/file_store_fixture.h"

namespace tundrel {
namespace {

using test::document;
using test::FileStoreTest;
using test::layout;
using test::record;

Value alpha_layout() {
  Value l = layout(9, 9);
  l.set("indexing", "alphanumeric");
  return l;
}

// A response that holds positions in every place rendering looks.
Value sample_payload() {
  return vmap({{"ok", true},
               {"preview", vmap({{"to_position", 10},
                                 {"position", Value()},
                                 {"old_position", "abc"},
                                 {"new_position", true},
                                 {"from_position", 2.0},
                                 {"count", 10},
                                 {"positions", vlist({1, 10, "C3", Value()})}})},
               {"result", vmap({{"records", vlist({vmap({{"id", 10}, {"box", 10}, {"position", 81}})})},
                                {"empty_positions", vlist({10})},
                                {"occupancy", vmap({{"1", vlist({10, 11})}, {"2", Value::make_list()}})},
                                {"positions", vmap({{"position", 10}})}})}});
}

TEST(PositionRender, BothIndexingModesAndEveryKeyKind) {
  struct Case {
    const char* name;
    Value layout;
    Value to_position, positions, record_position, empty_positions, occupancy, nested;
  } cases[] = {
      {"alphanumeric", alpha_layout(), "B1", vlist({"A1", "B1", "C3", Value()}), "I9", vlist({"B1"}),
       vmap({{"1", vlist({"B1", "B2"})}, {"2", Value::make_list()}}), "B1"},
      {"numeric", layout(), "10", vlist({"1", "10", "C3", Value()}), "81", vlist({"10"}),
       vmap({{"1", vlist({"10", "11"})}, {"2", Value::make_list()}}), "10"},
      {"empty layout", Value(), "10", vlist({"1", "10", "C3", Value()}), "81", vlist({"10"}),
       vmap({{"1", vlist({"10", "11"})}, {"2", Value::make_list()}}), "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value r = format_positions_in_payload(sample_payload(), c.layout);
    const Value& preview = r["preview"];
    EXPECT_EQ(preview["to_position"], c.to_position);
    EXPECT_TRUE(preview["position"].is_null()) << "null stays null";
    EXPECT_EQ(preview["old_position"], Value("abc")) << "a text stays as it is";
    EXPECT_EQ(preview["new_position"], Value(true)) << "true is not a position";
    EXPECT_EQ(preview["from_position"], Value(2.0)) << "only integers are rendered";
    EXPECT_EQ(preview["count"], Value(10)) << "other keys keep their numbers";
    EXPECT_EQ(preview["positions"], c.positions);
    const Value& rec = r["result"]["records"].at(0);
    EXPECT_EQ(rec["position"], c.record_position) << "records nested in lists are walked";
    EXPECT_EQ(rec["id"], Value(10));
    EXPECT_EQ(rec["box"], Value(10));
    EXPECT_EQ(r["result"]["empty_positions"], c.empty_positions);
    EXPECT_EQ(r["result"]["occupancy"], c.occupancy);
    EXPECT_EQ(r["result"]["positions"]["position"], c.nested) << "a mapping under a list key is walked";
  }
}

TEST(PositionRender, EveryScalarKeyIsRendered) {
  for (std::string_view key : POSITION_SCALAR_KEYS) {
    SCOPED_TRACE(std::string(key));
    Value r = format_positions_in_payload(vmap({{key, 10}}), alpha_layout());
    EXPECT_EQ(r[key], Value("B1"));
  }
  EXPECT_EQ(format_positions_in_payload(vmap({{"swap_position", 10}}), alpha_layout())["swap_position"], Value(10));
}

TEST(PositionRender, TheInputIsNeverChanged) {
  const Value payload = sample_payload();
  const Value copy = payload;
  Value rendered = format_positions_in_payload(payload, alpha_layout());
  EXPECT_TRUE(payload.identical(copy));
  EXPECT_FALSE(rendered.identical(copy));
}

class PositionRenderStoreTest : public FileStoreTest {};

TEST_F(PositionRenderStoreTest, ACachedDocumentKeepsItsIntegerPositions) {
  put(dataset(), document(vlist({record(1, 1, 10), record(2, 1, 11)}), alpha_layout()));
  ValuePtr shared = store.load_yaml(dataset(), READONLY);
  ASSERT_EQ(shared->get("inventory").at(0)["position"], Value(10));

  // A read tool answers with the records of the shared snapshot.
  Value response = vmap({{"ok", true}, {"result", vmap({{"records", shared->get("inventory")}})}});
  Value rendered = format_positions_in_payload(store, response, dataset());
  EXPECT_EQ(rendered["result"]["records"].at(0)["position"], Value("B1"));
  EXPECT_EQ(rendered["result"]["records"].at(1)["position"], Value("B2"));

  EXPECT_EQ(shared->get("inventory").at(0)["position"], Value(10));
  ValuePtr again = store.load_yaml(dataset(), READONLY);
  EXPECT_EQ(again->get("inventory").at(0)["position"], Value(10)) << "the cache still serves integers";
  EXPECT_EQ(store.load_yaml(dataset())["inventory"].at(1)["position"], Value(11));
}

TEST_F(PositionRenderStoreTest, LayoutFromTheDocumentAtAPathOrEmpty) {
  put(dataset(), document(Value::make_list(), alpha_layout()));
  EXPECT_EQ(format_positions_in_payload(store, vmap({{"position", 10}}), dataset())["position"], Value("B1"));
  EXPECT_EQ(format_positions_in_payload(store, vmap({{"position", 10}}), dataset("missing"))["position"], Value("10"));
  put(dataset("broken"), "meta: [\n");
  EXPECT_EQ(format_positions_in_payload(store, vmap({{"position", 10}}), dataset("broken"))["position"], Value("10"));
}

TEST(PositionRender, DocumentLayout) {
  Value doc = document(Value::make_list(), alpha_layout());
  EXPECT_EQ(document_layout(doc), alpha_layout());
  EXPECT_TRUE(document_layout(Value()).is_null());
  EXPECT_TRUE(document_layout(vmap({{"meta", "x"}})).is_null());
}

}  // namespace
}  // namespace tundrel
