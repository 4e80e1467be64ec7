#pragma once
// The MCP tool rules of a run: the tool names its agent program may use without asking or never,
// and what the run's servers are. The run's MCP configuration fills them; the claude argument
// list reads them.
#include <string>
#include <vector>

namespace pellakin::turn {

struct McpToolRules {
  std::vector<std::string> allowed_tools;
  std::vector<std::string> denied_tools;
  bool ask_first_servers = false;
  bool no_engine_server = false;
  bool service_agent = false;
  bool service_coding_agent = false;
};

}  // namespace pellakin::turn
