#include "engine/src/turn/launch/walled_mcp_server.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "engine/src/core/user_programs.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/ssh_agent.hpp"
#include "engine/src/turn/launch/launch.hpp"

namespace pellakin::turn {
namespace {

// Not an agent id (those are plain UUIDs): the servers' layer is shared with no run's.
constexpr std::string_view kServersLayer = "_mcp-servers";

// Whether the agent's run may change the file at `path` (canonical) as the server's walls show
// it: in a root it writes; the home outside the roots is the host's there, beside the servers'
// own layer.
bool run_may_write(const sandbox::Sandboxed& walls, const std::string& path) {
  const sandbox::SandboxRequest& req = walls.request;
  auto within = [&](const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return sandbox::path_within(path, f); });
  };
  if (within(req.program_folders) || within(req.engine_folders) || within(req.read_only_roots)) return false;
  return within(req.roots);
}

// The search path without the folders the run may write (and relative ones, which are the
// server's folder): `npx`, `env node` and the like look their programs up on it.
std::string path_outside_run(const sandbox::Sandboxed& walls, std::string_view search_path) {
  std::string out;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string folder(search_path.substr(start, end - start));
    start = end + 1;
    if (!folder.starts_with("/") || run_may_write(walls, sandbox::canonicalize_lenient(folder))) continue;
    if (!out.empty()) out += ':';
    out += folder;
  }
  return out;
}

bool names_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

sandbox::CheckSandbox mcp_server_walls(core::Core& core, const agent::Agent& agent) {
  const auto env = step_env(core);
  auto walls = sandbox::step_walls(env, {step_writer(core, agent)}, agent.workspace);
  if (auto* shared = std::get_if<sandbox::SharedWalls>(&walls)) {
    // A layer of the home of the servers' own, never the agent's: what the run wrote there (a
    // package in npx's cache, python's user site) is not what the server loads with its keys.
    shared->request.layer_agents = {agent.id, std::string(kServersLayer)};
    std::sort(shared->request.layer_agents.begin(), shared->request.layer_agents.end());
    // Nothing the engine keeps for the agent's runs: its launch files, attachments, bridge.
    shared->request.engine_reach = false;
  }
  return sandbox::prepare_shared_check_sandbox(env, walls);
}

Result<process::Command> walled_mcp_server_start(const sandbox::CheckSandbox& walls, const std::string& workspace,
                                                 const std::string& search_path, const mcp::McpServer& server) {
  if (auto ok = mcp::check_server_program(server); !ok) return fail(ok.error());
  if (auto* blocked = std::get_if<sandbox::Blocked>(&walls)) return failf("its walls cannot be made ({})", blocked->text);
  if (auto* fallback = std::get_if<sandbox::LocalFallback>(&walls))
    return failf("its walls cannot be made ({})", fallback->failure);
  const auto* inside = std::get_if<sandbox::Sandboxed>(&walls);
  if (!inside) return fail("its walls cannot be made");

  // A relative name with a folder in it is the workspace's, where the server starts.
  std::string named = server.command.value_or("");
  if (!named.starts_with("/") && named.find('/') != std::string::npos) named = sandbox::join_path(workspace, named);
  auto found = core::found_user_program(named, search_path);
  if (!found) return fail(found.error());
  const std::string program = sandbox::canonicalize_lenient(*found);
  std::vector<std::string> args = server.args;
  // The script an interpreter is given: the first argument that is no option and names a file.
  std::optional<std::size_t> script;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("-")) continue;
    const std::string path = args[i].starts_with("/") ? args[i] : sandbox::join_path(workspace, args[i]);
    if (names_file(path)) {
      script = i;
      args[i] = sandbox::canonicalize_lenient(path);
    }
    break;
  }
  for (const std::string& file : {program, script ? args[*script] : std::string()}) {
    if (!file.empty() && run_may_write(*inside, file))
      return failf("its program {} lies where this run can write, so it is not given its keys", file);
  }
  // Started by the paths just judged, never looked up again; their folders shown to the server
  // wherever they lie (a package in a temporary folder), as the run is shown its servers'.
  std::vector<std::string> shown{program};
  if (script) shown.push_back(args[*script]);
  process::Command command = sandbox::sandbox_command(inside->program, program, inside->profile, shown);
  if (!inside->ssh_agent) command.env_remove(std::string(sandbox::kSshAgentVariable));
  // Not the workspace as its folder: a launcher takes what it runs from there (npx a package in
  // its node_modules, python -m a module beside it, uvx its index from its pyproject.toml), so the
  // run could choose the code that holds the keys. The paths above are whole already.
  command.args(args).cwd("/").env("PATH", path_outside_run(*inside, search_path));
  for (const auto& [name, value] : server.env) command.env(name, value);
  return command;
}

}  // namespace pellakin::turn
