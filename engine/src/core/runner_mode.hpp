#pragma once
// Whether the engine runs as the desktop app's runner: the runner host registers its data folder
// once at start; everything that behaves differently under the app asks here.
#include <filesystem>

namespace pellakin::core {

struct Core;

void register_runner_data_dir(const std::filesystem::path& data_dir);
// The engine state's data folder is a registered runner folder (compared without "." and "..").
bool runner_mode(const Core& core);

}  // namespace pellakin::core
