#pragma once
// Saving the owner's project folders (dev folders) and removing one with what hangs on it: its
// deploy command, and the coding agents that worked in the current one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/connector/dev_folders.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::connector {

inline constexpr std::string_view kFolderNotSaved = "The folder could not be saved.";
inline constexpr std::size_t kMostDevFolders = 20;

// "connector.devFolders" as compact JSON in list order, then the older single key emptied.
// Nothing, or "The folder could not be saved.".
std::optional<std::string> apply_dev_folders(core::Core& core, const std::vector<DevFolder>& folders);

// True when a folder had that id; its deploy command goes with it, and when it was the current
// folder its coding agents get their own workspace again. The save's error text.
Result<bool> remove_dev_folder(core::Core& core, std::string_view id);

// The coding agents working in `path` get workspaces/<agent id> of the data folder and start
// new sessions.
void move_folder_workspaces(core::Core& core, std::string_view path);

// A fresh short id (rt::new_short_id) that no folder of the list has.
std::string new_dev_folder_id(const std::vector<DevFolder>& folders);

}  // namespace pellakin::connector
