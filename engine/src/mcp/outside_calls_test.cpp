#include "engine/src/mcp/outside_calls.hpp"

#include <gtest/gtest.h>

namespace pellakin::mcp {
namespace {

// What the engine does with a run's call of a tool of a server it serves: never a call that the
// modes leave to the owner or refuse.
TEST(OutsideCalls, EachToolsModeDecidesBeforeTheServersOwn) {
  McpServer server;
  server.name = "my-files";
  server.kind = "http";
  server.tool_modes = {{"read.file", "allow"}, {"rm-all", "deny"}, {"peek", "ask"}, {"odd", "sometimes"}};
  struct Case {
    const char* tools;
    const char* tool;
    OutsideCall want;
  } cases[] = {
      {"allow", "read.file", OutsideCall::call},   {"ask", "read.file", OutsideCall::call},
      {"allow", "read_file", OutsideCall::call},   {"allow", "rm-all", OutsideCall::refused},
      {"allow", "rm_all", OutsideCall::refused},   {"ask", "rm-all", OutsideCall::refused},
      {"allow", "peek", OutsideCall::ask_owner},   {"allow", "odd", OutsideCall::ask_owner},
      {"allow", "other", OutsideCall::call},       {"ask", "other", OutsideCall::ask_owner},
  };
  for (const auto& c : cases) {
    server.tools = c.tools;
    EXPECT_EQ(judge_outside_call(server, c.tool), c.want) << c.tools << " " << c.tool;
  }
  // Tools that look alike once named for the agent program: each goes by its own mode, and a
  // name of neither by the strictest of theirs.
  server.tool_modes = {{"rm.all", "allow"}, {"rm_all", "deny"}, {"a-b", "allow"}, {"a_b", "ask"}, {"a.b", "allow"}};
  struct Alike {
    const char* tool;
    OutsideCall want;
  } alike[] = {{"rm_all", OutsideCall::refused}, {"rm.all", OutsideCall::call},      {"rm-all", OutsideCall::refused},
               {"a_b", OutsideCall::ask_owner},  {"a-b", OutsideCall::call},         {"a.b", OutsideCall::call},
               {"a b", OutsideCall::ask_owner}};
  for (const auto& c : alike) EXPECT_EQ(judge_outside_call(server, c.tool), c.want) << c.tool;
  EXPECT_EQ(outside_tool_name(server, "read.file"), "mcp__my-files__read_file");
  EXPECT_EQ(outside_call_refused(server, "rm-all"), "my-files.rm-all is denied in Pellakin's MCP settings.");
}

}  // namespace
}  // namespace pellakin::mcp
