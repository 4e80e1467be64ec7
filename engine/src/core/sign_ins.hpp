#pragma once
// The sign-ins of the agent programs running for this engine state (claude, gh, codex: at most
// one of each kind) and their time limits. The flows themselves are provider_admin's.
#include <chrono>
#include <memory>

#include "engine/src/core/locked.hpp"

namespace pellakin::provider_admin {
class ClaudeSignIn;
class DeviceSignIn;
}  // namespace pellakin::provider_admin

namespace pellakin::core {

struct SignInLimits {
  using ms = std::chrono::milliseconds;
  ms start_wait{30'000};      // for the sign-in address or the device code to be printed
  ms claude_expiry{600'000};  // from the claude address to giving up on a code
  ms github_expiry{600'000};  // from the start of a GitHub sign-in
  ms codex_expiry{900'000};   // from the start of a codex sign-in
  ms code_outcome{30'000};    // for a typed claude code to be accepted or refused
  ms code_echo{1'000};        // for claude to echo the code before return is typed
  ms claude_run{15'000};      // one `claude auth status` or `claude auth logout`
  ms codex_status{20'000};    // one `codex login status`
  ms setup_git{30'000};       // `gh auth setup-git` after the GitHub sign-in
};

struct SignIns {
  Locked<std::shared_ptr<provider_admin::ClaudeSignIn>> claude;
  Locked<std::shared_ptr<provider_admin::DeviceSignIn>> github;
  Locked<std::shared_ptr<provider_admin::DeviceSignIn>> codex;
  // Kept for the life of the engine state (tests shorten them).
  Locked<SignInLimits> limits;
};

}  // namespace pellakin::core
