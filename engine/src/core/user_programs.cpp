#include "engine/src/core/user_programs.hpp"

#include <cstdlib>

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

namespace {

struct InstalledSince {
  std::string file;
  std::string search_path;  // the engine's, with the folder it lies in added
};

// Along the installers' folders only: the caller found none along the engine's path, which
// holds every one of them that was there at its start.
std::optional<InstalledSince> find_installed_since(std::string_view name, std::string_view search_path) {
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  const char* home = std::getenv("HOME");
  for (const auto& folder : rt::installer_folders(home ? std::optional<std::string>(home) : std::nullopt)) {
    if (folder.empty() || folder.front() != '/') continue;
    if (auto found = process::find_executable(name, folder)) {
      std::string path(search_path);
      if (!path.empty()) path += ':';
      path += folder;
      return InstalledSince{std::move(*found), std::move(path)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_agent_program(Core& core, std::string_view name) {
  std::string path = core.child_path.snapshot();
  if (auto found = find_user_program(name, path)) return found;
  auto since = find_installed_since(name, path);
  if (!since) return std::nullopt;
  // Only the path it was found beside: a lookup that found it meanwhile added the folder already.
  core.child_path.with([&](std::string& p) {
    if (p == path) p = since->search_path;
  });
  return std::move(since->file);
}

Result<std::string> found_user_program(std::string_view name, std::string_view search_path) {
  if (auto found = find_user_program(name, search_path)) return std::move(*found);
  return failf("{}: program not found", name);
}

}  // namespace pellakin::core
