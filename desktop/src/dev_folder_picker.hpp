#pragma once
// Adding a project folder for Dev: the owner picks a folder, which is checked (not the whole
// disk, the home folder, its settings or the system) before the engine is told.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

enum class DevFolderRefusal { NotAPlainPath, WholeDisk, Home, Library, Hidden, NotAFolder, System, AppData };
const char* dev_folder_refusal_name(DevFolderRefusal r);
const char* dev_folder_refusal_text(DevFolderRefusal r);

// Why `chosen` may not be Dev's folder, none when it may; the canonical path is what is checked.
std::optional<DevFolderRefusal> dev_folder_refusal(const std::filesystem::path& chosen,
                                                   const std::filesystem::path& home,
                                                   const std::optional<std::filesystem::path>& data_dir);

// True while the folder chooser shows.
inline std::atomic<bool> g_dev_folder_picker_open{false};

// Main thread. `asked`: the engine asked for the folder (the deploy window's flow) rather than
// the owner from the tray.
void open_dev_folder_picker(Shell& shell, bool asked);

}  // namespace pellakin::desktop
