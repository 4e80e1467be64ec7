#include "engine/src/core/user_programs.hpp"

#include "base/process/lookup.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::core {

std::string user_program_path(const Core& core) {
  return core.user_programs_path ? core.user_programs_path() : std::string(rt::kSystemProgramPath);
}

std::optional<std::string> find_user_program(std::string_view name, std::string_view search_path) {
  if (auto found = rt::find_program_outside_runs(name, search_path)) return found;
  // Only in a folder a run may write: the user's own there (the home as a workspace holds claude's
  // ~/.local/bin), which the walls hold as it stood when each run began.
  return process::find_executable(name, search_path);
}

std::optional<InstalledSince> find_installed_since(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  std::string now = rt::current_login_path();
  auto found = find_user_program(name, now);
  if (!found) return std::nullopt;
  return InstalledSince{std::move(*found), std::move(now)};
}

Result<std::string> found_user_program(std::string_view name, std::string_view search_path) {
  if (auto found = find_user_program(name, search_path)) return std::move(*found);
  return failf("{}: program not found", name);
}

}  // namespace pellakin::core
