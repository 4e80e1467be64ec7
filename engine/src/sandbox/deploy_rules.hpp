#pragma once
// What keeps a run from changing what a stored deploy command runs: the variables it may not
// set, the places its program and the paths it names may not lie in, and the folders runs can
// change (one list, shared by the deploy checks and the turn).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::sandbox {

// Names that change which program or library runs (compared in ASCII upper case).
bool deploy_env_name_forbidden(std::string_view name);

// True when a path the command or its values name lies where a run could change it: in a run
// place, or (outside the system program folders) in a folder of fewer than four components, or
// outside `allowed_roots` when those are given. Paths in `cache` are the command's own.
bool deploy_paths_unsafe(const std::vector<std::string>& command, const std::vector<std::string>& env_values,
                         const std::vector<std::string>& run_places,
                         const std::optional<std::vector<std::string>>& allowed_roots, const std::string& cache);

// The folders the stored deploy commands of the data folder name (none for a missing file).
std::vector<std::string> deploy_allowed_roots(const std::string& data_dir);

// The temporary folders every program may write, canonical where they exist; on Linux also
// /var/tmp, /dev/shm and the session's runtime folder.
std::vector<std::string> writable_temp_folders();

// The tool and cache folders agent programs write in the home folder, canonical as far as they
// exist (not de-duplicated).
std::vector<std::string> home_tool_folders(const std::string& home);

}  // namespace pellakin::sandbox
