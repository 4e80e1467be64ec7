#pragma once
// The GitHub command-line tool as the vault runs it: found on the search path given (the user's
// programs' path, core::user_program_path) outside the home's folders, five seconds per run.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/vault/tool_run.hpp"

namespace pellakin::vault {

// "gh is not installed" when there is no gh on the path; else the run's result.
Result<ToolOutput> run_gh_command(const std::string& search_path, const std::vector<std::string>& args);

// The token of `gh auth token`, trimmed; nothing when gh is missing, fails or prints nothing.
std::optional<std::string> gh_auth_token(const std::string& search_path);

}  // namespace pellakin::vault
