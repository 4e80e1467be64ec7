#include "engine/src/sandbox/engine_step.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "engine/src/sandbox/check.hpp"
#include "engine/src/sandbox/data_folder_cover.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_rules.hpp"

namespace pellakin::sandbox {

namespace {

constexpr const char* kDevices = "/dev";

// The places the step may write (its roots, what it is granted, /dev) and the temporary folders
// of its own, which show again only the paths the rules name. A name the step holds elsewhere is
// read-only already and the same unseen or seen, so the walls would only look at it at each
// start: it is left out.
PathKept near_step_places(const SandboxRequest& req, const std::vector<std::string>& granted) {
  std::vector<std::string> places = req.roots;
  places.insert(places.end(), granted.begin(), granted.end());
  places.insert(places.end(), req.own_temp_folders.begin(), req.own_temp_folders.end());
  places.push_back(kDevices);
  for (const std::string folder : {"/tmp", "/var/tmp"}) {
    places.push_back(folder);
    places.push_back(canonicalize_lenient(folder));
  }
  // Every path here is canonical, so one lies in a folder where its text goes on from the folder's.
  auto inside = [](std::string_view path, std::string_view folder) {
    return path.starts_with(folder) &&
           (path.size() == folder.size() || folder == "/" || path[folder.size()] == '/' || folder.ends_with('/'));
  };
  return [places = std::move(places), inside](std::string_view path, bool prefix) {
    return std::any_of(places.begin(), places.end(), [&](const std::string& place) {
      // A prefix names every path that starts with its text.
      return inside(path, place) || (prefix ? std::string_view(place).starts_with(path) : inside(place, path));
    });
  };
}

}  // namespace

SandboxProfile engine_step_profile(const SandboxRequest& req, const std::vector<std::string>& grants) {
  SandboxProfile p;
  p.text = kProfileBase;
  std::vector<std::string> granted;
  for (const auto& g : grants)
    if (!g.empty() && g.front() == '/') granted.push_back(g);
  const PathKept near = near_step_places(req, granted);
  std::vector<std::string> covered = data_folder_cover(req).covered;
  std::erase_if(covered, [&](const std::string& path) { return !near(path, false); });
  // In the order of the run's own profile: the engine's data folder is covered, then the run's
  // folders (its worktrees live there) are opened again.
  push_rule(p, "allow file-write*", subpath_filters(p, {kDevices}));
  push_rule(p, "deny file-write*", subpath_filters(p, covered));
  push_rule(p, "allow file-write*", subpath_filters(p, req.roots));
  push_rule(p, "deny file-write*", protected_home_filters(p, req, find_operation_state(req), near));
  push_rule(p, "deny file-write*", claude_config_filters(p, req, near));
  push_rule(p, "deny file-write*", git_protection_filters(p, req, git_protection(req)));
  push_rule(p, "allow file-write*", subpath_filters(p, granted));
  // The engine's own files and sockets are no step's: a program the step starts (a hook, a
  // signing program) would otherwise reach the owner's socket or read the database and tokens.
  DataFolderCover cover = data_folder_cover(req);
  push_rule(p, "deny file-read* file-read-data", prefix_filters(p, cover.engine_files));
  std::vector<std::string> sockets = engine_sockets(req, true);
  for (auto& s : engine_sockets(req, false)) sockets.push_back(std::move(s));
  push_rule(p, "deny network-outbound", literal_filters(p, sockets));
  // What runs kept in the engine's TMPDIR is no step's to read (the step's TMPDIR is its own /tmp).
  p.own_temps = req.own_temp_folders;
  return p;
}

void name_users_git_configuration(SandboxProfile& profile) {
  std::vector<std::string> files;
  for (const char* variable : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"})
    if (const char* value = std::getenv(variable); value && *value == '/') files.emplace_back(value);
  if (!files.empty()) push_rule(profile, "allow file-read*", literal_filters(profile, files));
}

process::Command engine_step_command(const std::string& sandbox_program, const std::string& program,
                                     const SandboxProfile& profile) {
  process::Command cmd(sandbox_program);
  cmd.arg("-S");
  cmd.args(sandbox_exec_args(profile));
  cmd.arg(program);
  return cmd;
}

}  // namespace pellakin::sandbox
