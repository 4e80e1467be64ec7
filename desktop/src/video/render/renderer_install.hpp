#pragma once
// The renderer script the app ships, put into the data folder where the render job starts it.
#include <filesystem>

#include "base/core/result.hpp"

namespace pellakin::desktop {

// Writes D/cv-render/src/index.js when it is missing or differs from the shipped one.
Status install_renderer_script(const std::filesystem::path& data_dir);

}  // namespace pellakin::desktop
