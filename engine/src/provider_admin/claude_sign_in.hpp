#pragma once
// Signing the claude program in from a headless engine: `claude auth login` runs on a terminal
// the engine owns; the sign-in address goes to the web interface, and the code the user pastes
// there is typed back into the waiting program. One sign-in per engine state.
#include <atomic>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/provider_admin/claude_auth_status.hpp"
#include "engine/src/provider_admin/sign_in_process.hpp"

namespace pellakin::provider_admin {

class ClaudeSignIn : public SignInProcess {
 public:
  using SignInProcess::SignInProcess;
  // Set once a code is being typed: a sign-in takes one code.
  std::atomic<bool> checking{false};
};

// "idle" (none, or stopped), "checking", else "waitingForCode".
std::string claude_sign_in_flow(core::Core& core);

// `account` is "claudeai" or "console". The sign-in address, once the program has printed it.
Result<std::string> claude_sign_in_start(core::Core& core, std::string_view account);
// Types the code and waits for the program's verdict: the fresh status once it is signed in.
Result<ClaudeAuthStatus> claude_sign_in_submit(core::Core& core, std::string_view code);
// Removes and stops the running sign-in, if any.
void end_claude_sign_in(core::Core& core);

// The first "https://" address holding "oauth/authorize", up to white space, a quote, "<" or ">".
std::optional<std::string> find_sign_in_address(std::string_view text);

}  // namespace pellakin::provider_admin
