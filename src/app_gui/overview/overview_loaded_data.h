// One load of the overview: the stats response and the model read from it
// (which points into it), shared by the grid, the table, the operations
// panel and the one-entry load cache.
#pragma once

#include <string>
#include <vector>

#include "app_gui/overview/overview_data.h"
#include "lib/base/value.h"

namespace tundrel {

struct OverviewPanelLoadedData {
  Value response;
  overview::OverviewData view;
  std::vector<std::string> color_values;  // for the colour filter, found off the GUI thread
};

}  // namespace tundrel
