#pragma once
// The argument list (program name excluded) of one claude turn: stream JSON both ways, model,
// effort and session, how permission prompts are routed, which tools, subagents, folders and
// MCP servers the program gets.
#include <optional>
#include <string>
#include <vector>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/turn/launch/mcp_tool_rules.hpp"
#include "engine/src/turn/turn_request.hpp"

namespace pellakin::turn {

// The run's tool set: the run's MCP tool rules, and three flags of the launch.
struct ClaudeToolSet : McpToolRules {
  bool machine_access = false;  // the coding wall grants the home folder or the whole computer
  bool whole_computer = false;
  bool has_settings_file = false;
};

struct ClaudeArgsInput {
  std::optional<std::string> system_prompt;
  // Inline JSON when it starts with "{", else a file path.
  std::optional<std::string> mcp_config;
  // The configuration's document when it is at hand (a file's text as written), so that the
  // file need not be read back.
  std::optional<std::string> mcp_document;
  std::optional<std::string> first_extra_dir;
  ClaudeToolSet tools;
  TurnRequest turn;
  bool team_tools = false;
  bool channel_tools = false;
  bool computer_tools = false;
};

// Never fails; an unreadable MCP configuration only means its "--ask" switch is not seen.
std::vector<std::string> claude_cli_args(const agent::Agent& agent, const ClaudeArgsInput& input);

// The engine's MCP entry in the configuration has "--ask" among its arguments.
bool engine_server_asks(const std::optional<std::string>& mcp_config);

// Whether a computer subagent is defined for this turn (its model and effort), and whether the
// agent is a plain connector agent: the same rules the argument list follows.
std::optional<std::pair<std::string, std::string>> computer_subagent(const ClaudeArgsInput& input);
bool plain_connector_agent(const ClaudeToolSet& tools);

}  // namespace pellakin::turn
