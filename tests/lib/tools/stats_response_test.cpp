// The statistics response compared whole (keys, order, kinds, shown texts)
// with one built the plain way: every record copied, the occupancy and the
// colour counts from their own walks, and positions rendered over the finished
// tree. The tool builds the same response in one pass over the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/helpers.h"
#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"
#include "lib/document/inventory_stats.h"
#include "lib/store/file_store_fixture.h"
#include "lib/tool_api/position_render.h"
#include "lib/tool_api/tool_response.h"
#include "lib/tools/read_tools.h"

namespace tundrel::test {
namespace {

// Labels are counted in first-seen order: the vector holds the counts and the map finds a label's
// place in it. HeLa, K562, K562, HeLa, Vero gives HeLa 2, K562 2, Vero 1, with the tie left in the
// order of first sight.
Value counts_by(const std::vector<const Value*>& records, const std::string& key) {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  std::map<std::string, std::size_t> index;
  for (const Value* r : records) {
    const Value* v = r->find(key);
    // A record without the key shares the label "Unknown" with a record whose value is that very
    // text. In mixed_records, ids 10 and 13 therefore add to one count.
    std::string label = v ? v->text() : "Unknown";
    auto it = index.find(label);
    if (it == index.end()) {
      // counts.size() is read before the new entry is appended, so it is the index that entry will
      // get. Swapping the two lines would point each label one place too far.
      index.emplace(label, counts.size());
      counts.emplace_back(label, 1);
    } else {
      ++counts[it->second].second;
    }
  }
  // The sort must be stable, because the response is compared with its key order and tied labels
  // have to stay as first seen.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Value out = Value::make_map();
  for (auto& [label, n] : counts) out.set(label, n);
  return out;
}

// A whole of zero gives 0.0 instead of a division by zero. Dividing first and multiplying
// afterwards is kept on purpose as one fixed order, since another order can round the last bit
// differently.
double percent(std::int64_t part, std::int64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) * 100.0 : 0.0;
}

// Builds the expected response in plain steps: filter the records, work out occupancy and colour
// counts, fill either the one-box or the whole-inventory keys, then add the shared preview keys.
// An empty box means the whole inventory. The order of the set calls is part of the expectation,
// as key order is compared.
Value reference_stats(const Value& doc, bool include_inactive, bool full_records, std::optional<std::int64_t> box) {
  const Value& meta = doc.get("meta");
  const Value& layout = document_layout(doc);
  const Value& records = doc.get("inventory");
  std::vector<const Value*> counted;
  for (const Value& r : records.as_list())
    if (r.is_map() && (include_inactive || !r.get("position").is_null())) counted.push_back(&r);
  const std::string color_key = get_color_key(meta, records);
  // Occupancy is worked out from the whole inventory, not from the filtered list, so
  // include_inactive has no influence on it.
  const Value occupancy = compute_occupancy(records);
  const std::int64_t slots = get_total_slots(layout);
  Value result = vmap({{"data", vmap({{"meta", meta}})}, {"meta", meta}, {"layout", layout}});
  std::vector<const Value*> shown;
  if (box) {
    // A position or id that is no whole number sorts as 1000000000, which puts it behind smaller
    // values instead of dropping the record.
    auto key_of = [](const Value* r, std::string_view k) { return whole_number(r->get(k)).value_or(1000000000); };
    for (const Value* r : counted)
      if (whole_number(r->get("box")) == box) shown.push_back(r);
    // Records sharing a position are ordered by id: ids 3 and 8 both sit in box 2 at position 15,
    // so 3 comes first. A tie on both keys keeps file order.
    std::stable_sort(shown.begin(), shown.end(), [&](const Value* a, const Value* b) {
      if (key_of(a, "position") != key_of(b, "position")) return key_of(a, "position") < key_of(b, "position");
      return key_of(a, "id") < key_of(b, "id");
    });
    // Taken from the occupancy map and not from shown, which may also hold taken-out records.
    // box_occupied and box_record_count can therefore differ. The map is keyed by the box number
    // as text.
    const std::int64_t occupied = static_cast<std::int64_t>(occupancy.get(std::to_string(*box)).size());
    Value in_box = Value::make_list();
    for (const Value* r : shown) in_box.push_back(*r);
    const Value counts = counts_by(shown, color_key);
    result.set("box", *box);
    result.set("box_total_slots", slots);
    result.set("box_occupied", occupied);
    // Clamped at zero, so a box with more occupants listed than it has slots does not report a
    // negative number of empty ones.
    result.set("box_empty", std::max<std::int64_t>(0, slots - occupied));
    result.set("box_occupancy_rate", percent(occupied, slots));
    result.set("box_record_count", static_cast<std::int64_t>(shown.size()));
    result.set("box_records", in_box);
    result.set("cell_lines", counts);
    result.set("field_value_counts", vmap({{"key", color_key}, {"counts", counts}}));
    result.set("record_count", static_cast<std::int64_t>(shown.size()));
  } else {
    shown = counted;
    // Four boxes of 9 x 9, for example, give 4 * 81 = 324.
    const std::int64_t capacity = get_box_count(layout) * slots;
    std::int64_t occupied = 0;
    Value boxes = Value::make_map();
    // Only boxes named by the layout are added up. A record in any other box can show in the
    // occupancy map but does not raise the total.
    for (std::int64_t b : get_box_numbers(layout)) {
      const std::int64_t o = static_cast<std::int64_t>(occupancy.get(std::to_string(b)).size());
      occupied += o;
      boxes.set(std::to_string(b), vmap({{"occupied", o},
                                         {"empty", std::max<std::int64_t>(slots - o, 0)},
                                         {"total", slots},
                                         {"rate", percent(o, slots)}}));
    }
    const std::int64_t empty = std::max<std::int64_t>(0, capacity - occupied);
    const Value counts = counts_by(counted, color_key);
    result.set("occupancy", occupancy);
    result.set("stats", vmap({{"overall", vmap({{"total_occupied", occupied},
                                               {"total_empty", empty},
                                               {"total_capacity", capacity},
                                               {"occupancy_rate", percent(occupied, capacity)}})},
                             {"boxes", boxes},
                             {"cell_lines", counts}}));
    result.set("total_slots", capacity);
    result.set("slots_per_box", slots);
    result.set("total_occupied", occupied);
    result.set("total_empty", empty);
    result.set("total_capacity", capacity);
    result.set("occupancy_rate", percent(occupied, capacity));
    result.set("boxes", boxes);
    result.set("cell_lines", counts);
    result.set("field_value_counts", vmap({{"key", color_key}, {"counts", counts}}));
    result.set("record_count", static_cast<std::int64_t>(counted.size()));
  }
  result.set("include_inactive", include_inactive);
  result.set("full_records_for_gui", full_records);
  // The preview is all or nothing: the full list, or no inventory_preview key at all. The limit is
  // held against shown, so asking for one box can bring a preview back where the whole inventory
  // is too long, and full_records lifts the limit.
  if (full_records || shown.size() <= static_cast<std::size_t>(INVENTORY_PREVIEW_LIMIT)) {
    Value preview = Value::make_list();
    for (const Value* r : shown) preview.push_back(*r);
    result.set("inventory_preview", preview);
    result.set("inventory_omitted", false);
    result.set("inventory_limit", INVENTORY_PREVIEW_LIMIT);
  } else {
    result.set("inventory_omitted", true);
    result.set("inventory_omitted_reason", "record_count_exceeds_limit");
    result.set("inventory_limit", INVENTORY_PREVIEW_LIMIT);
    result.set("next_actions", vlist({"Call generate_stats with box=<box_id> to inspect one box.",
                                      "Use search_records with a non-empty query and structured filters for "
                                      "targeted lookup."}));
  }
  // Positions are rendered last, over the finished tree, so this step also meets position-named
  // keys nested in events, previews and counts.
  return format_positions_in_payload(tool_success(result), layout);
}

Value fields() {
  return vlist({vmap({{"key", "cell_line"}, {"label", "Cell line"}, {"type", "str"}}),
                vmap({{"key", "short_name"}, {"label", "Short name"}, {"type", "str"}})});
}

// With with_color_key false the meta has no color_key, which leaves get_color_key to find one from
// the meta and the records it is given.
Value doc_of(Value box_layout, Value records, bool with_color_key = true) {
  Value meta = vmap({{"version", "1.0"}, {"box_layout", std::move(box_layout)}, {"custom_fields", fields()}});
  if (with_color_key) meta.set("color_key", "cell_line");
  return vmap({{"meta", std::move(meta)}, {"inventory", std::move(records)}});
}

Value takeout(const char* date, Value positions) {
  return vlist({vmap({{"date", date}, {"action", "takeout"}, {"positions", std::move(positions)}})});
}

// Records that reach every branch: taken out with its event, legacy date and
// event names only, a position list and a position field of its own, two
// records on one slot, a box and a position given as text, a real-number
// position, a box outside the layout, positions outside the box, a missing,
// a numeric, a boolean and a position-named colour value, boxes below 1, far
// above the layout and not whole, a position far past any box, and a stray
// item that is no record.
Value mixed_records() {
  // The slot is cleared, so the 4 this record used to hold survives only inside its event.
  Value gone = vmap({{"id", 4}, {"box", 1}, {"position", Value()}, {"cell_line", "HEK293"}, {"stored_at", "2024-02-01"}});
  gone.set("storage_events", takeout("2025-01-02", vlist({4})));
  Value legacy = vmap({{"id", 5}, {"box", 2}, {"position", Value()}, {"cell_line", "HeLa"}, {"frozen_at", "2023-05-06"}});
  legacy.set("thaw_events", takeout("2024-07-08", vlist({12, 13})));
  Value legacy_active = vmap({{"id", 6}, {"box", 2}, {"position", 10}, {"cell_line", "HeLa"}, {"frozen_at", "2023-05-06"}});
  // Position-like keys sit beside the real position here: a list mixing numbers, a text and a
  // null, and a to_position. The passage of 12 is a plain number under an ordinary key next to
  // them.
  Value listed = vmap({{"id", 7}, {"box", 1}, {"position", 20}, {"cell_line", "K562"}, {"stored_at", "2024-03-03"},
                       {"positions", vlist({20, 21, "C3", Value()})}, {"to_position", 30}, {"passage", 12}});
  listed.set("storage_events", vlist({vmap({{"date", "2024-03-04"}, {"action", "move"}, {"from_position", 2},
                                             {"to_position", 20}, {"positions", vlist({2})}})}));
  // Ids 11 and 12 have "position" as their colour value, so the counts get a key of that name
  // whose value is a count. Position 81 is the last slot of a 9 x 9 box, while 200 lies outside
  // both 9 x 9 and 26 x 4, which has 104 slots.
  return vlist({
      vmap({{"id", 1}, {"box", 1}, {"position", 1}, {"cell_line", "HeLa"}, {"short_name", "first vial of the batch"},
            {"stored_at", "2024-01-02"}}),
      vmap({{"id", 2}, {"box", 1}, {"position", 81}, {"cell_line", "HEK293"}, {"stored_at", "2024-01-03"}}),
      vmap({{"id", 3}, {"box", 2}, {"position", 15}, {"cell_line", "HeLa"}, {"stored_at", "2024-01-04"}}),
      gone,
      legacy,
      legacy_active,
      listed,
      vmap({{"id", 8}, {"box", 2}, {"position", 15}, {"cell_line", "HEK293"}, {"stored_at", "2024-01-05"}}),
      vmap({{"id", 9}, {"box", "3"}, {"position", "4"}, {"cell_line", 7}, {"stored_at", "2024-01-06"}}),
      vmap({{"id", 10}, {"box", 3}, {"position", 5.0}, {"stored_at", "2024-01-07"}}),
      vmap({{"id", 11}, {"box", 9}, {"position", 3}, {"cell_line", "position"}, {"stored_at", "2024-01-08"}}),
      vmap({{"id", 12}, {"box", 1}, {"position", 0}, {"cell_line", "position"}, {"stored_at", "2024-01-09"}}),
      vmap({{"id", 13}, {"box", 1}, {"position", 200}, {"cell_line", "Unknown"}, {"stored_at", "2024-01-10"}}),
      vmap({{"id", 14}, {"position", 6}, {"cell_line", "HeLa"}, {"stored_at", "2024-01-11"}}),
      vmap({{"id", 15}, {"box", 5000}, {"position", 2}, {"cell_line", "HeLa"}, {"stored_at", "2024-01-12"}}),
      vmap({{"id", 16}, {"box", -2}, {"position", 3}, {"cell_line", "HeLa"}, {"stored_at", "2024-01-13"}}),
      vmap({{"id", 17}, {"box", 0}, {"position", 5000}, {"cell_line", "HeLa"}, {"stored_at", "2024-01-14"}}),
      vmap({{"id", 18}, {"box", 2.5}, {"position", 7}, {"cell_line", "HeLa"}, {"stored_at", "2024-01-15"}}),
      vmap({{"id", 19}, {"box", 3}, {"position", 8}, {"cell_line", true}, {"stored_at", "2024-01-16"}}),
      "a stray line",
  });
}

// More records than a preview shows: three of every ten taken out.
Value many_records(int n) {
  const char* const lines[] = {"HeLa", "K562", "HEK293", "Vero"};
  Value out = Value::make_list();
  for (int i = 1; i <= n; ++i) {
    // Boxes fill 81 at a time: i = 81 is box 1 position 81 and i = 82 is box 2 position 1. With
    // 300 records the last one is box 4 position 57; with 25000 it is in box 309, far beyond the
    // three boxes of that layout.
    Value r = vmap({{"id", i}, {"box", 1 + (i - 1) / 81}, {"position", 1 + (i - 1) % 81},
                    {"cell_line", lines[i % 4]}, {"short_name", "vial number " + std::to_string(i)},
                    {"stored_at", "2024-01-01"}});
    // Numbers ending in 0, 1 or 2 are taken out, so 90 of 300 are inactive. The event keeps the
    // slot the record had.
    if (i % 10 < 3) {
      r.set("position", Value());
      r.set("storage_events", takeout("2025-01-01", vlist({1 + (i - 1) % 81})));
    }
    out.push_back(std::move(r));
  }
  return out;
}

Value alpha(Value l) {
  l.set("indexing", "alphanumeric");
  return l;
}

class StatsResponseTest : public FileStoreTest {};

TEST_F(StatsResponseTest, SameResponseAsTheFullCopyThenRenderWay) {
  struct Doc {
    const char* name;
    Value doc;
  };
  const Doc docs[] = {
      {"numeric", doc_of(layout(), mixed_records())},
      {"alphanumeric", doc_of(alpha(layout()), mixed_records())},
      {"alphanumeric 26 x 4, colour key from the fields", doc_of(alpha(layout(26, 4)), mixed_records(), false)},
      {"more than a preview", doc_of(layout(9, 9, vlist({1, 2, 3, 4})), many_records(300))},
      // Enough records for the copies to be made in parts, alphanumeric so every part renders positions.
      {"copied in parts", doc_of(alpha(layout(9, 9, vlist({1, 2, 3}))), many_records(25000))},
      {"no records", doc_of(layout(), Value::make_list())},
  };
  struct Request {
    Value box;
    std::optional<std::int64_t> box_number;
  };
  // The first member is what the request sends and the second is what the reference works with.
  // The text "2" must give the same answer as the number would.
  const Request requests[] = {{Value(), std::nullopt}, {1, 1}, {"2", 2}};
  for (const Doc& d : docs) {
    put(dataset(), d.doc);
    // The reference reads the document back through the store and does not use d.doc, so both
    // sides start from what the file yields after loading.
    const ValuePtr loaded = store.load_yaml(dataset(), READONLY);
    for (const Request& req : requests)
      for (bool inactive : {false, true})
        for (bool full : {true, false}) {
          SCOPED_TRACE(std::string(d.name) + " box " + req.box.text() + (inactive ? " inactive" : "") +
                       (full ? " full" : ""));
          Value request = vmap({{"include_inactive", inactive}, {"full_records_for_gui", full}});
          // A null box means the key is left out of the request, not sent as null.
          if (!req.box.is_null()) request.set("box", req.box);
          const Value got = tool_generate_stats(dataset(), request, context());
          ASSERT_EQ(got.get("ok"), Value(true)) << got.debug_string();
          const Value want = reference_stats(*loaded, inactive, full, req.box_number);
          // Six documents, three box choices and two flags of two values each make 72 comparisons.
          // A mismatch lets the rest go on, whereas a failed response ends the test at the ASSERT
          // above.
          EXPECT_TRUE(got.identical(want)) << "got  " << got.debug_string() << "\nwant " << want.debug_string();
        }
  }
}

}  // namespace
}  // namespace tundrel::test
