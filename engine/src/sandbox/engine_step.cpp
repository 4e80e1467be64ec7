#include "engine/src/sandbox/engine_step.hpp"

#include <cstdlib>

#include "engine/src/sandbox/check.hpp"
#include "engine/src/sandbox/data_folder_cover.hpp"
#include "engine/src/sandbox/profile_rules.hpp"

namespace pellakin::sandbox {

SandboxProfile engine_step_profile(const SandboxRequest& req, const std::vector<std::string>& grants) {
  SandboxProfile p;
  p.text = kProfileBase;
  // In the order of the run's own profile: the engine's data folder is covered, then the run's
  // folders (its worktrees live there) are opened again.
  push_rule(p, "allow file-write*", subpath_filters(p, {"/dev"}));
  push_rule(p, "deny file-write*", subpath_filters(p, data_folder_cover(req).covered));
  push_rule(p, "allow file-write*", subpath_filters(p, req.roots));
  push_rule(p, "deny file-write*", protected_home_filters(p, req));
  push_rule(p, "deny file-write*", claude_config_filters(p, req));
  push_rule(p, "deny file-write*", git_protection_filters(p, req));
  std::vector<std::string> granted;
  for (const auto& g : grants)
    if (!g.empty() && g.front() == '/') granted.push_back(g);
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
