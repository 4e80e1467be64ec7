#pragma once
// The application's small JSON state files.
#include <filesystem>
#include <functional>
#include <optional>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::desktop {

// Reads `path` with `read`. A file that cannot be read gives nothing, silently; one whose
// content is not valid is logged, moved aside to the same name with ".json.bad", and gives
// nothing too.
std::optional<Json> load_json_or_move_aside(const std::filesystem::path& path,
                                            const std::function<Status(const Json&)>& check);

}  // namespace pellakin::desktop
