#pragma once
// Keeping a path that the owner or an agent names inside a workspace.
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::chat {

// Nothing when `path` is a plain relative path whose nearest existing ancestor (links resolved)
// lies inside the canonical root; else "path must be relative and stay inside the workspace", or
// the error met resolving the root.
Status check_relative_path(const std::string& root, std::string_view path);

}  // namespace pellakin::chat
