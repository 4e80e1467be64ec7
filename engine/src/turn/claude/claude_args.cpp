#include "engine/src/turn/claude/claude_args.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "engine/src/approvals/permission.hpp"
#include "engine/src/cloud/swarm_request.hpp"
#include "engine/src/turn/prompt_notes.hpp"
#include "engine/src/turn/launch/run_mcp_config.hpp"

namespace pellakin::turn {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

std::string permission_mode(const agent::Agent& agent, const ClaudeToolSet& tools) {
  const std::string& access = agent.access;
  if (access == "readonly") return plain_connector_agent(tools) && agent.coding.interaction != "plan" ? "default" : "plan";
  if (access == "ask") return "default";
  bool like_full = access == "full" ||
                   (access == "edit" && tools.service_agent && tools.machine_access && !tools.whole_computer);
  if (like_full) return tools.ask_first_servers ? "acceptEdits" : "bypassPermissions";
  return "acceptEdits";
}

std::optional<std::string_view> chosen_set(const agent::Agent& agent, const ClaudeToolSet& tools) {
  const bool coding = agent.coding.enabled;
  if (tools.service_agent && tools.service_coding_agent && agent.savers.cheap_subagents) return kExploreWorkerSet;
  if (agent.savers.cheap_subagents) {
    if (coding && agent.coding.reviewer) return kExploreWorkerReviewerSet;
    if (coding) return kExploreWorkerSet;
    return kExploreHelperSet;
  }
  if (coding && agent.coding.reviewer) return kReviewerSet;
  return std::nullopt;
}

}  // namespace

bool plain_connector_agent(const ClaudeToolSet& tools) {
  return tools.service_agent && !tools.service_coding_agent && !tools.machine_access;
}

std::optional<std::pair<std::string, std::string>> computer_subagent(const ClaudeArgsInput& input) {
  const auto& t = input.tools;
  if (!t.service_agent || !input.computer_tools || !input.mcp_config) return std::nullopt;
  if (!t.service_coding_agent && !t.machine_access && !t.has_settings_file) return std::nullopt;
  return input.turn.computer_agent;
}

bool engine_server_asks(const std::optional<std::string>& mcp_config) {
  if (!mcp_config) return false;
  std::string text;
  if (mcp_config->starts_with("{")) {
    text = *mcp_config;
  } else {
    auto read = fs::read_file(*mcp_config);
    if (!read) return false;
    text = std::move(*read);
  }
  auto doc = json::parse(text);
  if (!doc) return false;
  const Json* args = nullptr;
  try {
    args = &doc->at(Json::json_pointer("/mcpServers/pellakin/args"));
  } catch (const std::exception&) {
    return false;
  }
  if (!args->is_array()) return false;
  for (const auto& a : *args) {
    if (a.is_string() && a.get<std::string>() == "--ask") return true;
  }
  return false;
}

std::vector<std::string> claude_cli_args(const agent::Agent& agent, const ClaudeArgsInput& input) {
  const auto& tools = input.tools;
  const bool connector = tools.service_agent;
  const bool plain = plain_connector_agent(tools);
  const bool coding = agent.coding.enabled;
  const bool has_mcp = input.mcp_config.has_value();
  const auto computer = computer_subagent(input);

  std::vector<std::string> a{"-p",           "--input-format", "stream-json",
                             "--replay-user-messages", "--output-format", "stream-json",
                             "--verbose",    "--include-partial-messages"};
  if (agent.model && *agent.model != "default") a.insert(a.end(), {"--model", *agent.model});
  if (input.turn.effort) a.insert(a.end(), {"--effort", *input.turn.effort});
  if (input.turn.max_turns) a.insert(a.end(), {"--max-turns", std::to_string(*input.turn.max_turns)});
  if (agent.session_id) a.insert(a.end(), {"--resume", *agent.session_id});
  a.insert(a.end(), {"--permission-mode", permission_mode(agent, tools)});

  const bool engine_asks = !tools.no_engine_server && engine_server_asks(input.mcp_document ? input.mcp_document : input.mcp_config);
  const bool approve = agent.access == "ask" || tools.ask_first_servers ||
                       (!connector && ask_first_mode(agent) && engine_asks) ||
                       (connector && tools.whole_computer && engine_asks);
  if (approve) a.insert(a.end(), {"--permission-prompt-tool", "mcp__pellakin__approve"});

  if (connector) {
    a.insert(a.end(), {"--setting-sources", "", "--strict-mcp-config"});
  } else if (coding && agent.coding.isolate_claude_settings) {
    a.insert(a.end(), {"--setting-sources", "project,local"});
  }

  auto skill_and_search = [&](std::vector<std::string>& list) {
    if (!agent.skills.empty()) list.emplace_back("Skill");
    if (has_mcp) list.emplace_back("ToolSearch");
  };
  if (connector) {
    std::vector<std::string> list;
    if (plain) {
      if (agent.access == "readonly") {
        list = {"Read", "Glob", "Grep"};
      } else {
        list = {"Read", "Edit", "Write", "Glob", "Grep"};
      }
      if (has_mcp) list.emplace_back("ToolSearch");
      if (computer) list.emplace_back("Task");
    } else {
      list = {"Bash", "Read", "Edit", "Write", "Glob", "Grep", "Task"};
      if (tools.machine_access) list.insert(list.end(), {"WebFetch", "WebSearch"});
      skill_and_search(list);
    }
    a.insert(a.end(), {"--tools", joined(list)});
    if (coding && agent.coding.lean_tools) a.emplace_back("--exclude-dynamic-system-prompt-sections");
  } else if (coding && agent.coding.lean_tools) {
    std::vector<std::string> list{"Bash", "Read", "Edit", "Write", "Glob", "Grep"};
    if (agent.savers.cheap_subagents || agent.coding.reviewer) list.emplace_back("Task");
    skill_and_search(list);
    a.insert(a.end(), {"--tools", joined(list), "--exclude-dynamic-system-prompt-sections"});
  }

  if (input.first_extra_dir) a.insert(a.end(), {"--add-dir", *input.first_extra_dir});
  for (const auto& dir : input.turn.extra_dirs) a.insert(a.end(), {"--add-dir", dir});

  auto set = chosen_set(agent, tools);
  if (!computer) {
    if (set && !plain) a.insert(a.end(), {"--agents", std::string(*set)});
    if (input.system_prompt) a.insert(a.end(), {"--append-system-prompt", *input.system_prompt});
  } else {
    Json agents = Json::object();
    if (set && !plain) {
      if (auto parsed = json::parse(*set); parsed && parsed->is_object()) agents = std::move(*parsed);
    }
    Json def = Json::object();
    def["description"] = std::string(kComputerSubagentDescription);
    def["prompt"] = std::string(kComputerSubagentPrompt);
    Json tool_list = Json::array();
    for (auto t : kComputerTools) tool_list.push_back(std::string(t));
    def["tools"] = std::move(tool_list);
    def["model"] = computer->first;
    def["effort"] = computer->second;
    agents["computer"] = std::move(def);
    a.insert(a.end(), {"--agents", json::write_sorted(agents)});
    std::string note(kComputerDelegationNote);
    a.insert(a.end(), {"--append-system-prompt", input.system_prompt ? *input.system_prompt + "\n\n" + note : note});
  }

  std::vector<std::string> allowed;
  if (has_mcp) {
    a.insert(a.end(), {"--mcp-config", *input.mcp_config});
    if (!tools.no_engine_server) {
      allowed = {"mcp__pellakin__memory_search", "mcp__pellakin__memory_add", "mcp__pellakin__ask_user"};
      if (page_reader_bin()) allowed.emplace_back("mcp__pellakin__read_page");
      if (!connector && cloud::swarm_possible(agent.coding)) {
        allowed.insert(allowed.end(),
                       {"mcp__pellakin__spawn_threads", "mcp__pellakin__integrate", "mcp__pellakin__swarm_status"});
      }
    }
    if (approve) allowed.emplace_back("mcp__pellakin__approve");
    if (input.team_tools) {
      allowed.insert(allowed.end(), {"mcp__pellakin__list_agents", "mcp__pellakin__send_message",
                                     "mcp__pellakin__send_file", "mcp__pellakin__create_agent"});
    }
    if (input.channel_tools) allowed.insert(allowed.end(), {"mcp__pellakin__channel_post", "mcp__pellakin__channel_history"});
    if (input.computer_tools) {
      for (auto t : kComputerTools) allowed.emplace_back(t);
    }
    allowed.insert(allowed.end(), tools.allowed_tools.begin(), tools.allowed_tools.end());
  }
  if (!plain && agent.access != "readonly" && coding) {
    for (const auto& entry : approvals::normalize_allowed_commands(agent.coding.allow_commands)) {
      allowed.push_back("Bash(" + entry + ":*)");
    }
  }
  if (!allowed.empty() || has_mcp) {
    a.emplace_back("--allowedTools");
    a.insert(a.end(), allowed.begin(), allowed.end());
  }

  std::vector<std::string> denied;
  if (has_mcp) denied = tools.denied_tools;
  if (plain && computer) {
    for (const char* type : {"claude", "claude-code-guide", "Explore", "general-purpose", "Plan", "statusline-setup",
                             "web-fetch"}) {
      denied.push_back(fmt::format("Agent({})", type));
    }
  }
  if (!denied.empty()) {
    a.emplace_back("--disallowedTools");
    a.insert(a.end(), denied.begin(), denied.end());
  }
  return a;
}

}  // namespace pellakin::turn
