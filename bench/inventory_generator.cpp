/*
 * Builds a synthetic inventory document from one seeded random engine. It first marks about 15 in
 * 100 records as taken out, then sizes the boxes for the active rest and shuffles the slots of
 * those boxes. The record loop hands each active record the next shuffled slot, so no two share a
 * place. The draws all come from one engine in sequence, so adding, removing or reordering a draw
 * changes the rest of the document for a given seed.
 */
#include "inventory_generator.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tundrel::bench {

namespace {

const char* const kCellLines[] = {"HeLa", "HEK293T", "CHO-K1", "Jurkat", "MCF-7",
                                  "A549", "NIH-3T3", "K562",   "U2OS",   "Vero"};
const char* const kMedia[] = {"DMEM", "RPMI-1640", "MEM", "F-12K", "McCoy's 5A", "IMDM"};
const char* const kWords[] = {"frozen",   "in",      "10%",     "DMSO",   "after",    "passage", "recovered",
                              "well",     "checked", "mycoplasma", "negative", "from",  "lab",     "stock",
                              "clone",    "#3",      "sorted",  "GFP+",   "cells",    "low",     "viability",
                              "see",      "notebook", "p.",     "42",     "thawed",   "once",    "keep",
                              "for",      "project", "X:",      "high",   "density"};
const char* const kChineseNotes[] = {"复苏良好，细胞状态正常", "液氮罐A第二层", "支原体检测阴性", "备份样本，勿动"};

// Both ends are included, so callers pass an array's size minus 1 as the top index; lo must not
// exceed hi.
int uniform(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

Date random_date(std::mt19937& rng, int from_year, int to_year) {
  int y = uniform(rng, from_year, to_year);
  int m = uniform(rng, 1, 12);
  // Stopping at 28 keeps the date valid in each month, February included.
  int d = uniform(rng, 1, 28);
  return Date{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}

// Of 100 picks, 0 to 9 give a null note, 10 to 17 a Chinese one, and the other 82 join 3 to 11
// random words. Words such as "X:" and "#3" put a colon or a hash next to a space, which a YAML
// writer has to quote.
Value make_note(std::mt19937& rng) {
  int pick = uniform(rng, 0, 99);
  if (pick < 10) return Value();
  // The top index 3 is written out by hand and must follow the length of kChineseNotes.
  if (pick < 18) return Value(kChineseNotes[uniform(rng, 0, 3)]);
  std::string note;
  int words = uniform(rng, 3, 11);
  for (int i = 0; i < words; ++i) {
    if (i) note += ' ';
    note += kWords[uniform(rng, 0, static_cast<int>(std::size(kWords)) - 1)];
  }
  return Value(note);
}

}  // namespace

Value generate_inventory(int records, unsigned seed) {
  std::mt19937 rng(seed);
  if (records < 0) records = 0;
  std::vector<bool> taken(static_cast<std::size_t>(records));
  int active = 0;
  // vector<bool> yields proxy objects by value, which auto& could not bind to; auto&& can, and
  // assigning to t still sets the bit.
  for (auto&& t : taken) {
    t = uniform(rng, 0, 99) < 15;
    if (!t) ++active;
  }
  const int rows = 9, cols = 9, per_box = rows * cols;
  // Rounds up to whole boxes: 85 active records give (85 + 80) / 81 = 2 boxes. At least one box is
  // kept even with no active record, since the draw of a box below needs a range of 1 to 1 or
  // more.
  const int box_count = std::max(1, (active + per_box - 1) / per_box);
  std::vector<int> slots(static_cast<std::size_t>(box_count * per_box));
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<int>(i);
  std::shuffle(slots.begin(), slots.end(), rng);

  Value box_numbers = Value::make_list();
  box_numbers.as_list().reserve(static_cast<std::size_t>(box_count));
  for (int b = 1; b <= box_count; ++b) box_numbers.push_back(b);

  Value cell_line_options = Value::make_list();
  for (const char* c : kCellLines) cell_line_options.push_back(c);
  Value medium_options = Value::make_list();
  for (const char* m : kMedia) medium_options.push_back(m);

  Value meta = vmap({
      {"version", "1.0"},
      {"box_layout", vmap({{"rows", rows}, {"cols", cols}, {"box_count", box_count}, {"box_numbers", box_numbers}})},
      {"custom_fields",
       vlist({
           vmap({{"key", "cell_line"}, {"label", "Cell line"}, {"type", "str"}, {"required", true},
                 {"options", cell_line_options}}),
           vmap({{"key", "short_name"}, {"label", "Short name"}, {"type", "str"}}),
           vmap({{"key", "passage"}, {"label", "Passage"}, {"type", "int"}}),
           vmap({{"key", "medium"}, {"label", "Medium"}, {"type", "str"}, {"options", medium_options}}),
           vmap({{"key", "concentration"}, {"label", "Concentration (10^6/mL)"}, {"type", "float"}}),
       })},
      {"display_key", "short_name"},
      {"color_key", "cell_line"},
  });

  List inventory;
  inventory.reserve(static_cast<std::size_t>(records));
  std::size_t next_slot = 0;
  for (int i = 0; i < records; ++i) {
    const char* cell_line = kCellLines[uniform(rng, 0, static_cast<int>(std::size(kCellLines)) - 1)];
    int box, position;
    if (taken[static_cast<std::size_t>(i)]) {
      // A taken-out record uses up no slot; its random place may coincide with an active record's.
      // The position shows up only in the takeout event, while the record itself keeps the box and
      // a null position.
      box = uniform(rng, 1, box_count);
      position = uniform(rng, 1, per_box);
    } else {
      int slot = slots[next_slot++];
      // Slots count from 0, boxes and positions from 1: slot 100 is box 2, position 20.
      box = slot / per_box + 1;
      position = slot % per_box + 1;
    }
    Date stored = random_date(rng, 2015, 2024);
    Map rec;
    rec.reserve(taken[static_cast<std::size_t>(i)] ? 11 : 10);
    rec.append("id", i + 1);
    rec.append("box", box);
    rec.append("position", taken[static_cast<std::size_t>(i)] ? Value() : Value(position));
    rec.append("cell_line", cell_line);
    rec.append("short_name", std::string(cell_line) + "-" + std::to_string(uniform(rng, 1, 999)));
    rec.append("passage", uniform(rng, 1, 40));
    rec.append("medium", kMedia[uniform(rng, 0, static_cast<int>(std::size(kMedia)) - 1)]);
    rec.append("concentration", uniform(rng, 5, 500) / 100.0);
    rec.append("note", make_note(rng));
    rec.append("stored_at", stored);
    if (taken[static_cast<std::size_t>(i)]) {
      // Starting a year after storage puts the takeout later than stored_at. Stored years end at
      // 2024, so the range never turns over: 2024 gives 2025 to 2025.
      Date out = random_date(rng, stored.year + 1, 2025);
      rec.append("storage_events",
                 vlist({vmap({{"date", out.to_string()}, {"action", "takeout"}, {"positions", vlist({position})}})}));
    }
    inventory.push_back(Value(std::move(rec)));
  }
  return vmap({{"meta", std::move(meta)}, {"inventory", Value(std::move(inventory))}});
}

}  // namespace tundrel::bench
