#include "engine/src/provider_admin/sign_in_host.hpp"

#include "engine/src/provider_admin/claude_sign_in.hpp"
#include "engine/src/vault/github_access.hpp"

namespace pellakin::provider_admin {

namespace {

std::string sign_in_state_word(std::string_view flow) {
  if (flow == "checking") return "checking";
  if (flow == "waitingForCode") return "waiting_for_code";
  return "idle";
}

}  // namespace

ClaudeLoginState claude_login_state_from_status(const ClaudeAuthStatus& status) {
  ClaudeLoginState state;
  state.method = status.method;
  state.flow = sign_in_state_word(status.flow);
  state.installed = status.installed;
  state.logged_in = status.logged_in;
  state.email = status.email;
  return state;
}

ClaudeLoginState SignInHost::claude_login_state(core::Core& core) const {
  return claude_login_state_from_status(read_claude_auth_status(core));
}

Result<std::string> SignInHost::start_claude_login(core::Core& core) const {
  return claude_sign_in_start(core, "claudeai");
}

Result<ClaudeLoginState> SignInHost::submit_claude_code(core::Core& core, const std::string& code) const {
  auto status = claude_sign_in_submit(core, code);
  if (!status) return std::unexpected(status.error());
  return claude_login_state_from_status(*status);
}

void SignInHost::cancel_claude_login(core::Core& core) const { end_claude_sign_in(core); }

GithubLoginStatus SignInHost::github_login_status(core::Core& core) const {
  auto s = vault::read_github_cli_status(core);
  return GithubLoginStatus{s.user, s.installed, s.signed_in};
}

Result<DeviceCodePrompt> SignInHost::start_github_login(core::Core& core) const {
  return provider_admin::start_github_login(core);
}

void SignInHost::cancel_github_login(core::Core& core) const { end_device_sign_in(core, DeviceKind::github); }

SignInOutcome SignInHost::github_login_outcome(core::Core& core) const {
  return device_login_outcome(core, DeviceKind::github);
}

CodexLoginStatus SignInHost::codex_login_status(core::Core& core) const {
  return provider_admin::codex_login_status(core);
}

Result<DeviceCodePrompt> SignInHost::start_codex_login(core::Core& core) const {
  return provider_admin::start_codex_login(core);
}

void SignInHost::cancel_codex_login(core::Core& core) const { end_device_sign_in(core, DeviceKind::codex); }

SignInOutcome SignInHost::codex_login_outcome(core::Core& core) const {
  return device_login_outcome(core, DeviceKind::codex);
}

void end_all_sign_ins(core::Core& core) {
  end_claude_sign_in(core);
  end_device_sign_in(core, DeviceKind::github);
  end_device_sign_in(core, DeviceKind::codex);
}

}  // namespace pellakin::provider_admin
