#pragma once
// The owner's project folders (dev folders) that the service's coding agents may work in, kept
// in the settings, and where a thread works: its dev folder, else its ready worktree, else the
// agent's workspace.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/chat/thread.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::connector {

struct DevFolder {
  std::string id;  // 8 characters of 0-9 and a-f
  std::string path;
  bool operator==(const DevFolder&) const = default;
};

// A dev folder's label: the path's file name as text (invalid UTF-8 replaced), control characters
// and line breaks dropped, at most 80 characters; empty when the path has no file name.
std::string path_label_80(const std::filesystem::path& path);

// An object whose "id" follows the id rule and whose "path" is a non-empty text.
std::optional<DevFolder> dev_folder_from_json(const Json& value);

// From "connector.devFolders" (the older single "connector.devFolder" when that is missing or
// unreadable), at most 20. Takes the database lock; read afresh at every use.
std::vector<DevFolder> dev_folders(core::Core& core);

// threads.dev_folder_id of the thread; none without a row, a value or on a database error.
std::optional<std::string> thread_dev_folder_id(core::Core& core, int64_t thread_id);
// The thread when `wanted`, else none without touching the database.
std::optional<chat::Thread> find_thread(core::Core& core, bool wanted, int64_t thread_id);
bool worktree_ready(const chat::Thread& thread);
// The thread's ready worktree, else the workspace.
std::string choose_thread_path(std::string_view workspace, const std::optional<chat::Thread>& thread);

// The canonical HOME folder ("/var/empty" when unset or empty), as it is when it cannot be
// made canonical.
std::filesystem::path canonical_home_folder();

// One {"id","name","path"} object per folder, the path shortened to "~/..." under `home`, else
// to "…/" and its last two components; control characters dropped, at most 200 characters.
std::vector<Json> dev_folder_entries(const std::vector<DevFolder>& folders, const std::filesystem::path& home);

}  // namespace pellakin::connector
