// The program's read-only resources: translations (compiled in), icons and
// templates under `app_gui` of the resource root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tundrel {

// `src` of the project when running from a build tree, `share/tundrel` beside
// the executable's directory when installed, else the install directory.
std::filesystem::path resource_root();

// resource_root() / "app_gui" / relative.
std::filesystem::path resource_path(std::string_view relative);

// The text of `app_gui/<relative>`: the compiled-in copy when there is one,
// else the file under the resource root; nullopt when neither can be read.
std::optional<std::string> read_resource_text(std::string_view relative);

}  // namespace tundrel
