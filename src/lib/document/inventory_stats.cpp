/*
 * Counts the occupied positions of boxes and turns low free space or a large file into warnings.
 * Both counters gather positions per box, then sort them and drop duplicates, but one goes by the
 * boxes found on records and the other by the boxes of the layout. The capacity warnings rest on
 * the layout statistics, while the size warning looks at the file alone. Warnings are first built
 * as Warning values; the get functions take only the line from them, and the emit functions also
 * report a notice.
 */
#include "lib/document/inventory_stats.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "lib/document/box_layout.h"
#include "lib/document/record_walk.h"
#include "lib/paths/runtime_config.h"

namespace tundrel {

namespace {

// An inventory that is not a list reads as no records, so the statistics show empty boxes instead
// of failing. The static list keeps the returned reference valid in that case; otherwise it points
// into the document, which must outlive it.
const List& records_of(const Value& document) {
  static const List empty;
  const Value& inventory = document.get("inventory");
  return inventory.is_list() ? inventory.as_list() : empty;
}

// An overflowing product becomes the largest 64-bit value instead of wrapping round, so an
// oversized layout does not report a negative total.
std::int64_t mul_sat(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::max() : out;
}

// Fixed-point text: 12.346 with two decimals gives "12.35". Text longer than 63 characters would
// be cut to fit the buffer.
std::string format_fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The box and position of a record (nullptr when absent), found in one walk
// over its keys: the first of each, as a lookup finds them.
struct BoxAndPosition {
  // Both pointers refer into the record's own map, so they hold only while that record lives and
  // is not changed.
  const Value* box = nullptr;
  const Value* position = nullptr;
  explicit BoxAndPosition(const Map& record) {
    for (const auto& e : record) {
      const std::string_view k = e.key();
      if (!box && k == "box") {
        box = &e.value;
      } else if (!position && k == "position") {
        position = &e.value;
      }
      if (box && position) break;
    }
  }
};

}  // namespace

Value compute_occupancy(const Value& records) {
  std::map<std::int64_t, std::vector<std::int64_t>> boxes;
  if (records.is_list()) {
    for (const Value& record : records.as_list()) {
      if (!record.is_map()) continue;
      auto box = to_int(record.get("box"));
      if (!box) continue;
      // The entry is made before the position is looked at; made later, a box whose records have
      // no position would be missing from the result.
      std::vector<std::int64_t>& positions = boxes[*box];
      const Value& position = record.get("position");
      if (position.is_null()) continue;
      if (auto pos = to_int(position)) positions.push_back(*pos);
    }
  }
  Map out;
  out.reserve(boxes.size());
  // The map is walked in numeric order, so box 2 comes before box 10 although the keys are written
  // as text. Positions 3, 1, 3 come out as 1, 3.
  for (auto& [box, positions] : boxes) {
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    List list;
    list.reserve(positions.size());
    for (std::int64_t p : positions) list.emplace_back(p);
    out.append(std::to_string(box), Value(std::move(list)));
  }
  return Value(std::move(out));
}

Value collect_inventory_stats(const Value& document) {
  const Value& layout = document.get("meta").get("box_layout");
  const std::vector<std::int64_t> box_numbers = get_box_numbers(layout);
  const std::int64_t per_box = get_total_slots(layout);
  const List& records = records_of(document);

  // Distinct occupied positions per layout box.
  std::map<std::int64_t, std::vector<std::int64_t>> occupied;
  // Each layout box gets its entry up front, which lets the lookup below tell layout boxes from
  // others: with boxes 1 to 5, a record in box 7 finds no entry and is not counted.
  for (std::int64_t b : box_numbers) occupied[b];
  // The records of one box usually come together: the last box found is tried first.
  auto last = occupied.end();
  for (std::size_t i = 0; i < records.size(); ++i) {
    prefetch_records_ahead(records, i);
    const Value& record = records[i];
    if (!record.is_map()) continue;
    const BoxAndPosition found(record.as_map());
    if (!found.position || found.position->is_null()) continue;
    auto box = to_int(found.box ? *found.box : Value::null_value());
    auto pos = to_int(*found.position);
    // A record whose box or position does not convert to an integer fills no slot, yet it still
    // counts in record_count.
    if (!box || !pos) continue;
    // A box outside the layout leaves last at end(), which makes the next record search again.
    if (last == occupied.end() || last->first != *box) last = occupied.find(*box);
    if (last != occupied.end()) last->second.push_back(*pos);
  }

  std::int64_t total_occupied = 0;
  Map boxes;
  boxes.reserve(box_numbers.size());
  for (std::int64_t b : box_numbers) {
    std::vector<std::int64_t>& positions = occupied[b];
    std::sort(positions.begin(), positions.end());
    // Several records in one position fill one slot: positions 4, 4, 9 give a count of 2.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    const auto count = static_cast<std::int64_t>(positions.size());
    total_occupied += count;
    // Positions are not checked against the box size, so empty is held at zero: 83 distinct
    // positions in a box of 81 slots give 0, not -2.
    boxes.append(std::to_string(b), vmap({{"occupied", count},
                                          {"empty", std::max<std::int64_t>(per_box - count, 0)},
                                          {"total", per_box}}));
  }
  const std::int64_t total_slots = mul_sat(per_box, static_cast<std::int64_t>(box_numbers.size()));

  Map out;
  out.append("record_count", static_cast<std::int64_t>(records.size()));
  out.append("total_slots", total_slots);
  out.append("total_occupied", total_occupied);
  // Taken from the two totals rather than summed over the boxes, and held at zero in the same way.
  out.append("total_empty", std::max<std::int64_t>(total_slots - total_occupied, 0));
  out.append("boxes", Value(std::move(boxes)));
  return Value(std::move(out));
}

namespace {

// One warning with the values its line names: the audit log keeps the line,
// a notice carries both.
struct Warning {
  // A view owns no text, so the code must be a constant that outlives the warning.
  std::string_view code;
  Value params;
  std::string line;
};

std::vector<Warning> capacity_warnings(const Value& document, std::optional<std::int64_t> total_empty_threshold,
                                       std::optional<std::int64_t> box_empty_threshold) {
  const std::int64_t total_threshold =
      total_empty_threshold.value_or(runtime_config().total_empty_warning_threshold);
  const std::int64_t box_threshold = box_empty_threshold.value_or(runtime_config().box_empty_warning_threshold);
  const Value stats = collect_inventory_stats(document);

  std::vector<Warning> warnings;
  const std::int64_t total_empty = stats.get("total_empty").as_int();
  // The threshold itself already warns: with a threshold of 10, exactly 10 empty slots produce the
  // line. The box check below works the same way, and its lines follow this one in layout order.
  if (total_empty <= total_threshold)
    warnings.push_back({notice_codes::CAPACITY_TOTAL_LOW,
                        vmap({{"total_empty", total_empty}, {"threshold", total_threshold}}),
                        "容量预警: 全罐仅剩 " + std::to_string(total_empty) + " 个空位 (阈值 " +
                            std::to_string(total_threshold) + ")"});
  for (const auto& entry : stats.get("boxes").as_map()) {
    const std::int64_t empty = entry.value.get("empty").as_int();
    if (empty <= box_threshold)
      warnings.push_back({notice_codes::CAPACITY_BOX_LOW,
                          vmap({{"box", std::string(entry.key())}, {"empty", empty}, {"threshold", box_threshold}}),
                          "容量预警: 盒子 " + std::string(entry.key()) + " 仅剩 " + std::to_string(empty) +
                              " 个空位 (阈值 " + std::to_string(box_threshold) + ")"});
  }
  return warnings;
}

std::optional<Warning> yaml_size_warning(const std::filesystem::path& path, std::optional<double> threshold_mb) {
  const double threshold = threshold_mb.value_or(runtime_config().yaml_size_warning_mb);
  // With an error code these calls report failure instead of throwing, so a file that is missing
  // or cannot be read gives no warning and does not stop the caller.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  // 2621440 bytes give 2.5, shown as "2.50". The comparison uses the unrounded size, so 4.999
  // stays below a threshold of 5 although it would print as "5.00".
  const double size_mb = static_cast<double>(bytes) / 1048576.0;
  if (size_mb < threshold) return std::nullopt;
  const std::string name = path.filename().string();
  const std::string size_text = format_fixed(size_mb, 2);
  const std::string threshold_text = format_fixed(threshold, 1);
  return Warning{notice_codes::FILE_SIZE_LARGE,
                 vmap({{"file_name", name}, {"size_mb", size_text}, {"threshold_mb", threshold_text}}),
                 "文件体积预警: " + name + " 当前 " + size_text + " MB (阈值 " + threshold_text +
                     " MB)，建议归档长期不活动记录"};
}

// The lead is put only into the notice text; the line itself stays without it, as the audit log
// stores it.
void report_warning(const NoticeSink& notices, const Warning& w, std::string_view lead) {
  report_notice(notices, Notice{std::string(w.code), NoticeLevel::warning, w.params, std::string(lead) + w.line});
}

}  // namespace

std::vector<std::string> get_capacity_warnings(const Value& document, std::optional<std::int64_t> total_empty_threshold,
                                               std::optional<std::int64_t> box_empty_threshold) {
  std::vector<std::string> lines;
  for (Warning& w : capacity_warnings(document, total_empty_threshold, box_empty_threshold))
    lines.push_back(std::move(w.line));
  return lines;
}

std::vector<std::string> emit_capacity_warnings(const Value& document, const NoticeSink& notices,
                                                std::optional<std::int64_t> total_empty_threshold,
                                                std::optional<std::int64_t> box_empty_threshold) {
  std::vector<std::string> lines;
  for (Warning& w : capacity_warnings(document, total_empty_threshold, box_empty_threshold)) {
    // The notice is reported before the line is moved out, because its text is built from that
    // line.
    report_warning(notices, w, "[WARN] ");
    lines.push_back(std::move(w.line));
  }
  return lines;
}

std::optional<std::string> get_yaml_size_warning(const std::filesystem::path& path, std::optional<double> threshold_mb) {
  std::optional<Warning> w = yaml_size_warning(path, threshold_mb);
  if (!w) return std::nullopt;
  return std::move(w->line);
}

std::optional<std::string> emit_yaml_size_warning(const std::filesystem::path& path, const NoticeSink& notices,
                                                  std::optional<double> threshold_mb) {
  std::optional<Warning> w = yaml_size_warning(path, threshold_mb);
  if (!w) return std::nullopt;
  // Here too the notice must be built before the return moves the line away.
  report_warning(notices, *w, "⚠️  ");
  return std::move(w->line);
}

}  // namespace tundrel
