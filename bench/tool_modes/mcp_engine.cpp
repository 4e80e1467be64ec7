// A real engine for the `pellakin mcp` row of run.sh: the engine state over a freshly migrated
// database in a temporary folder, its ipc.sock server with the bridge-token check on, and one
// run's bridge entry made by the launch code itself. Writes the entry's arguments (one a line)
// and then its token to the file named on the command line, and serves until standard input
// closes.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/ipc/server.hpp"
#include "engine/src/turn/launch/run_mcp_config.hpp"
#include "bench/fresh_core.hpp"

using namespace pellakin;

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: {} <entry file>\n", argv[0]);
    return 2;
  }
  pellakin::testing::TempDir dir;
  auto core = bench::open_fresh_core(dir.path());
  if (!core) return 1;
  for (auto [id, name] : {std::pair{"a1", "Ada"}, std::pair{"a2", "Bo"}}) {
    auto r = core->db.execute(
        "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access, collab) "
        "VALUES (?1, ?2, 'claude', '/tmp', 0, 'idle', 1, 'edit', 1)",
        std::string(id), std::string(name));
    if (!r) return 1;
  }
  if (auto r = ipc::start_ipc_server(core); !r) {
    fmt::print(stderr, "cannot start the server: {}\n", r.error());
    return 1;
  }
  agent::Agent ada;
  ada.id = "a1";
  ada.provider = "claude";
  ada.access = "edit";
  ada.collab = true;
  auto entry = turn::engine_mcp_server_entry(*core, ada, {.task = 12});
  if (!entry) {
    fmt::print(stderr, "the launch offers no engine entry\n");
    return 1;
  }
  auto doc = json::parse(entry->document);
  if (!doc) return 1;
  {
    std::ofstream out(argv[1]);
    for (const auto& arg : (*doc)["mcpServers"]["pellakin"]["args"]) out << arg.get<std::string>() << '\n';
    out << entry->token << '\n';
  }
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
