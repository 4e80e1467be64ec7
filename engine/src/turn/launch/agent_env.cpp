#include "engine/src/turn/launch/agent_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "engine/src/sandbox/ssh_agent.hpp"
#include "engine/src/turn/launch/launch_files.hpp"

namespace pellakin::turn {
namespace {

bool engine_has(const char* name) { return std::getenv(name) != nullptr; }

bool has(const process::Command& command, const char* name) {
  return engine_has(name) || command.env_value(name).has_value();
}


void memory_tuning(process::Command& command, const std::filesystem::path& data_dir) {
  auto script = ensure_scrub_script(data_dir);
  if (!script) return;
  if (has(command, "BUN_JSC_gcMaxHeapSize") || has(command, "MIMALLOC_PURGE_DELAY")) return;
  if (has(command, "CLAUDE_ENV_FILE")) return;
  command.env("BUN_JSC_gcMaxHeapSize", "67108864");
  command.env("MIMALLOC_PURGE_DELAY", "0");
  command.env("CLAUDE_ENV_FILE", script->string());
}

}  // namespace

std::optional<std::filesystem::path> ensure_scrub_script(const std::filesystem::path& data_dir) {
  return write_launch_file(data_dir, std::string(kScrubScriptName), kScrubScript);
}

std::pair<uint64_t, uint64_t> compaction_window(int64_t threshold) {
  // Wide products: nothing overflows, and the window saturates at the largest 64-bit value.
  using Wide = unsigned __int128;
  Wide t = threshold > 0 ? static_cast<Wide>(threshold) : 0;
  Wide window = std::max<Wide>(100000, t * 10 / 9);
  window = std::min<Wide>(window, std::numeric_limits<uint64_t>::max());
  Wide percent = std::clamp<Wide>(t * 100 / window, 1, 90);
  return {static_cast<uint64_t>(window), static_cast<uint64_t>(percent)};
}

void apply_agent_env(process::Command& command, const std::filesystem::path& data_dir, const agent::Agent& agent,
                     const AgentEnvInput& input) {
  const bool claude = !input.is_codex;
  // The engine's hook and bridge, which the agent program starts per tool call, then run
  // without the restart for the allocator setting.
  command.env("MallocLargeCache", "0");
  if (claude) {
    // The hook finds this engine by it: inside a sandbox it takes the heavy-build lock over
    // the data folder's ipc.sock.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(data_dir, ec);
    command.env("PELLAKIN_DATA_DIR", (ec ? data_dir : absolute).string());
    memory_tuning(command, data_dir);
    if (input.cache_ttl && (*input.cache_ttl == "5m" || *input.cache_ttl == "1h")) {
      command.env("CLAUDE_CODE_PROMPT_CACHE_TTL", *input.cache_ttl);
      command.env("CLAUDE_CODE_SUBAGENT_PROMPT_CACHE_TTL", "5m");
    } else {
      command.env_remove("CLAUDE_CODE_PROMPT_CACHE_TTL").env_remove("CLAUDE_CODE_SUBAGENT_PROMPT_CACHE_TTL");
    }
    if (input.connector_agent) {
      if (agent.provider == "claude" && input.connector_coding_record && input.compact_in_run && !input.voice) {
        auto [window, percent] = compaction_window(*input.compact_in_run);
        command.env("CLAUDE_CODE_AUTO_COMPACT_WINDOW", std::to_string(window));
        command.env("CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", std::to_string(percent));
      } else {
        command.env_remove("CLAUDE_CODE_AUTO_COMPACT_WINDOW").env_remove("CLAUDE_AUTOCOMPACT_PCT_OVERRIDE");
      }
    }
  }
  if (agent.provider == "claude" && agent.coding.enabled && agent.coding.isolate_claude_settings) {
    for (const char* name : {"ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                             "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                             "CLAUDE_CODE_SUBAGENT_MODEL", "CLAUDE_CODE_EFFORT_LEVEL", "MAX_THINKING_TOKENS"}) {
      command.env_remove(name);
    }
  }
  command.env_remove("PELLAKIN_ONLY_SUBAGENTS").env_remove("PELLAKIN_NO_TOOLS");
  if (claude && !input.voice && input.only_subagents) command.env("PELLAKIN_ONLY_SUBAGENTS", "computer");
  if (!input.ssh_agent) command.env_remove(std::string(sandbox::kSshAgentVariable));
  if (input.connector_agent && !engine_has("DISABLE_AUTOUPDATER")) command.env("DISABLE_AUTOUPDATER", "1");
}

}  // namespace pellakin::turn
