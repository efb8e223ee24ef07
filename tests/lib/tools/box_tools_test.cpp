/*
 * Checks the tools that change a dataset's box layout: adding and removing boxes, tagging a box
 * and switching the position indexing. The first group calls the normalisers directly, which turn
 * loose user input into a canonical request or an issue with an error code. The second group runs
 * the tools on a dataset on disk, written afresh for each test, and reads back the layout, the
 * records and the audit. Refusals are checked by comparing the file text before and after the
 * call.
 */
#include "lib/tools/box_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/document/box_layout.h"
#include "lib/store/file_store.h"
#include "lib/store/file_store_fixture.h"
#include "lib/io/yaml_io.h"

namespace tundrel {
namespace {

using test::document;
using test::FileStoreTest;
using test::layout;
using test::read_file;
using test::record;

// ---------------------------------------------------------------------------
// Request normalisation

TEST(BoxRequestNormalization, OperationAndRenumberModeAliases) {
  // Matching ignores case and surrounding spaces, so " ADD_BOXES " becomes add. Unknown words,
  // null and empty text give nullopt, leaving it to the caller to turn that into an error.
  struct Case {
    Value raw;
    std::optional<std::string> op;
  } ops[] = {{"add", "add"},          {" ADD_BOXES ", "add"}, {"increase", "add"},  {"remove", "remove"},
             {"Remove_Box", "remove"}, {"delete", "remove"},  {"drop", std::nullopt}, {Value(), std::nullopt},
             {"", std::nullopt}};
  for (const auto& c : ops) EXPECT_EQ(normalize_manage_boxes_operation(c.raw), c.op) << c.raw.debug_string();

  // The short words are aliases of two canonical modes. A null mode gives nullopt just as "shift"
  // does, so a caller that must tell a missing mode from a wrong one has to look at the raw value.
  struct ModeCase {
    Value raw;
    std::optional<std::string> mode;
  } modes[] = {{"keep_gaps", "keep_gaps"},
               {" Keep ", "keep_gaps"},
               {"gaps", "keep_gaps"},
               {"renumber_contiguous", "renumber_contiguous"},
               {"renumber", "renumber_contiguous"},
               {"COMPACT", "renumber_contiguous"},
               {"reindex", "renumber_contiguous"},
               {"shift", std::nullopt},
               {Value(), std::nullopt}};
  for (const auto& c : modes) EXPECT_EQ(normalize_manage_boxes_renumber_mode(c.raw), c.mode) << c.raw.debug_string();
}

TEST(BoxRequestNormalization, ManageBoxesRequests) {
  // An accepted request is compared as a whole, so the table also fixes which keys exist. For add,
  // the mode is present but null and count falls back to 1. For remove, there is a box and no
  // count. An empty operation does not end the search: the third row finds "delete" under action.
  struct Case {
    Value payload;
    std::string code;  // empty: accepted
    std::string message;
    Value normalized;
  } cases[] = {
      {vmap({{"operation", "increase"}, {"count", "3"}}), "", "",
       vmap({{"op", "add"}, {"operation", "add"}, {"renumber_mode", Value()}, {"count", 3}})},
      {vmap({{"operation", "add"}}), "", "",
       vmap({{"op", "add"}, {"operation", "add"}, {"renumber_mode", Value()}, {"count", 1}})},
      {vmap({{"operation", ""}, {"action", "delete"}, {"box", 2}, {"renumber_mode", "compact"}}), "", "",
       vmap({{"op", "remove"}, {"operation", "remove"}, {"renumber_mode", "renumber_contiguous"}, {"box", 2}})},
      {vmap({{"operation", "grow"}}), "invalid_operation", "operation must be add/remove", Value()},
      {Value::make_map(), "invalid_operation", "operation must be add/remove", Value()},
      {vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "shift"}}), "invalid_renumber_mode",
       "renumber_mode must be keep_gaps or renumber_contiguous", Value()},
      {vmap({{"operation", "add"}, {"count", 0}}), "invalid_count", "count must be a positive integer", Value()},
      {vmap({{"operation", "add"}, {"count", "-2"}}), "invalid_count", "count must be a positive integer", Value()},
      {vmap({{"operation", "add"}, {"count", "many"}}), "invalid_count", "count must be a positive integer", Value()},
      {vmap({{"operation", "add"}, {"count", true}}), "invalid_count", "count must be a positive integer", Value()},
      {vmap({{"operation", "remove"}}), "invalid_box", "box must be an integer", Value()},
      {vmap({{"operation", "remove"}, {"box", "two"}}), "invalid_box", "box must be an integer", Value()},
      {vmap({{"operation", "remove"}, {"box", 0}}), "invalid_box", "box must be >= 1", Value()},
  };
  for (const auto& c : cases) {
    NormalizedRequest n = normalize_manage_boxes_request(c.payload);
    // The two outcomes are separate: a good payload is judged by its request and a bad one by its
    // issue.
    if (c.code.empty()) {
      EXPECT_TRUE(n.ok()) << c.payload.debug_string() << " " << n.issue.debug_string();
      EXPECT_EQ(n.request, c.normalized) << c.payload.debug_string();
    } else {
      EXPECT_EQ(n.issue.get("error_code"), Value(c.code)) << c.payload.debug_string();
      EXPECT_EQ(n.issue.get("message"), Value(c.message)) << c.payload.debug_string();
    }
  }
}

TEST(BoxRequestNormalization, TagsAndIndexing) {
  // Eighty characters that take three bytes each in UTF-8 make 240 bytes. The limit of 80 must
  // count characters, because a byte count would refuse this tag.
  const std::string eighty_chinese = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "培";
    return s;
  }();
  // The line-break check must come before trimming, otherwise the final "\r" would be stripped and
  // the tag accepted. Null is a valid input meaning no tag, and a number is turned into its text.
  struct TagCase {
    Value raw;
    std::string value;
    std::string error;
  } tags[] = {{"  Media  ", "Media", ""},
              {Value(), "", ""},
              {eighty_chinese, eighty_chinese, ""},
              {std::string(81, 'x'), "", "Box tag must be <= 80 characters"},
              {"two\nlines", "", "Box tag must be a single line"},
              {"trailing\r", "", "Box tag must be a single line"},
              {42, "42", ""}};
  for (const auto& c : tags) {
    NormalizedText t = normalize_box_tag_value(c.raw);
    // The error is compared for good input as well, where it has to be empty. The value is checked
    // just in that case.
    EXPECT_EQ(t.error, c.error) << c.raw.debug_string();
    if (c.error.empty()) {
      EXPECT_EQ(t.value, c.value);
    }
  }

  // The issue carries the limit as data, so a caller can show it without parsing the message.
  NormalizedRequest bad_tag = normalize_box_tag_request(vmap({{"box", 1}, {"tag", std::string(81, 'x')}}));
  EXPECT_EQ(bad_tag.issue.get("error_code"), Value("invalid_tag"));
  EXPECT_EQ(bad_tag.issue.get("details"), vmap({{"max_length", 80}}));
  // A null tag is a request to clear, so it comes out as empty text and not as an error. The box
  // "3" is converted to an integer on the way.
  EXPECT_EQ(normalize_box_tag_request(vmap({{"box", "3"}, {"tag", Value()}})).request,
            vmap({{"box", 3}, {"tag", ""}}));

  // Blank and unknown input have different messages: the first says a value is required, the
  // second lists the choices.
  struct IndexCase {
    Value raw;
    std::string value;
    std::string error;
  } indexing[] = {{" Alphanumeric ", "alphanumeric", ""},
                  {"NUMERIC", "numeric", ""},
                  {"", "", "indexing is required"},
                  {Value(), "", "indexing is required"},
                  {"letters", "", "indexing must be one of: numeric, alphanumeric"}};
  for (const auto& c : indexing) {
    NormalizedText t = normalize_box_layout_indexing_value(c.raw);
    EXPECT_EQ(t.error, c.error) << c.raw.debug_string();
    if (c.error.empty()) {
      EXPECT_EQ(t.value, c.value);
    }
  }
  // Details are present just when there is an offending value to show, so the blank request has
  // none and "x" is echoed back.
  EXPECT_FALSE(normalize_box_layout_indexing_request(vmap({{"indexing", ""}})).issue.contains("details"));
  EXPECT_EQ(normalize_box_layout_indexing_request(vmap({{"indexing", "x"}})).issue.get("details"),
            vmap({{"indexing", "x"}}));
}

TEST(BoxRequestNormalization, TagMappingKeepsGoodTagsOfAllowedBoxes) {
  // One key or value per reason for dropping: "3" has a line break in its tag, "4" is empty, "9"
  // is not an allowed box and "b" is not a number. " 2" survives with its key trimmed. Bad entries
  // vanish without an error, and input that is not a mapping gives an empty map.
  Value raw = vmap({{"1", " Media "}, {" 2", "Seeds"}, {"3", "x\ny"}, {"4", ""}, {"9", "gone"}, {"b", "odd"}});
  EXPECT_EQ(normalize_box_tags(raw, {1, 2, 3, 4}), vmap({{"1", "Media"}, {"2", "Seeds"}}));
  EXPECT_EQ(normalize_box_tags(Value("nope"), {1}), Value::make_map());
}

// ---------------------------------------------------------------------------
// The tools against a dataset on disk

// Boxes 1, 2 and 5: box 1 holds records 1 and 2, box 2 is empty, box 5 holds record 3;
// box 5 is tagged "Media", box 1 "Seeds".
Value boxes_document() {
  // The gap between 2 and 5 is deliberate. It makes the number of boxes, 3, differ from the
  // largest number, 5, and gives renumbering something to change.
  Value l = layout(9, 9, vlist({1, 2, 5}));
  l.set("box_tags", vmap({{"1", "Seeds"}, {"5", "Media"}}));
  return document(vlist({record(1, 1, 1), record(2, 1, 2), record(3, 5, 7)}), std::move(l));
}

// Writes the sample dataset and offers ways to read it back, so a test looks at what reached the
// disk and not just at the response.
class BoxToolsTest : public FileStoreTest {
 protected:
  // The base class is constructed first, so its store and dataset path are ready here. Tests that
  // need other contents call put again and replace this document.
  BoxToolsTest() { put(dataset(), boxes_document()); }

  Value on_disk() { return store.load_yaml_raw(dataset()); }
  Value disk_layout() { return on_disk().get("meta").get("box_layout"); }
  Value box_of(std::int64_t id) {
    // The document is kept in a local so that the list being walked stays alive for the whole
    // loop. An unknown id gives null, which no comparison with a box number will match.
    const Value doc = on_disk();
    for (const Value& r : doc.get("inventory").as_list())
      if (r.get("id") == Value(id)) return r.get("box");
    return Value();
  }
  static Value manage(Value op, Value box = Value(), Value mode = Value()) {
    // Null arguments leave their keys out entirely, so a call without a mode tests a missing
    // renumber_mode and not an explicit null.
    Value r = vmap({{"operation", std::move(op)}});
    if (!box.is_null()) r.set("box", std::move(box));
    if (!mode.is_null()) r.set("renumber_mode", std::move(mode));
    return r;
  }
};

TEST_F(BoxToolsTest, AddingBoxesNumbersThemAfterTheLargest) {
  Value r = tool_manage_boxes(dataset(), vmap({{"operation", "add"}, {"count", 2}}), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  const Value& preview = r.get("preview");
  // Numbering goes on from the largest box, 5, giving 6 and 7. The gap at 3 and 4 is not filled,
  // so an old number does not come back for a different box.
  EXPECT_EQ(preview.get("added_boxes"), vlist({6, 7}));
  EXPECT_EQ(preview.get("box_numbers_before"), vlist({1, 2, 5}));
  EXPECT_EQ(preview.get("box_numbers_after"), vlist({1, 2, 5, 6, 7}));
  EXPECT_EQ(preview.get("box_count_after"), Value(5));
  EXPECT_EQ(preview.get("box_tags_after"), vmap({{"1", "Seeds"}, {"5", "Media"}}));
  // After a real write the result repeats the preview, so a caller may read either. A dry run has
  // the preview alone.
  EXPECT_EQ(r.get("result"), preview);
  EXPECT_TRUE(r.get("backup_path").is_string());

  EXPECT_EQ(disk_layout().get("box_numbers"), vlist({1, 2, 5, 6, 7}));
  EXPECT_EQ(disk_layout().get("box_count"), Value(5));
  auto events = audit();
  ASSERT_EQ(events.size(), 1u);
  // The details are compared as a whole map. Keys that belong to removal, such as box_mapping,
  // must not show up for an add.
  EXPECT_EQ(events[0].get("details"), vmap({{"op", "manage_boxes"},
                                            {"sub_op", "add"},
                                            {"box_count_before", 3},
                                            {"box_count_after", 5},
                                            {"added_boxes", vlist({6, 7})}}));
}

TEST_F(BoxToolsTest, RemovingTheHighestEmptyBoxNeedsNoMode) {
  // Box 5 holds record 3 in the standard dataset, so a document with that box empty is needed to
  // get past the check for records.
  put(dataset(), document(vlist({record(1, 1, 1)}), layout(9, 9, vlist({1, 2, 5}))));
  Value r = tool_manage_boxes(dataset(), manage("remove", 5), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  // With no higher box to rename the mode makes no difference, so the tool chooses keep_gaps
  // itself and reports an empty mapping.
  EXPECT_EQ(r.get("preview").get("renumber_mode"), Value("keep_gaps"));
  EXPECT_EQ(r.get("preview").get("middle_box"), Value(false));
  EXPECT_EQ(r.get("preview").get("box_mapping"), Value::make_map());
  EXPECT_EQ(disk_layout().get("box_numbers"), vlist({1, 2}));
}

TEST_F(BoxToolsTest, RemovingAMiddleBoxAsksForAMode) {
  const std::string before = read_file(dataset());
  // Box 2 is empty, so the missing mode is the one obstacle. The tool has to ask because box 5
  // could either keep its number or become 2.
  Value r = tool_manage_boxes(dataset(), manage("remove", 2), context());
  EXPECT_EQ(r.get("error_code"), Value("renumber_mode_required"));
  EXPECT_EQ(r.get("message"), Value("Deleting a middle box requires renumber_mode=keep_gaps or renumber_contiguous"));
  // The choices are canonical names that can be sent back as renumber_mode in a second attempt.
  EXPECT_EQ(r.get("choices"), vlist({"keep_gaps", "renumber_contiguous"}));
  EXPECT_EQ(read_file(dataset()), before);
  auto events = audit();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("status"), Value("failed"));
  // The failed event records the boxes as they were, which explains later why box 2 counted as a
  // middle one.
  EXPECT_EQ(events[0].get("details").get("current_boxes"), vlist({1, 2, 5}));
}

TEST_F(BoxToolsTest, KeepingGapsLeavesTheOtherNumbers) {
  // The alias "keep" is passed to the tool on purpose, which shows that the request is normalised
  // before use. Boxes 1 and 5 remain, so the count is 2 while the largest number is still 5.
  Value r = tool_manage_boxes(dataset(), manage("remove", 2, "keep"), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(disk_layout().get("box_numbers"), vlist({1, 5}));
  EXPECT_EQ(disk_layout().get("box_count"), Value(2));
  EXPECT_EQ(box_of(3), Value(5));
  EXPECT_EQ(disk_layout().get("box_tags"), vmap({{"1", "Seeds"}, {"5", "Media"}}));
}

TEST_F(BoxToolsTest, RenumberingMovesRecordsAndTagsWithTheirBoxes) {
  // The inventory is read before the call because it is compared with the one on disk afterwards.
  const Value positions_before = on_disk().get("inventory");
  Value r = tool_manage_boxes(dataset(), manage("remove", 2, "compact"), context());
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  // Boxes 1 and 5 remain and are numbered 1 and 2. The mapping lists unchanged boxes too, here 1
  // to 1, with text keys for the old numbers and integers for the new ones.
  EXPECT_EQ(r.get("preview").get("box_mapping"), vmap({{"1", 1}, {"5", 2}}));
  EXPECT_EQ(r.get("preview").get("middle_box"), Value(true));
  EXPECT_EQ(disk_layout().get("box_numbers"), vlist({1, 2}));
  // The Media tag must follow its box from 5 to 2, together with record 3. Changing the box list
  // alone would leave both pointing at a number that no longer exists.
  EXPECT_EQ(disk_layout().get("box_tags"), vmap({{"1", "Seeds"}, {"2", "Media"}}));
  EXPECT_EQ(box_of(3), Value(2));
  EXPECT_EQ(box_of(1), Value(1));
  // Only boxes change; every stored position stays.
  const Value after = on_disk().get("inventory");
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(after.at(i).get("position"), positions_before.at(i).get("position"));
  EXPECT_EQ(audit().back().get("details").get("box_mapping"), vmap({{"1", 1}, {"5", 2}}));
  EXPECT_EQ(audit().back().get("details").get("renumber_mode"), Value("renumber_contiguous"));
}

// Hand-written labels pair with the box numbers by index; a removal must not
// shift them onto other boxes.
TEST_F(BoxToolsTest, LabelsStayOnTheirBoxesWhenABoxIsRemoved) {
  struct Case {
    const char* mode;
    std::int64_t removed;
    std::vector<std::pair<std::string, std::int64_t>> label_to_box;
  } cases[] = {
      {"keep_gaps", 2, {{"Seeds", 1}, {"Media", 5}}},
      {"renumber_contiguous", 2, {{"Seeds", 1}, {"Media", 2}}},
      {"keep_gaps", 5, {{"Seeds", 1}, {"Spare", 2}}},
  };
  // Labels Seeds, Spare and Media pair with boxes 1, 2 and 5. Removing box 2 must drop the entry
  // at index 1, so Media moves to index 1 and still names the last box, whether that is now called
  // 5 or 2.
  for (const auto& c : cases) {
    Value l = layout(9, 9, vlist({1, 2, 5}));
    l.set("box_labels", vlist({"Seeds", "Spare", "Media"}));
    put(dataset(), document(vlist({record(1, 1, 1)}), l));
    Value r = tool_manage_boxes(dataset(), manage("remove", c.removed, c.mode), context());
    ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
    const Value shown = disk_layout();
    // Lookup is checked in both directions, since a shifted list could still resolve one way by
    // chance.
    for (const auto& [label, box] : c.label_to_box) {
      EXPECT_EQ(display_to_box(label, shown), box) << c.mode << " " << label;
      EXPECT_EQ(box_to_display(box, shown), label) << c.mode << " " << box;
    }
    // One of three labels has to go. A leftover third label would have no box number to pair with.
    EXPECT_EQ(shown.get("box_labels").size(), 2u) << c.mode;
  }
}

TEST_F(BoxToolsTest, RenumberingIsRefusedWhilePlanItemsAreStaged) {
  const std::string before = read_file(dataset());
  std::vector<fs::path> asked;
  // The probe stands in for the plan store: it reports two staged items and notes the path it was
  // asked about, so the test can tell which dataset was queried.
  StagedPlanItemsProbe two_staged = [&](const fs::path& p) {
    asked.push_back(p);
    return std::size_t{2};
  };
  // Renumbering would turn box 5 into box 2, and staged items that name box 5 would then point to
  // the wrong place. The request is refused before the file is touched.
  Value r = tool_manage_boxes(dataset(), manage("remove", 2, "renumber"), context(), two_staged);
  EXPECT_EQ(r.get("error_code"), Value(std::string(PLAN_ITEMS_STAGED)));
  EXPECT_NE(std::string(r.get("message").as_string()).find("2 plan item(s) are staged"), std::string::npos);
  EXPECT_EQ(read_file(dataset()), before);
  // Exactly one query is expected for the refused request, and it must concern this dataset.
  EXPECT_EQ(asked, std::vector<fs::path>{dataset()});

  // Keeping the gaps renames nothing, so staged items stay valid.
  Value keep = tool_manage_boxes(dataset(), manage("remove", 2, "keep_gaps"), context(), two_staged);
  EXPECT_TRUE(keep.get("ok").as_bool()) << keep.debug_string();
  // Nor does renumbering that leaves every number as it was.
  Value highest = tool_manage_boxes(dataset(), vmap({{"operation", "add"}}), context(), two_staged);
  ASSERT_TRUE(highest.get("ok").as_bool());
  // At this point the boxes are 1, 5 and 6. Removing the highest is still refused, because
  // compacting also closes the older gap. What counts is whether a remaining number changes, not
  // where the removed box stood.
  Value top = tool_manage_boxes(dataset(), manage("remove", 6, "renumber"), context(), two_staged);
  EXPECT_EQ(top.get("error_code"), Value(std::string(PLAN_ITEMS_STAGED))) << "[1,5] -> [1,2] renames box 5";
  // Boxes without a gap give the opposite result: removing 3 from 1, 2, 3 maps 1 to 1 and 2 to 2,
  // so the staged items do not block it.
  put(dataset(), document(Value::make_list(), layout(9, 9, vlist({1, 2, 3}))));
  Value last = tool_manage_boxes(dataset(), manage("remove", 3, "renumber"), context(), two_staged);
  EXPECT_TRUE(last.get("ok").as_bool()) << last.debug_string();
}

TEST_F(BoxToolsTest, BoxesWithRecordsAreNotRemoved) {
  // A record without a position has been taken out but still names its box. Removing box 2 would
  // leave that history pointing at a box that is gone.
  Value taken = record(4, 2, 9);
  taken.set("position", Value());
  Value l = layout(9, 9, vlist({1, 2, 5}));
  put(dataset(), document(vlist({record(1, 1, 1), record(2, 1, 2), taken, record(3, 5, 7)}), l));
  const std::string before = read_file(dataset());

  Value historical = tool_manage_boxes(dataset(), manage("remove", 2, "keep"), context());
  EXPECT_EQ(historical.get("error_code"), Value("box_not_empty"));
  EXPECT_EQ(historical.get("message"), Value("Cannot remove box with historical records"));
  // Active and historical blockers are reported in separate lists, and the message follows the
  // kind found. The empty active list is present and not left out.
  EXPECT_EQ(historical.get("historical_blocking_record_ids"), vlist({4}));
  EXPECT_EQ(historical.get("active_blocking_record_ids"), Value::make_list());

  // Mode is given in both calls, so the refusal comes from the records and not from a missing
  // mode.
  Value active = tool_manage_boxes(dataset(), manage("remove", 1, "keep"), context());
  EXPECT_EQ(active.get("message"), Value("Cannot remove box with active records"));
  EXPECT_EQ(active.get("blocking_record_ids"), vlist({1, 2}));
  EXPECT_EQ(audit().back().get("details").get("active_blocking_record_ids"), vlist({1, 2}));
  EXPECT_EQ(read_file(dataset()), before);
}

TEST_F(BoxToolsTest, BadRequestsChangeNothing) {
  // A single empty box is used so that its removal passes the other checks and fails on the
  // minimum alone.
  put(dataset(), document(Value::make_list(), layout(9, 9, vlist({3}))));
  const std::string before = read_file(dataset());
  struct Case {
    Value request;
    std::string code;
    std::string message;
  } cases[] = {
      {manage("remove", 3), "min_box_count", "Validation failed"},
      {manage("remove", 9), "invalid_box", "Box 9 does not exist (allowed: 3)"},
      {manage("remove", "x"), "invalid_box", "box must be an integer"},
      {manage("shrink"), "invalid_operation", "operation must be add/remove"},
      {vmap({{"operation", "add"}, {"count", -1}}), "invalid_count", "count must be a positive integer"},
      {vmap({{"operation", "add"}, {"count", 200000}}), "invalid_count", "count must keep the box total at most 100000"},
      {vmap({{"operation", "add"}, {"boxes", 2}}), "invalid_tool_input", "Unexpected keyword arguments: boxes"},
  };
  for (const auto& c : cases) {
    Value r = tool_manage_boxes(dataset(), c.request, context());
    EXPECT_EQ(r.get("ok"), Value(false)) << c.request.debug_string();
    EXPECT_EQ(r.get("error_code"), Value(c.code)) << c.request.debug_string();
    EXPECT_EQ(r.get("message"), Value(c.message)) << c.request.debug_string();
  }
  EXPECT_EQ(read_file(dataset()), before);
  // Refusal has to come before the backup step, or failed attempts would pile up copies of an
  // unchanged file.
  EXPECT_TRUE(backups().empty());
}

TEST_F(BoxToolsTest, MetaAndLayoutThatAreNotMappingsAreRefused) {
  // Both texts are valid YAML with the wrong shape, so loading succeeds and the tool itself must
  // notice. They get different codes, which tells the user which level is wrong.
  struct Case {
    const char* yaml;
    const char* code;
  } cases[] = {{"meta: [1]\ninventory: []\n", "invalid_meta"},
               {"meta:\n  box_layout: 7\ninventory: []\n", "invalid_box_layout"}};
  for (const auto& c : cases) {
    put(dataset(), c.yaml);
    Value r = tool_manage_boxes(dataset(), vmap({{"operation", "add"}}), context());
    EXPECT_EQ(r.get("error_code"), Value(c.code)) << c.yaml;
    // The comparison is with the exact text that was put, so even a rewrite with the same meaning
    // would fail.
    EXPECT_EQ(read_file(dataset()), c.yaml);
  }
}

TEST_F(BoxToolsTest, DryRunPreviewsWithoutWriting) {
  const std::string before = read_file(dataset());
  ToolCallContext ctx = context();
  ctx.dry_run = true;
  // This request would rename box 5 and move a record if it were real, so an accidental write
  // would be easy to see in the file.
  Value r = tool_manage_boxes(dataset(), manage("remove", 2, "renumber"), ctx);
  ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  EXPECT_EQ(r.get("dry_run"), Value(true));
  EXPECT_EQ(r.get("preview").get("box_numbers_after"), vlist({1, 2}));
  EXPECT_FALSE(r.contains("result"));
  EXPECT_EQ(read_file(dataset()), before);
  // A successful dry run leaves no audit event, as with the entry tools.
  EXPECT_TRUE(audit().empty());
}

TEST_F(BoxToolsTest, PlanChannelsMustExecute) {
  ToolCallContext ctx = context();
  // The context sets no execution mode, and this source may write just while a plan is being
  // executed. The request itself is valid, so the refusal comes from the channel.
  ctx.source = "app_gui";
  Value r = tool_manage_boxes(dataset(), vmap({{"operation", "add"}}), ctx);
  EXPECT_EQ(r.get("error_code"), Value("write_requires_execute_mode"));
}

// --- Box tags

TEST_F(BoxToolsTest, SettingAndClearingTags) {
  // Outer spaces are trimmed and the inner one is kept. Box 2 has no tag in the sample data, which
  // the preview shows as empty text and not as null.
  Value set = tool_set_box_tag(dataset(), vmap({{"box", 2}, {"tag", "  细胞系 A "}}), context());
  ASSERT_TRUE(set.get("ok").as_bool()) << set.debug_string();
  EXPECT_EQ(set.get("preview").get("tag_before"), Value(""));
  EXPECT_EQ(set.get("preview").get("tag_after"), Value("细胞系 A"));
  EXPECT_EQ(disk_layout().get("box_tags").get("2"), Value("细胞系 A"));
  EXPECT_EQ(audit().back().get("details"),
            vmap({{"op", "set_box_tag"}, {"box", 2}, {"tag_before", ""}, {"tag_after", "细胞系 A"}}));

  // A request without a tag clears the box. The numbers are sent as text here, so their conversion
  // is covered as well.
  for (const char* box : {"1", "2", "5"}) {
    Value clear = tool_set_box_tag(dataset(), vmap({{"box", box}}), context());
    ASSERT_TRUE(clear.get("ok").as_bool()) << clear.debug_string();
  }
  // Once the last tag is gone the whole box_tags key is dropped, so the file does not keep an
  // empty mapping.
  EXPECT_FALSE(disk_layout().contains("box_tags"));
}

TEST_F(BoxToolsTest, BadTagsChangeNothing) {
  const std::string before = read_file(dataset());
  struct Case {
    Value request;
    std::string code;
    std::string message;
  } cases[] = {
      {vmap({{"box", 1}, {"tag", std::string(81, 'x')}}), "invalid_tag", "Box tag must be <= 80 characters"},
      {vmap({{"box", 1}, {"tag", "a\nb"}}), "invalid_tag", "Box tag must be a single line"},
      {vmap({{"box", 3}, {"tag", "x"}}), "invalid_box", "Box 3 does not exist (allowed: 1,2,5)"},
      {vmap({{"box", -1}, {"tag", "x"}}), "invalid_box", "box must be >= 1"},
  };
  for (const auto& c : cases) {
    Value r = tool_set_box_tag(dataset(), c.request, context());
    EXPECT_EQ(r.get("error_code"), Value(c.code)) << c.request.debug_string();
    EXPECT_EQ(r.get("message"), Value(c.message)) << c.request.debug_string();
  }
  EXPECT_EQ(read_file(dataset()), before);
}

// --- Indexing

TEST_F(BoxToolsTest, IndexingChangesHowPositionsShowNotWhatIsStored) {
  // Takes the file text from the inventory key to the end. The layout part is expected to change,
  // so comparing the whole file would not work. If the key were missing, substr would throw and
  // fail the test.
  auto inventory_text = [&] {
    const std::string text = read_file(dataset());
    return text.substr(text.find("inventory:"));
  };
  const std::string records_before = inventory_text();
  Value alpha = tool_set_box_layout_indexing(dataset(), vmap({{"indexing", "Alphanumeric"}}), context());
  ASSERT_TRUE(alpha.get("ok").as_bool()) << alpha.debug_string();
  EXPECT_EQ(alpha.get("preview"), vmap({{"indexing_before", "numeric"}, {"indexing_after", "alphanumeric"}}));
  EXPECT_EQ(disk_layout().get("indexing"), Value("alphanumeric"));
  // Positions are stored as integers whatever the indexing, so the switch must leave the records
  // identical to the byte.
  EXPECT_EQ(inventory_text(), records_before);

  Value numeric = tool_set_box_layout_indexing(dataset(), vmap({{"indexing", "numeric"}}), context());
  ASSERT_TRUE(numeric.get("ok").as_bool()) << numeric.debug_string();
  EXPECT_EQ(numeric.get("preview").get("indexing_before"), Value("alphanumeric"));
  // Numeric is the default, so going back removes the key and does not write the word. Code that
  // reads the layout has to treat a missing indexing as numeric.
  EXPECT_FALSE(disk_layout().contains("indexing"));
  EXPECT_EQ(inventory_text(), records_before);
  EXPECT_EQ(audit().back().get("details"),
            vmap({{"op", "set_box_layout_indexing"}, {"indexing_before", "alphanumeric"}, {"indexing_after", "numeric"}}));
}

TEST_F(BoxToolsTest, BadIndexingChangesNothing) {
  // One side of this layout is 27, one more than the letters A to Z can name. It works with
  // numbers but cannot be switched to letters.
  put(dataset(), document(vlist({record(1, 1, 1)}), layout(27, 9, vlist({1}))));
  const std::string before = read_file(dataset());
  struct Case {
    Value indexing;
    std::string message;  // empty: only the code is checked
  } cases[] = {{"", "indexing is required"},
               {"roman", "indexing must be one of: numeric, alphanumeric"},
               {"alphanumeric", ""}};
  // The third row names a valid indexing that fails because of the layout, yet it shares the code
  // with the malformed ones. A caller needs the message to tell them apart.
  for (const auto& c : cases) {
    Value r = tool_set_box_layout_indexing(dataset(), vmap({{"indexing", c.indexing}}), context());
    EXPECT_EQ(r.get("error_code"), Value("invalid_indexing")) << c.indexing.debug_string() << r.debug_string();
    if (!c.message.empty()) {
      EXPECT_EQ(r.get("message"), Value(c.message));
    }
  }
  EXPECT_EQ(read_file(dataset()), before);
}

}  // namespace
}  // namespace tundrel
