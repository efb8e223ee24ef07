// The box-layout workflow's bridge made of a tool dispatcher: the three box
// operations become tool calls, so they get the dispatcher's channel, the
// path guard and the write adapter like every other write of that surface.
#pragma once

#include "app_gui/application/box_layout_mutation.h"

namespace tundrel {

class ToolDispatcher;

// The returned operations keep a reference to `dispatcher`, which must outlive them.
BoxLayoutBridge box_layout_bridge_for(const ToolDispatcher& dispatcher);

}  // namespace tundrel
