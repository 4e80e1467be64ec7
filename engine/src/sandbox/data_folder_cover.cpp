#include "engine/src/sandbox/data_folder_cover.hpp"

#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_lists.hpp"

namespace pellakin::sandbox {

std::vector<std::string> engine_sockets(const SandboxRequest& req, bool reachable) {
  std::vector<std::string> out;
  for (const auto& s : kEngineSockets) {
    if ((s.run_may_connect && req.engine_reach) == reachable) out.push_back(join_path(req.data_folder, s.name));
  }
  return out;
}

DataFolderCover data_folder_cover(const SandboxRequest& req) {
  const std::string& D = req.data_folder;
  DataFolderCover c;
  c.covered.push_back(D);
  // A run reads the home from the user's files: the desktop's time tracking, recordings and
  // voice samples are hidden wherever it keeps them, on Linux and on macOS, and so is its log,
  // which the desktop writes through a link a run could put in its place.
  if (!req.desktop_folder.empty()) c.covered.push_back(req.desktop_folder);
  if (!req.desktop_log_folder.empty()) c.covered.push_back(req.desktop_log_folder);
  c.covered.push_back(join_path(req.home, kDesktopAppFolder));
  if (req.lock_folder) c.covered.push_back(*req.lock_folder);
  for (const auto& r : req.roots) {
    for (const auto& folder : c.covered) {
      if (path_within(r, folder)) {
        c.open_roots.push_back(r);
        break;
      }
    }
  }
  if (req.agent_class == AgentClass::Local && req.engine_reach) {
    for (auto name : kLocalReadableDataFolders) c.shown.push_back(join_path(D, name));
    // Only its own agent's attachments: another agent's are that agent's.
    if (!req.agent_id.empty() && req.agent_id.find('/') == std::string::npos && req.agent_id != "." &&
        req.agent_id != "..")
      c.shown.push_back(join_path(join_path(D, "attachments"), req.agent_id));
  }
  for (auto name : kEngineFiles) c.engine_files.push_back(join_path(D, name));
  for (const auto& s : kEngineSockets) c.engine_files.push_back(join_path(D, s.name));
  c.secrets = {join_path(D, "keychain.key"), join_path(D, "keychain.bin")};
  c.run_configs = join_path(D, "run/mcp-");
  c.own_config = req.mcp_config_file;
  return c;
}

}  // namespace pellakin::sandbox
