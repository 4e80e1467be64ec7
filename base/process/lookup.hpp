#pragma once
// Finding a program by name along a search path.
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::process {

// A bare name is searched along `search_path` (folders split at ':'; empty and relative
// folders are skipped, so the current folder is never searched by accident). A text with a
// folder in it is taken as it stands when it is executable.
std::optional<std::string> find_executable(std::string_view program, std::string_view search_path);

}  // namespace pellakin::process
