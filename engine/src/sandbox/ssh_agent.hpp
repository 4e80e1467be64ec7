#pragma once
// Which programs the user's ssh agent (SSH_AUTH_SOCK) reaches: decided here for every launch,
// check and deploy; a git of the engine's or a hook takes it from its place (core::GitPlace).
#include <optional>
#include <string_view>

#include "engine/src/sandbox/wall_mode.hpp"

namespace pellakin::sandbox {

inline constexpr std::string_view kSshAgentVariable = "SSH_AUTH_SOCK";

// Whose program starts, as far as the ssh agent goes.
enum class SshAgentUser {
  run,       // an agent's run: its program's turn, or a check or set-up script run in its walls
  owner,     // the engine's own step, or the owner's program outside every wall (a deploy)
};

// `wall` is the coding wall's mode where it walls the run. A run given the home folder is kept
// from its keys, so from the agent that holds them too.
constexpr bool gets_ssh_agent(SshAgentUser user, std::optional<WallMode> wall = std::nullopt) {
  switch (user) {
    case SshAgentUser::run: return wall != WallMode::open_computer;
    case SshAgentUser::owner: return true;
  }
  return false;
}

}  // namespace pellakin::sandbox
