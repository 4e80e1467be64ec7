#pragma once
// The swarm requests an agent's tool bridge sends on the local socket.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/agent_record/coding.hpp"

namespace pellakin::cloud {

// One job of a spawn request: an object with `title` and `prompt`, or the array [title, prompt].
struct SwarmJob {
  std::string title;
  std::string prompt;
  bool operator==(const SwarmJob&) const = default;
};

struct SwarmEnabled {
  std::string agent;
};
struct SwarmSpawn {
  std::string agent;
  std::vector<SwarmJob> jobs;
  std::optional<int64_t> task;
};
struct SwarmStatus {
  std::string agent;
  std::optional<int64_t> task;
};
struct SwarmIntegrate {
  std::string agent;
  std::optional<std::vector<int64_t>> thread_ids;  // `threadIds`
  std::optional<int64_t> task;
};

using SwarmRequest = std::variant<SwarmEnabled, SwarmSpawn, SwarmStatus, SwarmIntegrate>;

// Whether a JSON object's `op` names a swarm request.
bool is_swarm_op(std::string_view op);

// Reads the request selected by `op`; members not listed are ignored. A member that does not
// fit is named as a command's arguments name it ("invalid args `jobs` for command `swarm_spawn`:
// job 1: missing field `prompt`"); a value that names no swarm op is told as the JSON reader
// tells it ("unknown variant ...").
Result<SwarmRequest> parse_swarm_request(const Json& value);

// Whether the agent's coding settings allow the swarm: coding on, worktree mode, two or more
// parallel runs.
bool swarm_possible(const agent::AgentCoding& coding);

inline constexpr std::string_view swarm_refusal =
    "Swarm needs coding on, worktree mode and parallel runs of 2 or more for this bot";

}  // namespace pellakin::cloud
