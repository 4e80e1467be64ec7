#pragma once
// The agent record: one row of `agents` read through AGENT_COLUMNS (agent_rows.hpp), with its
// JSON columns parsed into sub-records and four values computed from other tables at read time.
// Every reader gets its own copy.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/out_of_line_members.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/src/agent_record/computer_cloud.hpp"
#include "engine/src/agent_record/model_choice.hpp"
#include "engine/src/agent_record/savers_record.hpp"

namespace pellakin::agent {

struct AgentUsage {
  double cost_usd = 0;  // US dollars
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t runs = 0;
  bool operator==(const AgentUsage&) const = default;
};

struct Agent {
  std::string id;
  std::string name;
  std::string provider;
  std::optional<std::string> model;  // none: the provider's default
  std::string workspace;
  std::string access;  // "readonly", "ask", "edit" or "full"
  std::optional<std::string> persona;
  // What the walled run that wrote the persona reached (an agent a run made); none: the user's.
  // Not part of the JSON form.
  std::optional<int64_t> persona_writer_reach;
  bool collab = false;
  std::optional<std::string> session_id;
  std::string status;  // "idle" or "running"
  AgentUsage usage;
  int64_t created_at = 0;
  std::optional<std::string> title;
  std::optional<std::string> description;
  bool pinned = false;
  bool hidden = false;
  std::optional<int64_t> section_id;
  int64_t position = 0;
  std::string avatar_seed;
  int64_t context_tokens = 0;
  int64_t context_window = 0;  // 0: not tracked
  std::optional<BackupModels> backup_models;
  std::optional<UsageLimitReturn> usage_limit_return;
  int64_t pending_approvals = 0;            // computed
  std::vector<std::string> mcp_server_ids;  // computed, ascending
  std::vector<std::string> skills;
  std::vector<std::string> vault_names;  // computed, ascending
  bool github = false;
  std::optional<std::string> browser_profile;
  std::optional<std::string> effort;
  bool fast_mode = false;
  std::vector<std::string> extra_dirs;
  std::optional<ActiveRun> active_run;
  std::optional<std::string> notify;
  int64_t unread = 0;  // computed, chats that are not archived
  AgentCoding coding;
  bool plan_first = false;
  AgentSavers savers;
  AgentComputer computer;
  std::optional<std::string> cache_ttl;  // "auto", "1h", "5m" or "inherit"
  AgentCloud cloud;
  EngineChoice engine_choice;  // not part of the JSON form

  // Defined in agent.cpp, not in every file that copies or moves an agent.
  PELLAKIN_OUT_OF_LINE_MEMBERS(Agent);

  bool operator==(const Agent&) const = default;
};

// What every run's start and end look at of an agent (its slots, its way back to its own
// model), read on its own because those steps run on every run.
struct AgentRunFacts {
  AgentCoding coding;
  std::optional<UsageLimitReturn> usage_limit_return;
};

// Whether the agent's program is offered the engine's writing tools: claude, with more than
// read-only access.
bool claude_can_write(const Agent& agent);
// Whether the agent's runs are given the computer tools: computer use on, for an agent whose
// program is offered writing tools (a service's agent gets them per run, from the service's grant).
bool runs_use_computer(const Agent& agent);

}  // namespace pellakin::agent
