/*
 * Checks the counting of occupied tube positions and the warnings drawn from it, together with the
 * separate warning about a large data file. Occupancy is the set of distinct readable positions
 * per box; the statistics set it against the box layout, and the capacity warnings compare the
 * empty slots with thresholds for the whole tank and for each box. The get functions return the
 * texts, while the emit functions also report them through a notice sink. Capacity tests work on
 * documents in memory, the file size test on a temporary directory.
 */
#include "lib/document/inventory_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/paths/runtime_config.h"
#include "support/notice_log.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Box and position are passed as Value so that tests can give text, null or other types. The id is
// 1 for each record, which does no harm because the counts rest on box and position.
Value record(const Value& box, const Value& position) {
  return vmap({{"id", 1}, {"box", box}, {"position", position}, {"cell_line", "K562"}});
}

// A document whose boxes hold the given numbers of tubes in positions 1..n.
Value filled_document(const Value& layout, const std::vector<std::pair<int, int>>& box_counts) {
  // A pair {2, 3} gives three records in box 2 at positions 1, 2 and 3, so each count is also the
  // number of distinct positions.
  Value records = Value::make_list();
  for (auto [box, count] : box_counts)
    for (int p = 1; p <= count; ++p) records.push_back(record(box, p));
  return vmap({{"meta", vmap({{"box_layout", layout}})}, {"inventory", records}});
}

// Gives 9 x 9 = 81 slots per box and 405 in all. Boxes are given by count alone, without
// box_numbers.
Value standard_layout() { return vmap({{"rows", 9}, {"cols", 9}, {"box_count", 5}}); }

TEST(ComputeOccupancyTest, DistinctSortedPositionsPerBoxInNumericOrder) {
  Value records = vlist({
      record(10, 4),
      record(2, 9),
      record(2, 3),
      record(2, 9),          // the same position twice counts once
      record(1, Value()),    // taken out: the box still appears
      record("3", "5"),      // numbers given as text
      record("A", 1),        // a box that is not a number is left out
      record(Value(), 2),
      record(true, 2),
      Value("not a record"),
      record(4, "x"),        // an unreadable position is left out
  });
  // Boxes 1 and 4 keep an empty list because their box is readable even though no position is. Box
  // 10 comes after box 4, by number and not by text, and the text \"3\" and \"5\" are read as
  // numbers.
  Value expected = vmap({{"1", vlist({})}, {"2", vlist({3, 9})}, {"3", vlist({5})}, {"4", vlist({})},
                         {"10", vlist({4})}});
  Value occupancy = compute_occupancy(records);
  EXPECT_TRUE(occupancy.identical(expected)) << occupancy.debug_string();
  // Null in place of a record list gives the same empty mapping as a list without records.
  EXPECT_EQ(compute_occupancy(Value()), Value::make_map());
  EXPECT_EQ(compute_occupancy(vlist({})), Value::make_map());
}

TEST(CollectInventoryStatsTest, CountsOnlyDistinctOccupiedPositionsOfLayoutBoxes) {
  // Each box has 2 x 3 = 6 slots, so the two listed boxes offer 12.
  Value layout = vmap({{"rows", 2}, {"cols", 3}, {"box_numbers", vlist({3, 1})}});
  Value doc = vmap({{"meta", vmap({{"box_layout", layout}})},
                    {"inventory", vlist({
                                      record(1, 1),
                                      record(1, 1),        // duplicate position
                                      record(1, 2),
                                      record(1, Value()),  // taken out
                                      record(2, 1),        // box outside the layout
                                      record(3, 1),
                                      record(3, 2),
                                      record(3, 3),
                                      record(3, 4),
                                      record(3, 5),
                                      record(3, 6),
                                      record(3, 7),  // more distinct positions than slots: empty stays 0
                                  })}});
  // All 12 records count towards record_count, even those that occupy nothing. Occupied is 2 + 7 =
  // 9. The total of empty slots is 12 - 9 = 3, not the sum of the boxes' 4 and 0, because an
  // overfull box is held at 0 only in its own entry.
  Value expected = vmap({{"record_count", 12},
                         {"total_slots", 12},
                         {"total_occupied", 9},
                         {"total_empty", 3},
                         {"boxes", vmap({{"1", vmap({{"occupied", 2}, {"empty", 4}, {"total", 6}})},
                                         {"3", vmap({{"occupied", 7}, {"empty", 0}, {"total", 6}})}})}});
  Value stats = collect_inventory_stats(doc);
  EXPECT_TRUE(stats.identical(expected)) << stats.debug_string();
}

TEST(CollectInventoryStatsTest, RecordsOfTheBoxesMayComeInAnyOrder) {
  // Boxes alternate, one given as text, one outside the layout.
  Value layout = vmap({{"rows", 2}, {"cols", 3}, {"box_numbers", vlist({1, 3})}});
  // Box 1 gets positions 1, 2 and 3, the second through the text form of its number. Box 3 gets 1,
  // 2 and 6, with 1 given twice. Each therefore has 3 of 6 occupied, and box 2 is ignored.
  Value doc = vmap({{"meta", vmap({{"box_layout", layout}})},
                    {"inventory", vlist({record(1, 1), record(3, 1), record("1", 2), record(2, 4), record(3, 2),
                                         record(1, 3), record(3, 1), record(3, 6)})}});
  Value stats = collect_inventory_stats(doc);
  EXPECT_TRUE(stats.get("boxes").identical(vmap({{"1", vmap({{"occupied", 3}, {"empty", 3}, {"total", 6}})},
                                                 {"3", vmap({{"occupied", 3}, {"empty", 3}, {"total", 6}})}})))
      << stats.debug_string();
}

TEST(CollectInventoryStatsTest, EmptyAndDefaultLayouts) {
  Value stats = collect_inventory_stats(vmap({{"meta", vmap({})}, {"inventory", vlist({})}}));
  const auto [low, high] = runtime_config().box_range;
  // Both ends of the configured range are boxes, hence the added 1.
  const std::int64_t boxes = high - low + 1;
  EXPECT_EQ(stats.get("record_count"), Value(0));
  // Without a layout in the metadata each box counts as 9 x 9 = 81 slots.
  EXPECT_EQ(stats.get("total_slots"), Value(81 * boxes));
  EXPECT_EQ(stats.get("total_empty"), Value(81 * boxes));
  EXPECT_EQ(stats.get("boxes").size(), static_cast<std::size_t>(boxes));
  EXPECT_EQ(stats.get("boxes").get(std::to_string(low)).get("total"), Value(81));

  // Not a document at all: nothing counted, nothing thrown.
  EXPECT_EQ(collect_inventory_stats(Value("text")).get("record_count"), Value(0));
}

TEST(CapacityWarningsTest, Table) {
  // Builds the expected line for the whole tank, which comes before the lines for the boxes.
  auto tank = [](int empty, int threshold) {
    return "容量预警: 全罐仅剩 " + std::to_string(empty) + " 个空位 (阈值 " + std::to_string(threshold) + ")";
  };
  auto box = [](int b, int empty, int threshold) {
    return "容量预警: 盒子 " + std::to_string(b) + " 仅剩 " + std::to_string(empty) + " 个空位 (阈值 " +
           std::to_string(threshold) + ")";
  };
  // The expected texts are compared as a whole list, so their order and the absence of further
  // warnings are tested too.
  struct Case {
    const char* name;
    Value doc;
    std::int64_t total_threshold;
    std::int64_t box_threshold;
    std::vector<std::string> expected;
  } cases[] = {
      {"400 of 405 occupied",
       filled_document(standard_layout(), {{1, 81}, {2, 80}, {3, 79}, {4, 80}, {5, 80}}),
       20,
       5,
       {tank(5, 20), box(1, 0, 5), box(2, 1, 5), box(3, 2, 5), box(4, 1, 5), box(5, 1, 5)}},
      {"plenty of room", filled_document(standard_layout(), {{1, 10}}), 20, 5, {}},
      {"thresholds are inclusive",
       filled_document(standard_layout(), {{1, 76}, {2, 75}, {3, 81}, {4, 81}, {5, 81}}),
       11,
       5,
       {tank(11, 11), box(1, 5, 5), box(3, 0, 5), box(4, 0, 5), box(5, 0, 5)}},
      {"layout order, listed boxes",
       filled_document(vmap({{"rows", 2}, {"cols", 2}, {"box_numbers", vlist({7, 2})}}), {{7, 4}, {2, 1}}),
       0,
       1,
       {box(7, 0, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_capacity_warnings(c.doc, c.total_threshold, c.box_threshold), c.expected);
  }
}

TEST(CapacityWarningsTest, EmitReportsEachWarningWithItsValues) {
  // Two boxes of two slots with three tubes leave one slot free, equal to the total threshold 1.
  // Box 1 has 0 empty and meets threshold 0; box 2 has 1 and stays silent.
  Value doc = filled_document(vmap({{"rows", 1}, {"cols", 2}, {"box_numbers", vlist({1, 2})}}), {{1, 2}, {2, 1}});
  test::NoticeLog log;
  std::vector<std::string> warnings = emit_capacity_warnings(doc, log.sink(), 1, 0);
  // Must stop the test on a mismatch, since the next lines index both warnings.
  ASSERT_EQ(warnings.size(), 2u);
  // The returned texts are bare; the prefix is added only to what the sink receives.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[WARN] " + warnings[0], "[WARN] " + warnings[1]}));
  const std::vector<Notice> notices = log.notices();
  EXPECT_EQ(notices[0].code, notice_codes::CAPACITY_TOTAL_LOW);
  EXPECT_EQ(notices[0].level, NoticeLevel::warning);
  EXPECT_EQ(notices[0].params, vmap({{"total_empty", 1}, {"threshold", 1}}));
  EXPECT_EQ(notices[1].code, notice_codes::CAPACITY_BOX_LOW);
  // The box goes out as text, the counts and the threshold as numbers.
  EXPECT_EQ(notices[1].params, vmap({{"box", "1"}, {"empty", 0}, {"threshold", 0}}));

  // Without a sink the lines go to standard error, never to standard output.
  testing::internal::CaptureStdout();
  // Both captures must be running before the emit call, or its output would escape the checks.
  testing::internal::CaptureStderr();
  emit_capacity_warnings(doc, NoticeSink(), 1, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "[WARN] " + warnings[0] + "\n[WARN] " + warnings[1] + "\n");

  // The configured thresholds apply when none are given.
  EXPECT_EQ(get_capacity_warnings(doc), get_capacity_warnings(doc, runtime_config().total_empty_warning_threshold,
                                                              runtime_config().box_empty_warning_threshold));
}

TEST(YamlSizeWarningTest, ThresholdIsInclusiveAndMissingFilesGiveNone) {
  TempDir dir;
  fs::path yaml = dir / "inventory.yaml";
  // Exactly 5 MB, counting 1048576 bytes to the megabyte.
  write_file(yaml, std::string(5 * 1048576, 'x'));
  EXPECT_EQ(get_yaml_size_warning(yaml, 5.0),
            std::optional<std::string>("文件体积预警: inventory.yaml 当前 5.00 MB (阈值 5.0 MB)，建议归档长期不活动记录"));
  write_file(yaml, std::string(5 * 1048576 - 1, 'x'));
  // One byte less no longer reaches the threshold, although the size would still be shown as 5.00.
  // The comparison thus uses the exact size, not the rounded one.
  EXPECT_EQ(get_yaml_size_warning(yaml, 5.0), std::nullopt);
  // The threshold is shown with one decimal, so 2.25 appears as 2.2.
  EXPECT_EQ(get_yaml_size_warning(yaml, 2.25),
            std::optional<std::string>("文件体积预警: inventory.yaml 当前 5.00 MB (阈值 2.2 MB)，建议归档长期不活动记录"));
  // 1.5 x 1048576 bytes, a size that two decimals show exactly.
  write_file(yaml, std::string(1572864, 'x'));
  EXPECT_EQ(get_yaml_size_warning(yaml, 0.5),
            std::optional<std::string>("文件体积预警: inventory.yaml 当前 1.50 MB (阈值 0.5 MB)，建议归档长期不活动记录"));
  // With threshold 0.0 a file of any size would warn, so an empty result here can only come from
  // the path itself.
  EXPECT_EQ(get_yaml_size_warning(dir / "missing.yaml", 0.0), std::nullopt);
  EXPECT_EQ(get_yaml_size_warning(dir.path(), 0.0), std::nullopt);  // a directory is no file

  test::NoticeLog log;
  auto warning = emit_yaml_size_warning(yaml, log.sink(), 1.0);
  // The warning is dereferenced below, so the test must stop here if there is none.
  ASSERT_TRUE(warning);
  ASSERT_EQ(log.notices().size(), 1u);
  const Notice notice = log.notices()[0];
  EXPECT_EQ(notice.code, notice_codes::FILE_SIZE_LARGE);
  EXPECT_EQ(notice.level, NoticeLevel::warning);
  EXPECT_EQ(notice.text, "⚠️  " + *warning);
  // The sizes as the line shows them, so a translated line reads the same.
  EXPECT_EQ(notice.params, vmap({{"file_name", "inventory.yaml"}, {"size_mb", "1.50"}, {"threshold_mb", "1.0"}}));

  // 1.5 MB is under 10 MB: nothing is returned and, as the unchanged count shows, nothing more
  // reaches the sink.
  EXPECT_EQ(emit_yaml_size_warning(yaml, log.sink(), 10.0), std::nullopt);
  EXPECT_EQ(log.notices().size(), 1u);
}

}  // namespace
}  // namespace tundrel
