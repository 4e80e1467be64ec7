#pragma once
// The one object through which the service connector signs this machine's agent programs in:
// claude through its terminal sign-in, gh and codex through their device codes, and whether
// each is installed and signed in. It keeps no state of its own; every call blocks.
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/provider_admin/claude_auth_status.hpp"
#include "engine/src/provider_admin/device_sign_in.hpp"

namespace pellakin::provider_admin {

struct ClaudeLoginState {
  std::optional<std::string> method;
  std::string flow = "idle";  // "idle", "checking" or "waiting_for_code"
  bool installed = false;
  bool logged_in = false;
  // The signed-in account's address as the program reports it; the service is not sent it.
  std::optional<std::string> email;
  bool operator==(const ClaudeLoginState&) const = default;
};

struct GithubLoginStatus {
  std::optional<std::string> login;
  bool installed = false;
  bool signed_in = false;
  bool operator==(const GithubLoginStatus&) const = default;
};

ClaudeLoginState claude_login_state_from_status(const ClaudeAuthStatus& status);

class SignInHost {
 public:
  // The connector's status read for the service: whether claude is installed and signed in,
  // and where a sign-in started from the service stands.
  ClaudeLoginState claude_login_state(core::Core& core) const;
  // A subscription sign-in.
  Result<std::string> start_claude_login(core::Core& core) const;
  Result<ClaudeLoginState> submit_claude_code(core::Core& core, const std::string& code) const;
  void cancel_claude_login(core::Core& core) const;

  GithubLoginStatus github_login_status(core::Core& core) const;
  Result<DeviceCodePrompt> start_github_login(core::Core& core) const;
  void cancel_github_login(core::Core& core) const;
  SignInOutcome github_login_outcome(core::Core& core) const;

  CodexLoginStatus codex_login_status(core::Core& core) const;
  Result<DeviceCodePrompt> start_codex_login(core::Core& core) const;
  void cancel_codex_login(core::Core& core) const;
  SignInOutcome codex_login_outcome(core::Core& core) const;
};

// Every sign-in of the engine state ends, its programs killed (the engine's shutdown).
void end_all_sign_ins(core::Core& core);

}  // namespace pellakin::provider_admin
