#pragma once
// The user's folder that the engine's processes share with every sandboxed run (the heavy-build
// lock lives there): the same path inside a run and outside, writable in both.
#include <optional>
#include <string>

namespace pellakin::sandbox {

// "pellakin" in XDG_RUNTIME_DIR when that is an absolute folder of ours that nobody else may
// write in; otherwise "pellakin-{uid}" under `tmp_root`. Created 0700 and checked the same way;
// nothing when it cannot be had.
std::optional<std::string> shared_run_folder(const char* xdg_runtime_dir, const std::string& tmp_root = "/tmp");
// The same for this process's XDG_RUNTIME_DIR.
std::optional<std::string> shared_run_folder();

}  // namespace pellakin::sandbox
