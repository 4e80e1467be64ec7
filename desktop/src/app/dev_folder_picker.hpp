#pragma once
// Adding a project folder for Dev: the owner picks a folder, which is checked (not the whole
// disk, the home folder, its settings or the system) before the engine is told.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

enum class DevFolderRefusal { NotAPlainPath, WholeDisk, Home, Library, Hidden, NotAFolder, System, AppData };
const char* dev_folder_refusal_name(DevFolderRefusal r);
const char* dev_folder_refusal_text(DevFolderRefusal r);

// What else a project folder must keep clear of: the folders the engine finds its programs in
// (agents could replace the owner's programs there) and the other accounts' home folders.
struct DevFolderSurroundings {
  std::vector<std::filesystem::path> program_folders;
  std::vector<std::filesystem::path> other_homes;
};
// From the engine child's PATH and the account list.
DevFolderSurroundings dev_folder_surroundings();

// Why `chosen` may not be Dev's folder, none when it may; the canonical path is what is checked.
std::optional<DevFolderRefusal> dev_folder_refusal(const std::filesystem::path& chosen,
                                                   const std::filesystem::path& home,
                                                   const std::optional<std::filesystem::path>& data_dir);
std::optional<DevFolderRefusal> dev_folder_refusal(const std::filesystem::path& chosen,
                                                   const std::filesystem::path& home,
                                                   const std::optional<std::filesystem::path>& data_dir,
                                                   const DevFolderSurroundings& around);
// The rules for a folder already resolved (`canonical`), with `home` and `data_dir` resolved.
std::optional<DevFolderRefusal> classify_dev_folder(const std::filesystem::path& canonical,
                                                    const std::filesystem::path& home,
                                                    const std::optional<std::filesystem::path>& data_dir,
                                                    const DevFolderSurroundings& around);

// True while the folder chooser shows.
inline std::atomic<bool> g_dev_folder_picker_open{false};

// Main thread. `asked`: the engine asked for the folder (the deploy window's flow) rather than
// the owner from the tray.
void open_dev_folder_picker(Shell& shell, bool asked);

}  // namespace pellakin::desktop
