#pragma once
// The environment steps of a claude or codex child after its arguments are set: the claude
// program's memory tuning (kept from the commands it runs by a scrub script), the prompt-cache
// lifetime, the service coding agent's compaction threshold, no user model overrides in
// isolated runs, the engine's hook switches only when this launch sets them, and the ssh
// agent's address only where the run gets the agent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/process/process.hpp"
#include "engine/src/agent_record/agent.hpp"

namespace pellakin::turn {

inline constexpr std::string_view kScrubScriptName = "env-scrub.sh";
inline constexpr std::string_view kScrubScript = "unset BUN_JSC_gcMaxHeapSize MIMALLOC_PURGE_DELAY\n";

struct AgentEnvInput {
  bool is_codex = false;
  bool voice = false;
  std::optional<std::string> cache_ttl;  // "5m" or "1h"; anything else removes the variables
  bool connector_agent = false;          // the service connector manages the agent
  bool connector_coding_record = false;  // its connector record (revision above 0) is of kind coding
  std::optional<int64_t> compact_in_run;  // the in-run compaction threshold in tokens
  bool only_subagents = false;           // the main agent works only through its computer subagent
  bool ssh_agent = true;                 // the user's ssh agent reaches the run (sandbox::gets_ssh_agent)
};

// The scrub script in the data folder's launch folder, written or checked; nothing when it
// cannot be trusted.
std::optional<std::filesystem::path> ensure_scrub_script(const std::filesystem::path& data_dir);

// The window and percent for a compaction threshold: window at least 100000, percent 1 to 90.
std::pair<uint64_t, uint64_t> compaction_window(int64_t threshold);

void apply_agent_env(process::Command& command, const std::filesystem::path& data_dir, const agent::Agent& agent,
                     const AgentEnvInput& input);

}  // namespace pellakin::turn
