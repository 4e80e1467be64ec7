#pragma once
// Whether the claude program is installed and signed in, as the program itself says, and
// signing it out.
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::provider_admin {

struct ClaudeAuthStatus {
  std::string flow = "idle";  // a sign-in started here: "idle", "checking" or "waitingForCode"
  bool installed = false;
  bool logged_in = false;
  std::optional<std::string> method;  // "console", "apiKey", "token", "claudeai" or the tool's words
  std::optional<std::string> email;
  std::optional<std::string> org;
  bool operator==(const ClaudeAuthStatus&) const = default;
};

// {"installed","loggedIn","method","email","org","flow"} in that order, absent texts as null.
std::string claude_auth_status_json(const ClaudeAuthStatus& status);

// Asks `claude auth status --json`, then `--text` when that gives no sign-in answer. Never
// fails; blocks for up to two runs of the tool.
ClaudeAuthStatus read_claude_auth_status(core::Core& core);

// Ends a running sign-in, runs `claude auth logout`, and answers the fresh status; "Signing out
// did not finish. Try again." when the logout run gave nothing and the tool still has an account.
Result<ClaudeAuthStatus> claude_auth_logout(core::Core& core);

// The readers of the tool's output, apart for their tests.
// Control characters dropped, the first 200 characters kept, trimmed; empty is absent.
std::optional<std::string> clean_text_value(std::string_view text);
// The trimmed text after the first colon of the first line whose label (before that colon,
// trimmed) is `label`, ignoring ASCII case.
std::optional<std::string> labelled_value(std::string_view text, std::string_view label);
std::optional<std::string> normalize_login_method(std::string_view text);
// The status from the JSON answer (from its first "{" to its last "}"); nothing when it holds no
// boolean sign-in key. `installed` is set; `flow` is left as it is.
std::optional<ClaudeAuthStatus> claude_status_from_json(std::string_view output);
ClaudeAuthStatus claude_status_from_text(std::string_view output);

}  // namespace pellakin::provider_admin
