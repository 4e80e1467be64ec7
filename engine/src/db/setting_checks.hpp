#pragma once
// The write checks of the settings that look beyond the value: at the computer's files, or at
// the text a program is later started with.
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::db {

// The page reader program is started by path later: only an executable file that no other user
// can replace.
Status check_browser_path(const std::string& path);
// Worktrees are created and removed below this folder: a real folder of this user, never the
// root or a system folder. Gives its canonical path.
Result<std::string> check_worktrees_dir(const std::string& path);
// The model name becomes a program argument later: bounded and never an option.
Status check_model_name(std::string_view model);
// Nothing for a blank text, else one of the effort words, trimmed.
Result<std::optional<std::string>> check_effort(std::string_view text);
bool is_time_zone_name(std::string_view tz);

}  // namespace pellakin::db
