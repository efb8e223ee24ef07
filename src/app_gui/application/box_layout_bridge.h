// The box-layout workflow's bridge made of the GUI tool bridge: the three
// box operations become bridge calls, so they get the GUI's channel, the
// path guard and the write adapter like every other GUI write.
#pragma once

#include "app_gui/application/box_layout_mutation.h"

namespace tundrel {

class GuiToolBridge;

// The returned operations keep a reference to `bridge`, which must outlive them.
BoxLayoutBridge box_layout_bridge_for(const GuiToolBridge& bridge);

}  // namespace tundrel
