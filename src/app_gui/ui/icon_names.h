// The icons the program uses, by constant. Each name is a file of the Lucide
// icon set; the build copies exactly the files named here into the resources,
// so a new icon is one line below.
#pragma once

namespace tundrel::Icons {

inline constexpr const char* PLUS = "plus";
inline constexpr const char* HELP_CIRCLE = "circle-help";
inline constexpr const char* COPY = "copy";
inline constexpr const char* SETTINGS = "settings";
inline constexpr const char* FILE_TEXT = "file-text";
inline constexpr const char* REFRESH_CW = "refresh-cw";
inline constexpr const char* GRID_3X3 = "grid-3x3";
inline constexpr const char* TABLE = "table";
inline constexpr const char* CHEVRON_DOWN = "chevron-down";
inline constexpr const char* CHEVRON_UP = "chevron-up";
inline constexpr const char* X = "x";
inline constexpr const char* ZOOM_IN = "zoom-in";
inline constexpr const char* ZOOM_OUT = "zoom-out";
inline constexpr const char* DOWNLOAD = "download";
inline constexpr const char* PLAY = "play";
inline constexpr const char* SQUARE = "square";
inline constexpr const char* TRASH = "trash";
inline constexpr const char* FILE_PLUS = "file-plus";
inline constexpr const char* FOLDER_OPEN = "folder-open";
inline constexpr const char* ROTATE_CCW = "rotate-ccw";
inline constexpr const char* MAXIMIZE_2 = "maximize-2";
inline constexpr const char* MAXIMIZE = "maximize";
inline constexpr const char* MINIMIZE = "minimize";
inline constexpr const char* SCAN = "scan";
inline constexpr const char* FILTER = "filter";
inline constexpr const char* LOCK = "lock";
inline constexpr const char* UNLOCK = "unlock";
inline constexpr const char* CHECK = "check";

}  // namespace tundrel::Icons
