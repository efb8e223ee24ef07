#include "app_gui/overview/overview_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "app_gui/overview/overview_fixture.h"

namespace tundrel::overview {

inline void PrintTo(const CellKey& k, std::ostream* os) { *os << "(" << k.box << "," << k.position << ")"; }

namespace {

using test::OverviewDatasetTest;
using test::overview_document;
using test::overview_layout;
using test::overview_record;
using test::standard_records;

std::int64_t id_of(const Value* record) { return record ? to_int(record->get("id")).value_or(-1) : -1; }

class OverviewDataTest : public OverviewDatasetTest {
 protected:
  OverviewDataTest() { write(overview_document(standard_records())); }
};

TEST_F(OverviewDataTest, ReadsTheRecordsByIdAndByCell) {
  const Value response = stats();
  const OverviewData data = read_overview_data(response);

  ASSERT_NE(data.records, nullptr);
  EXPECT_EQ(data.records->size(), 6u);  // the taken-out record is not asked for
  EXPECT_EQ(data.records, &response.get("result").get("inventory_preview").as_list());
  EXPECT_EQ(data.rows, 9);
  EXPECT_EQ(data.cols, 9);
  EXPECT_EQ(data.indexing, "alphanumeric");
  EXPECT_EQ(data.meta.get("display_key"), Value("short_name"));
  EXPECT_EQ(data.layout.get("box_tags").get("2"), Value("Media"));

  // Integer ids only; id 1 and 7 share A1 and the later one holds the cell.
  std::vector<std::int64_t> ids;
  for (const auto& [id, record] : data.records_by_id) {
    ids.push_back(id);
    EXPECT_EQ(id_of(record), id);
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 6, 7}));

  // Display positions back to numbers; position 200 has no row letter and is left out.
  std::vector<std::pair<CellKey, std::int64_t>> cells;
  for (const auto& [key, record] : data.position_map) cells.emplace_back(key, id_of(record));
  const std::vector<std::pair<CellKey, std::int64_t>> expected = {
      {{1, 1}, 7}, {{1, 12}, 2}, {{2, 81}, 3}, {{3, 2}, -1}};
  EXPECT_EQ(cells, expected);
  EXPECT_EQ(data.record_at(CellKey{3, 2})->get("id"), Value("x7"));
  EXPECT_EQ(data.record_at(CellKey{1, 2}), nullptr);
}

TEST_F(OverviewDataTest, CountsBoxesTotalsAndFields) {
  const Value response = stats();
  const OverviewData data = read_overview_data(response);
  EXPECT_EQ(data.box_numbers, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(data.box_stats.at(1), (BoxStats{2, 79, 81}));
  EXPECT_EQ(data.box_stats.at(2), (BoxStats{1, 80, 81}));
  EXPECT_EQ(data.total_records, 6);
  EXPECT_EQ(data.total_occupied, 5);
  EXPECT_EQ(data.total_empty, 238);
  EXPECT_NEAR(data.occupancy_rate, 2.0576, 1e-3);
  EXPECT_FALSE(data.include_inactive);

  EXPECT_EQ(data.display_key, "short_name");
  EXPECT_EQ(data.color_key, "cell_line");
  EXPECT_EQ(data.color_options, vlist({"HeLa", "K562"}));
  std::vector<std::string> keys;
  for (const Value& f : data.effective_fields.as_list()) keys.emplace_back(f.get("key").as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"cell_line", "note", "short_name", "passage"}));
  using Labels = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(data.field_labels,
            (Labels{{"cell_line", "Cell line"}, {"note", "Note"}, {"short_name", "Short name"}, {"passage", "Passage"}}));
  EXPECT_EQ(field_labels_of(vlist({vmap({{"key", "a"}, {"label", "  "}}), vmap({{"label", "no key"}}), Value("x")})),
            (Labels{{"a", "a"}}));
}

TEST_F(OverviewDataTest, TakenOutRecordsAreListedButHoldNoCell) {
  const Value response = stats(true);
  const OverviewData data = read_overview_data(response);
  EXPECT_TRUE(data.include_inactive);
  EXPECT_EQ(data.records->size(), 7u);
  EXPECT_EQ(data.total_records, 7);
  ASSERT_TRUE(data.records_by_id.count(4));
  for (const auto& [key, record] : data.position_map) EXPECT_NE(id_of(record), 4);
}

TEST_F(OverviewDataTest, NumericLayoutsKeepEveryConvertiblePosition) {
  write(overview_document(standard_records(), overview_layout("numeric")));
  const Value response = stats();
  const OverviewData data = read_overview_data(response);
  EXPECT_EQ(data.indexing, "numeric");
  // 200 is outside the grid but is a number: it stays (no cell will ask for it).
  EXPECT_EQ(id_of(data.record_at(CellKey{3, 200})), 6);
  EXPECT_EQ(id_of(data.record_at(CellKey{1, 12})), 2);
}

TEST_F(OverviewDataTest, RecordsWithCellsThatDoNotConvertAreSkipped) {
  Value response = stats();
  Value& records = response["result"]["inventory_preview"];
  records.push_back(overview_record(20, 1, "Z1", vmap({})));     // no such row
  records.push_back(overview_record(21, 1, "A0", vmap({})));     // no such column
  records.push_back(overview_record(22, "no box", "A3", vmap({})));
  records.push_back(overview_record(23, 0, "A4", vmap({})));      // box 0 is no cell
  records.push_back(overview_record(24, 1, "", vmap({})));
  records.push_back(overview_record(25, true, "A5", vmap({})));
  records.push_back(overview_record(26, 2, "c4", vmap({})));      // lower-case row letter reads
  records.push_back(overview_record(27, 2, 7, vmap({})));         // a number as it is
  records.push_back(Value("not a record"));
  const OverviewData data = read_overview_data(response);
  EXPECT_EQ(data.position_map.size(), 6u);
  EXPECT_EQ(id_of(data.record_at(CellKey{2, 22})), 26);
  EXPECT_EQ(id_of(data.record_at(CellKey{2, 7})), 27);
  for (std::int64_t id : {20, 21, 22, 23, 24, 25}) EXPECT_TRUE(data.records_by_id.count(id)) << id;
}

// Records in no order: ids repeated, cells repeated inside and outside the
// grid, boxes the grid does not have. Both maps come out ascending, the later
// record of a clash holding its id or its cell, and off-grid cells interleave
// with the grid's by key.
TEST_F(OverviewDataTest, MapsAreAscendingAndTheLaterRecordWinsInAnyFileOrder) {
  write(overview_document(Value::make_list(), overview_layout("numeric")));
  Value response = stats();
  Value& records = response["result"]["inventory_preview"];
  records.push_back(overview_record(30, 3, 5, vmap({})));
  records.push_back(overview_record(12, 2, 81, vmap({})));
  records.push_back(overview_record(40, 3, 90, vmap({})));   // past box 3's last cell
  records.push_back(overview_record(12, 1, 4, vmap({})));    // id 12 again: this one is kept
  records.push_back(overview_record(5, 0, 1, vmap({})));     // box 0 is no cell
  records.push_back(overview_record(7, 4, 2, vmap({})));     // a box the grid does not have
  records.push_back(overview_record(8, 2, 81, vmap({})));    // takes 2-81 from the first id 12
  records.push_back(overview_record(9, 4, 2, vmap({})));     // takes 4-2 from id 7
  records.push_back(overview_record(41, 3, 90, vmap({})));   // takes 3-90 from id 40
  records.push_back(overview_record(1, 1, 1, vmap({})));
  const OverviewData data = read_overview_data(response);

  std::vector<std::pair<std::int64_t, std::int64_t>> by_id;
  for (const auto& [id, record] : data.records_by_id) by_id.emplace_back(id, to_int(record->get("box")).value_or(-1));
  EXPECT_EQ(by_id, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                       {1, 1}, {5, 0}, {7, 4}, {8, 2}, {9, 4}, {12, 1}, {30, 3}, {40, 3}, {41, 3}}));

  std::vector<std::pair<CellKey, std::int64_t>> cells;
  for (const auto& [key, record] : data.position_map) cells.emplace_back(key, id_of(record));
  const std::vector<std::pair<CellKey, std::int64_t>> expected = {
      {{1, 1}, 1}, {{1, 4}, 12}, {{2, 81}, 8}, {{3, 5}, 30}, {{3, 90}, 41}, {{4, 2}, 9}};
  EXPECT_EQ(cells, expected);
  for (const auto& [key, id] : expected) EXPECT_EQ(id_of(data.record_at(key)), id) << key.box << "-" << key.position;
  EXPECT_EQ(data.record_at(CellKey{2, 80}), nullptr);
}

// Enough records to be read in parts: ids and cells repeat across the parts'
// borders, some cells are off the grid. The maps equal the ones made record by
// record in file order.
TEST(OverviewDataLargeTest, ManyRecordsGiveTheMapsOfOneWalkInFileOrder) {
  constexpr int kRecords = 40000;
  Value records = Value::make_list();
  records.as_list().reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    const std::int64_t box = i % 97 == 0 ? 301 : 1 + (i * 31) % 300;      // box 301 is not in the grid
    const std::int64_t position = i % 89 == 0 ? 85 : 1 + (i * 13) % 81;  // 85 is past a box's last cell
    records.push_back(vmap({{"id", (i * 7919) % 30000}, {"box", box}, {"position", position}, {"n", i}}));
  }
  const Value response =
      vmap({{"ok", true},
            {"result", vmap({{"layout", vmap({{"rows", 9}, {"cols", 9}, {"box_count", 300}})},
                             {"inventory_preview", std::move(records)}})}});
  const OverviewData data = read_overview_data(response);

  std::map<std::int64_t, const Value*> ids;
  std::map<CellKey, const Value*> cells;
  for (const Value& r : response.get("result").get("inventory_preview").as_list()) {
    ids.insert_or_assign(r.get("id").as_int(), &r);
    cells.insert_or_assign(CellKey{r.get("box").as_int(), r.get("position").as_int()}, &r);
  }
  using Ids = std::vector<std::pair<std::int64_t, const Value*>>;
  using Cells = std::vector<std::pair<CellKey, const Value*>>;
  EXPECT_EQ(Ids(data.records_by_id.begin(), data.records_by_id.end()), Ids(ids.begin(), ids.end()));
  EXPECT_EQ(Cells(data.position_map.begin(), data.position_map.end()), Cells(cells.begin(), cells.end()));
  for (const auto& [key, record] : cells) ASSERT_EQ(data.record_at(key), record) << key.box << "-" << key.position;
}

TEST_F(OverviewDataTest, FallsBackToTheInnerMetaTheMetaLayoutAndTheDefaults) {
  Value response = stats();
  Value& result = response["result"];
  result.set("meta", Value::make_map());
  result.set("layout", Value::make_map());
  result["stats"].erase("boxes");
  result.erase("record_count");
  result["stats"]["overall"].erase("total_empty");
  OverviewData data = read_overview_data(response);
  EXPECT_EQ(data.display_key, "short_name");  // from data.meta
  EXPECT_EQ(data.indexing, "alphanumeric");   // from meta.box_layout
  EXPECT_EQ(data.box_numbers, (std::vector<std::int64_t>{1, 2, 3}));  // the layout's boxes
  EXPECT_EQ(data.box_stats.at(2), (BoxStats{0, 81, 81}));
  EXPECT_EQ(data.total_records, 6);  // the records listed
  EXPECT_EQ(data.total_empty, 0);

  // Box numbers come from the stats keys, ascending, when there are any.
  response = stats();
  Value boxes = Value::make_map();
  boxes.set("10", vmap({{"occupied", 3}}));
  boxes.set("2", vmap({{"occupied", 1}, {"empty", 8}, {"total", 9}}));
  boxes.set("x", vmap({}));
  response["result"]["stats"].set("boxes", boxes);
  data = read_overview_data(response);
  EXPECT_EQ(data.box_numbers, (std::vector<std::int64_t>{2, 10}));
  EXPECT_EQ(data.box_stats.at(10), (BoxStats{3, 81, 81}));
  EXPECT_EQ(data.box_stats.at(2), (BoxStats{1, 8, 9}));
  // Cells are found whether or not their box is one of the grid's boxes.
  EXPECT_EQ(id_of(data.record_at(CellKey{2, 81})), 3);
  EXPECT_EQ(id_of(data.record_at(CellKey{1, 1})), 7);
  EXPECT_EQ(data.record_at(CellKey{10, 1}), nullptr);
  EXPECT_EQ(data.record_at(CellKey{2, 82}), nullptr);

  // Data put together by hand is looked up in its map.
  OverviewData by_hand;
  const Value record = vmap({{"id", 5}});
  by_hand.position_map[CellKey{1, 3}] = &record;
  EXPECT_EQ(by_hand.record_at(CellKey{1, 3}), &record);
  EXPECT_EQ(by_hand.record_at(CellKey{1, 4}), nullptr);

  // Without a layout anywhere the grid is 9 x 9; without records the list is empty, not missing.
  const OverviewData bare = read_overview_data(vmap({{"ok", true}, {"result", vmap({})}}));
  EXPECT_EQ(bare.rows, 9);
  EXPECT_EQ(bare.cols, 9);
  ASSERT_NE(bare.records, nullptr);
  EXPECT_TRUE(bare.records->empty());
  EXPECT_TRUE(bare.position_map.empty());
}

TEST_F(OverviewDataTest, ALayoutOfOtherDimensions) {
  Value layout = vmap({{"rows", 26}, {"cols", 26}, {"box_count", 2}, {"indexing", "numeric"}});
  write(overview_document(vlist({overview_record(1, 2, 676, vmap({{"stored_at", "2024-01-02"}}))}), layout));
  const Value response = stats();
  const OverviewData data = read_overview_data(response);
  EXPECT_EQ(data.rows, 26);
  EXPECT_EQ(data.cols, 26);
  EXPECT_EQ(data.box_numbers, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(id_of(data.record_at(CellKey{2, 676})), 1);
  EXPECT_EQ(data.box_stats.at(1), (BoxStats{0, 676, 676}));
}

TEST(RecordDateTest, TheCanonicalNameComesFirst) {
  EXPECT_EQ(record_date(vmap({{"stored_at", "2024-01-02"}, {"frozen_at", "2020-01-01"}})), Value("2024-01-02"));
  EXPECT_EQ(record_date(vmap({{"frozen_at", "2020-01-01"}})), Value("2020-01-01"));
  EXPECT_EQ(record_date(vmap({{"stored_at", ""}, {"frozen_at", "2020-01-01"}})), Value("2020-01-01"));
  EXPECT_TRUE(record_date(vmap({{"stored_at", Value()}})).is_null());
}

TEST_F(OverviewDataTest, TheCacheKeyFollowsTheFile) {
  const auto key = stats_cache_key(dataset(), false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->path, dataset().string());
  EXPECT_EQ(key->size, static_cast<std::int64_t>(fs::file_size(dataset())));
  EXPECT_EQ(stats_cache_key(dataset(), false), key);
  EXPECT_NE(stats_cache_key(dataset(), true), key);

  // Same size, another modification time.
  fs::last_write_time(dataset(), fs::last_write_time(dataset()) - std::chrono::seconds(5));
  const auto touched = stats_cache_key(dataset(), false);
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->size, key->size);
  EXPECT_NE(touched->mtime_ns, key->mtime_ns);
  EXPECT_NE(touched, key);

  // Same modification time, another size.
  const auto mtime = fs::last_write_time(dataset());
  { std::ofstream(dataset(), std::ios::app) << "# more\n"; }
  fs::last_write_time(dataset(), mtime);
  const auto grown = stats_cache_key(dataset(), false);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->mtime_ns, touched->mtime_ns);
  EXPECT_NE(grown, touched);

  // A relative path names the same file by its absolute path.
  const fs::path cwd = fs::current_path();
  fs::current_path(dataset_dir());
  const auto relative = stats_cache_key("inventory.yaml", false);
  fs::current_path(cwd);
  EXPECT_EQ(relative, grown);

  EXPECT_FALSE(stats_cache_key(dataset_dir() / "gone.yaml", false));
  EXPECT_FALSE(stats_cache_key(dataset_dir(), false));
}

TEST_F(OverviewDataTest, TheResponseCacheHoldsOneEntry) {
  StatsResponseCache cache;
  const StatsCacheKey a{"/a", 1, 2, false};
  const StatsCacheKey b{"/a", 1, 2, true};
  EXPECT_EQ(cache.find(a), nullptr);
  const Value first = stats();
  cache.store(a, first);
  ASSERT_NE(cache.find(a), nullptr);
  EXPECT_EQ(*cache.find(a), first);
  EXPECT_EQ(cache.find(b), nullptr);
  cache.store(b, vmap({{"ok", true}}));
  EXPECT_EQ(cache.find(a), nullptr);
  EXPECT_EQ(*cache.find(b), vmap({{"ok", true}}));
  cache.clear();
  EXPECT_EQ(cache.find(b), nullptr);
  EXPECT_TRUE(cache.empty());
}

}  // namespace
}  // namespace tundrel::overview
