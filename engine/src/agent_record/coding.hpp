#pragma once
// An agent's coding configuration, stored as JSON text in `agents.coding_json`: whether coding
// is on, where coding chats work, worktree and branch rules, project scripts, the run-end check,
// shell access and the switches that shape a coding agent's runs. The reader takes any subset
// of the members (missing ones keep their defaults); the writer always writes all 27 in order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/out_of_line_members.hpp"
#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::agent {

// When stale worktrees may be removed.
struct Cleanup {
  std::string keep_when = "uncommitted";  // "uncommitted", "any", "tracked"
  std::optional<uint32_t> after_days;     // none: the engine-wide setting
  bool operator==(const Cleanup&) const = default;
};

// One named project script.
struct CodingScript {
  std::string id;
  std::string name;
  std::string command;
  std::string icon = "play";
  bool run_on_worktree_create = false;
  std::optional<std::string> preview_url;
  bool operator==(const CodingScript&) const = default;
};

struct AgentCoding {
  bool enabled = false;
  std::string workspace_mode = "project";
  std::optional<std::string> base_ref;
  bool start_from_origin = true;
  std::string branch_prefix = "pk/";
  std::optional<std::string> setup_script;
  bool setup_async = true;
  std::vector<CodingScript> scripts;
  bool checkpoints = true;
  std::string interaction = "default";
  bool terminal = false;
  std::optional<std::string> editor;
  std::optional<Cleanup> cleanup;
  uint64_t diff_max_bytes = 262144;
  std::vector<std::string> allow_commands;
  std::string shell_access = "auto";
  bool isolate_claude_settings = true;
  bool lean_tools = true;
  bool reviewer = false;
  std::optional<std::string> verify_script;
  uint32_t verify_max = 3;
  bool verify_auto = true;
  std::optional<double> auto_compact_at = 0.7;  // none: no automatic compaction
  uint32_t parallel_runs = 3;
  bool repo_map = true;
  bool warm_process = true;
  bool sandbox = true;
  // Defined in coding.cpp, not in every file that copies or moves the record.
  PELLAKIN_OUT_OF_LINE_MEMBERS(AgentCoding);

  bool operator==(const AgentCoding&) const = default;
};

AgentCoding default_agent_coding();

// The stored text; must be one object.
Result<AgentCoding> read_agent_coding(std::string_view text);
// An already parsed value, by the stored text's rules.
Result<AgentCoding> read_agent_coding_value(const Json& value);
// The record a caller sends to the coding settings command: as read_agent_coding_value (a key
// this engine lacks is skipped), but an object none of whose keys the record has is refused by
// name. The setting is replaced whole, so a misspelt `enabled` alone would put every field at its
// default.
Result<AgentCoding> read_sent_agent_coding(const Json& value);

// All 27 members in declared order, null for absent values; compact.
std::string write_agent_coding(const AgentCoding& coding);
// The same members as a value, for the agent event and change comparisons.
Json agent_coding_value(const AgentCoding& coding);
// The same value written straight after `out` (the agent replies write it for every agent).
void write_agent_coding_json(const AgentCoding& coding, std::string& out);

}  // namespace pellakin::agent
