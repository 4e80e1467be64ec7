#pragma once
// Which programs the user's ssh agent (SSH_AUTH_SOCK) reaches: decided here alone; every
// launch, step, hook and deploy asks.
#include <optional>
#include <string_view>

#include "engine/src/sandbox/wall_mode.hpp"

namespace pellakin::sandbox {

inline constexpr std::string_view kSshAgentVariable = "SSH_AUTH_SOCK";

// Whose program starts, as far as the ssh agent goes.
enum class SshAgentUser {
  run,       // an agent's run: its program's turn, or a check or set-up script run in its walls
  run_code,  // code a run could have written, as a step of its own: a hook, a git step in its walls
  owner,     // the engine's own step, or the owner's program outside every wall (a deploy)
};

// `wall` is the coding wall's mode where it walls the run. A run given the home folder is kept
// from its keys, so from the agent that holds them too; code a run could have written gets
// nothing of the user's.
constexpr bool gets_ssh_agent(SshAgentUser user, std::optional<WallMode> wall = std::nullopt) {
  switch (user) {
    case SshAgentUser::run: return wall != WallMode::open_computer;
    case SshAgentUser::run_code: return false;
    case SshAgentUser::owner: return true;
  }
  return false;
}

}  // namespace pellakin::sandbox
