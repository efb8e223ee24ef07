/*
 * Checks how integer box positions inside a tool response become display texts such as "B1" or
 * "10", depending on the layout. The plain tests render hand-built payloads and compare what
 * changed with what had to stay, through the free function and through PositionRenderer, in place
 * or as a copy. The fixture tests go through a file store instead: the layout is read from the
 * stored document, and the records in the response come from a snapshot that the cache also
 * serves. That snapshot must still hold integers after rendering.
 */
#include "lib/tool_api/position_render.h"

#include <gtest/gtest.h>

#include "lib/document/box_layout.h"
#include "lib/store/file_store.h"
#include "lib/store/file_store_fixture.h"

namespace tundrel {
namespace {

using test::document;
using test::FileStoreTest;
using test::layout;
using test::record;

// Nine columns per row make the expected texts easy to derive: position 10 is the first slot of
// the second row, so "B1", and 81 = 9 * 9 is the last slot, "I9".
Value alpha_layout() {
  Value l = layout(9, 9);
  l.set("indexing", "alphanumeric");
  return l;
}

// A response that holds positions in every place rendering looks.
Value sample_payload() {
  // The number 10 stands under position keys and also under count, id and box, so a renderer that
  // went by value instead of by key would be caught.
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
    // Expected results that depend on the layout; nested is the one at result.positions.position.
    // A null layout gives the same digits as a numeric one, and even those are texts: 10 becomes
    // "10".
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

// Keys are matched against a fixed set, not by their ending: "swap_position" looks like the
// others, but its 10 stays a number. Looping over the constant itself also covers a key added to
// it later.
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
  // Without this check the test would also pass if nothing had been rendered at all.
  EXPECT_FALSE(rendered.identical(copy));
}

// Containers under a scalar key, a mapping under a list key, an occupancy that
// is no mapping and one with a box that is no list, positions outside any box
// and one position met many times.
Value awkward_payload() {
  return vmap({{"position", vlist({1, 2})},
               {"to_position", vmap({{"position", 3}})},
               {"positions", vmap({{"position", 4}, {"note", "x"}})},
               {"records", vlist({vmap({{"position", 0}}), vmap({{"position", -3}}), vmap({{"position", 5000}}),
                                  vmap({{"position", 10}}), vmap({{"position", 10}}), "text", 10})},
               {"occupancy", vlist({vmap({{"position", 10}})})},
               {"nested", vmap({{"occupancy", vmap({{"1", "full"}, {"2", vlist({10, 2.0})}})}})},
               {"empty_positions", vlist({vlist({10}), 11})}});
}

// The three ways to render must agree for each pair of layout and payload. A fresh renderer is
// built for each call, so no text remembered under one layout can hide a difference under another.
// The literal checks after the loop are needed because agreement alone would not notice a mistake
// shared by all three.
TEST(PositionRender, ACopyRenderedInOneWalkEqualsRenderingInPlace) {
  const Value layouts[] = {alpha_layout(), layout(), Value(), layout(26, 4)};
  for (const Value& l : layouts)
    for (const Value& payload : {sample_payload(), awkward_payload()}) {
      SCOPED_TRACE(l.debug_string() + " " + payload.debug_string());
      // render() overwrites its argument, so it gets a copy and payload stays usable as input for
      // the other two calls.
      Value in_place = payload;
      PositionRenderer(l).render(in_place);
      EXPECT_TRUE(PositionRenderer(l).rendered_copy(payload).identical(in_place));
      EXPECT_TRUE(format_positions_in_payload(payload, l).identical(in_place));
    }
  Value r = format_positions_in_payload(awkward_payload(), alpha_layout());
  EXPECT_EQ(r["position"], vlist({1, 2})) << "a list under a scalar key is left alone";
  EXPECT_EQ(r["to_position"], vmap({{"position", 3}})) << "so is a mapping";
  EXPECT_EQ(r["positions"]["position"], Value("A4"));
  // 0, -3 and 5000 lie outside the 9x9 box and come out as plain digits, without an error. The
  // bare 10 at the end stays a number because "records" is not a key whose list elements are
  // positions.
  EXPECT_EQ(r["records"], vlist({vmap({{"position", "0"}}), vmap({{"position", "-3"}}), vmap({{"position", "5000"}}),
                                 vmap({{"position", "B1"}}), vmap({{"position", "B1"}}), "text", 10}));
  // An occupancy that is a list is walked like an ordinary list, so the mapping inside it is still
  // rendered.
  EXPECT_EQ(r["occupancy"], vlist({vmap({{"position", "B1"}})}));
  EXPECT_EQ(r["nested"]["occupancy"], vmap({{"1", "full"}, {"2", vlist({"B1", 2.0})}}));
  // Only direct elements of a position list are rendered: 11 becomes "B2", while the 10 one list
  // deeper stays.
  EXPECT_EQ(r["empty_positions"], vlist({vlist({10}), "B2"}));
}

TEST(PositionRender, RememberedTextsMatchTheLayout) {
  const Value alpha_rows = alpha_layout(), numeric_rows = layout();
  PositionRenderer alpha(alpha_rows);
  PositionRenderer numeric(numeric_rows);
  // The second round is served from what the first remembered.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(alpha.shown(1), Value("A1"));
    EXPECT_EQ(alpha.shown(81), Value("I9"));
    // 82 is past the end of the box but still gets a row letter: (82 - 1) / 9 = 9 full rows lie
    // before it, so it is column 1 of the tenth row, J.
    EXPECT_EQ(alpha.shown(82), Value("J1"));
    EXPECT_EQ(alpha.shown(0), Value("0"));
    // The expected text comes from pos_to_display, which ties the remembered result to the direct
    // conversion.
    EXPECT_EQ(alpha.shown(1'000'000), Value(pos_to_display(1'000'000, alpha_rows)));
    EXPECT_EQ(numeric.shown(81), Value("81"));
  }
}

class PositionRenderStoreTest : public FileStoreTest {};

TEST_F(PositionRenderStoreTest, ACachedDocumentKeepsItsIntegerPositions) {
  put(dataset(), document(vlist({record(1, 1, 10), record(2, 1, 11)}), alpha_layout()));
  ValuePtr shared = store.load_yaml(dataset(), READONLY);
  // Fixes the starting point: the snapshot holds the integer before rendering, so the same check
  // afterwards proves something.
  ASSERT_EQ(shared->get("inventory").at(0)["position"], Value(10));

  // A read tool answers with the records of the shared snapshot.
  Value response = vmap({{"ok", true}, {"result", vmap({{"records", shared->get("inventory")}})}});
  Value rendered = format_positions_in_payload(store, response, dataset());
  EXPECT_EQ(rendered["result"]["records"].at(0)["position"], Value("B1"));
  EXPECT_EQ(rendered["result"]["records"].at(1)["position"], Value("B2"));

  EXPECT_EQ(shared->get("inventory").at(0)["position"], Value(10));
  ValuePtr again = store.load_yaml(dataset(), READONLY);
  EXPECT_EQ(again->get("inventory").at(0)["position"], Value(10)) << "the cache still serves integers";
  // A load without READONLY must see integers too; a rendered text here could end up written back
  // to the file.
  EXPECT_EQ(store.load_yaml(dataset())["inventory"].at(1)["position"], Value(11));
}

// The layout comes from the document at the given path. If that document does not exist or cannot
// be parsed, rendering still succeeds and falls back to digits, so 10 gives "10" instead of "B1".
TEST_F(PositionRenderStoreTest, LayoutFromTheDocumentAtAPathOrEmpty) {
  put(dataset(), document(Value::make_list(), alpha_layout()));
  EXPECT_EQ(format_positions_in_payload(store, vmap({{"position", 10}}), dataset())["position"], Value("B1"));
  EXPECT_EQ(format_positions_in_payload(store, vmap({{"position", 10}}), dataset("missing"))["position"], Value("10"));
  // The bracket is never closed, so this is not valid YAML.
  put(dataset("broken"), "meta: [\n");
  EXPECT_EQ(format_positions_in_payload(store, vmap({{"position", 10}}), dataset("broken"))["position"], Value("10"));
}

TEST(PositionRender, DocumentLayout) {
  Value doc = document(Value::make_list(), alpha_layout());
  EXPECT_EQ(document_layout(doc), alpha_layout());
  // A missing document and a "meta" that is no mapping both yield null, which the renderer accepts
  // as a layout.
  EXPECT_TRUE(document_layout(Value()).is_null());
  EXPECT_TRUE(document_layout(vmap({{"meta", "x"}})).is_null());
}

}  // namespace
}  // namespace tundrel
