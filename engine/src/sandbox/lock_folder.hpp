#pragma once
// The user's folder of the engine's locks across processes (the heavy-build lock lives there).
// No run sees it: every profile covers it as it covers the data folder, and a run's own /tmp
// does not show it, so nothing of one agent's run there reaches another's.
#include <optional>
#include <string>

namespace pellakin::sandbox {

// "pellakin" in XDG_RUNTIME_DIR when that is an absolute folder of ours that nobody else may
// write in; otherwise "pellakin-{uid}" under `tmp_root`. Created 0700 and checked the same way;
// nothing when it cannot be had.
std::optional<std::string> user_lock_folder(const char* xdg_runtime_dir, const std::string& tmp_root = "/tmp");
// The same for this process's XDG_RUNTIME_DIR.
std::optional<std::string> user_lock_folder();

}  // namespace pellakin::sandbox
