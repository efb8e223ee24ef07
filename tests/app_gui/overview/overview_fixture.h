// A dataset on disk with custom fields, box tags and row-letter positions, and
// the generate_stats response the window's bridge gives for it.
#pragma once

#include <gtest/gtest.h>

#include "app_gui/overview/overview_data.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/store/file_store_fixture.h"

namespace tundrel::overview::test {

using tundrel::test::FileStoreTest;

inline Value overview_fields() {
  return vlist({vmap({{"key", "cell_line"}, {"label", "Cell line"}, {"type", "str"}, {"options", vlist({"HeLa", "K562"})}}),
                vmap({{"key", "short_name"}, {"label", "Short name"}, {"type", "str"}}),
                vmap({{"key", "passage"}, {"label", "Passage"}, {"type", "int"}})});
}

inline Value overview_layout(const char* indexing = "alphanumeric") {
  return vmap({{"rows", 9}, {"cols", 9}, {"box_count", 3}, {"box_numbers", vlist({1, 2, 3})}, {"indexing", indexing},
               {"box_tags", vmap({{"2", "Media"}})}});
}

inline Value overview_record(Value id, Value box, Value position, Value fields) {
  Value r = vmap({{"id", std::move(id)}, {"box", std::move(box)}, {"position", std::move(position)}});
  for (const auto& e : fields.as_map()) r.set(e.key(), e.value);
  return r;
}

inline Value overview_document(Value records, Value layout = overview_layout()) {
  Value meta = vmap({{"version", "1.0"},
                     {"box_layout", std::move(layout)},
                     {"custom_fields", overview_fields()},
                     {"display_key", "short_name"},
                     {"color_key", "cell_line"}});
  return vmap({{"meta", std::move(meta)}, {"inventory", std::move(records)}});
}

// Box 1: A1 (id 1, later overwritten by id 7), B3 (id 2, no short name);
// box 2: I9 (id 3, dated by its legacy name); box 3: A2 (an id that is no
// number) and position 200, which has no row letter; id 4 is taken out.
inline Value standard_records() {
  return vlist({
      overview_record(1, 1, 1, vmap({{"stored_at", "2024-01-02"}, {"cell_line", "HeLa"}, {"short_name", "H-1"},
                                     {"passage", 4}, {"note", "first"}})),
      overview_record(2, 1, 12, vmap({{"stored_at", "2024-02-03"}, {"cell_line", "K562"}, {"short_name", ""}})),
      overview_record(3, 2, 81, vmap({{"frozen_at", "2023-05-06"}, {"cell_line", "HeLa"}, {"short_name", "Deep"}})),
      overview_record(4, 1, Value(), vmap({{"stored_at", "2024-03-04"}, {"cell_line", "K562"}, {"short_name", "gone"},
                                           {"storage_events", vlist({vmap({{"date", "2024-04-01"}, {"action", "takeout"},
                                                                           {"positions", vlist({5})}})})}})),
      overview_record("x7", 3, 2, vmap({{"stored_at", "2024-01-05"}, {"cell_line", "HeLa"}, {"short_name", "odd"}})),
      overview_record(6, 3, 200, vmap({{"stored_at", "2024-01-06"}, {"cell_line", "HeLa"}, {"short_name", "far"}})),
      overview_record(7, 1, 1, vmap({{"stored_at", "2024-01-07"}, {"cell_line", "K562"}, {"short_name", "Later"}})),
  });
}

class OverviewDatasetTest : public FileStoreTest {
 protected:
  // The response of the bridge for the dataset as it is on disk now.
  Value stats(bool include_inactive = false) const {
    Value r = gui.call("generate_stats", dataset(), Value(), vmap({{"include_inactive", include_inactive}}));
    EXPECT_TRUE(r.get("ok").as_bool()) << r.debug_string();
    return r;
  }
  void write(const Value& doc) { put(dataset(), doc); }

  GuiToolBridge gui{store};
};

}  // namespace tundrel::overview::test
