#pragma once
// The search path that outside programs get and that the engine searches for programs.
#include <optional>
#include <string>

namespace pellakin::rt {

// The inherited PATH extended by the usual developer-tool and Node.js version-manager folders.
// Computed once per process.
const std::string& discover_login_path();

// The computation itself, from explicit inputs (tests call it directly).
std::string build_login_path(const std::optional<std::string>& path, const std::optional<std::string>& home,
                             const std::optional<std::string>& pnpm_home);

// The newest Node.js version folder of a version manager: folder/<version>/sub_path.
std::optional<std::string> newest_version_folder(const std::string& folder, const std::string& sub_path);

}  // namespace pellakin::rt
