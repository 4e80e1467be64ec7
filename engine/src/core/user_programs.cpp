#include "engine/src/core/user_programs.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/process/lookup.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::core {

std::string user_program_path(const Core& core) {
  return core.user_programs_path ? core.user_programs_path() : std::string(rt::kSystemProgramPath);
}

namespace {

std::optional<std::string> home_var() {
  const char* home = std::getenv("HOME");
  return home ? std::optional<std::string>(home) : std::nullopt;
}

}  // namespace

UserPrograms::UserPrograms(std::string_view search_path)
    : outside_runs_(search_path), without_shims_(rt::without_shim_folders(search_path)) {}

std::optional<std::string> UserPrograms::find(std::string_view name) const {
  // A shim is never started: the lookup takes the program it stands for (rt::shim_install).
  if (auto found = outside_runs_.find(name)) return found;
  // Only in a folder a run may write: the user's own there (the home as a workspace holds claude's
  // ~/.local/bin), which the walls hold as it stood when each run began.
  return process::find_executable(name, without_shims_);
}

std::optional<std::string> find_user_program(std::string_view name, std::string_view search_path) {
  return UserPrograms(search_path).find(name);
}

namespace {

struct InstalledSince {
  std::string file;
  std::string search_path;  // the engine's, with the folder it lies in added
};

// Along the installers' folders, then the newest Node.js version of a version manager that holds
// it (npm's global install into a Node installed since), only: the caller found none along the
// engine's path, which holds every installer's folder that was there at its start.
std::optional<InstalledSince> find_installed_since(std::string_view name, std::string_view search_path) {
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  const auto home = home_var();
  const auto in = [&](const std::string& folder) -> std::optional<InstalledSince> {
    if (folder.empty() || folder.front() != '/') return std::nullopt;
    auto found = process::find_executable(name, folder);
    if (!found) return std::nullopt;
    std::string path(search_path);
    if (!path.empty()) path += ':';
    path += folder;
    return InstalledSince{std::move(*found), std::move(path)};
  };
  for (const auto& folder : rt::installer_folders(home))
    if (auto since = in(folder)) return since;
  for (const auto& versions : rt::node_version_folders(home))
    if (auto folder = rt::newest_version_folder(versions.folder, versions.sub_path, name))
      if (auto since = in(*folder)) return since;
  // Last, a shim made since (mise's, asdf's): the install it stands for, whose folder joins the
  // path after the user's.
  for (const auto& folders : rt::shim_folders(home))
    if (process::find_executable(name, folders.shims))
      if (auto install = rt::shim_install(folders, name))
        if (auto since = in(std::filesystem::path(*install).parent_path().string())) return since;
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
