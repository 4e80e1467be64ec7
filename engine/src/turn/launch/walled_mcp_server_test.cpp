#include "engine/src/turn/launch/walled_mcp_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::turn {
namespace {

// Which programs are handed their keys in walls of their own: none that a run of the agent may
// change there (in a root it writes), whether named as the command or as the script an
// interpreter is given.
TEST(WalledMcpServer, NoProgramTheRunMayChangeIsGivenTheKeys) {
  pellakin::testing::TempDir dir;
  const std::string top = sandbox::canonicalize_lenient(dir.path().string());
  for (const char* file : {"ws/srv", "ws/bin/srv", "ws/srv.py", "ro/srv", "home/.local/bin/srv", "opt/srv", "opt/srv.py"})
    dir.write(file, "#!/bin/sh\n", 0755);
  sandbox::Sandboxed walls;
  walls.program = "/usr/bin/true";
  walls.request.roots = {top + "/ws", top + "/ro"};
  walls.request.read_only_roots = {top + "/ro"};
  walls.request.program_folders = {top + "/ws/bin"};
  walls.profile.cache_layers = {{top + "/home", top + "/layer"}};
  struct Case {
    std::string command;
    std::vector<std::string> args;
    bool started;
  } cases[] = {
      {top + "/opt/srv", {}, true},
      {top + "/ws/srv", {}, false},
      {"./srv", {}, false},  // relative: the workspace's
      {top + "/ws/bin/srv", {}, true},
      {top + "/ro/srv", {}, true},
      {top + "/home/.local/bin/srv", {}, true},  // the host's, as the server's walls show it
      {"/bin/sh", {"-e", "srv.py"}, false},
      {"/bin/sh", {"-e", top + "/opt/srv.py", "srv.py"}, true},
      {"/bin/sh", {"-c", "true"}, true},  // no file: a word of the program's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.args.empty() ? "" : " " + c.args.back()));
    mcp::McpServer server;
    server.name = "s";
    server.kind = "stdio";
    server.command = c.command;
    server.args = c.args;
    server.env = {{"KEY", "sk-1"}};
    auto start = walled_mcp_server_start(walls, top + "/ws", top + "/ws/node_modules/.bin:/usr/bin:.:/bin", server);
    EXPECT_EQ(start.has_value(), c.started) << (start ? "started" : start.error());
    if (!start) {
      EXPECT_TRUE(start.error().ends_with("lies where this run can write, so it is not given its keys")) << start.error();
      continue;
    }
    EXPECT_EQ(start->env_value("KEY"), "sk-1");
    // Nothing it looks up comes from where the run writes: not its folder, not its search path.
    EXPECT_EQ(start->working_folder(), "/");
    EXPECT_EQ(start->env_value("PATH"), "/usr/bin:/bin");
  }
  mcp::McpServer server;
  server.name = "s";
  server.kind = "stdio";
  server.command = top + "/opt/srv";
  auto blocked = walled_mcp_server_start(sandbox::Blocked{"no namespaces here"}, top + "/ws", "/usr/bin", server);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "its walls cannot be made (no namespaces here)");
}

}  // namespace
}  // namespace pellakin::turn
