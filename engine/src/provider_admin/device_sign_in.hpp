#pragma once
// The device-code sign-ins of gh and codex: the program prints a one-time code, the user types
// it on the maker's device page, and the program ends by itself once they approve. A start
// answers the page and the code; the rest runs on the sign-in's own thread, and its outcome is
// kept until the next start or a cancel. One sign-in of each kind per engine state.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/provider_admin/sign_in_process.hpp"

namespace pellakin::provider_admin {

enum class DeviceKind { github, codex };

struct DeviceCodePrompt {
  std::string url;   // the device page
  std::string code;  // the one-time code as the program printed it
  bool operator==(const DeviceCodePrompt&) const = default;
};

struct SignInOutcome {
  enum class State { none, done, failed };
  State state = State::none;  // none: no sign-in of this kind, or still running
  std::string message;        // for failed
  bool operator==(const SignInOutcome&) const = default;
};

struct CodexLoginStatus {
  std::optional<std::string> method;  // "chatgpt", "api_key" or none
  bool installed = false;
  bool signed_in = false;
  bool operator==(const CodexLoginStatus&) const = default;
};

class DeviceSignIn : public SignInProcess {
 public:
  DeviceSignIn(DeviceKind kind, process::Child child, UniqueFd output, std::optional<process::Command> setup);
  const DeviceKind kind;

  // Records the outcome unless one is recorded already (the first wins), then stops.
  void finish(SignInOutcome outcome);
  std::optional<SignInOutcome> outcome() const;
  std::optional<process::Command> take_setup();

 private:
  mutable std::mutex lock_;
  std::optional<SignInOutcome> outcome_;
  std::optional<process::Command> setup_;
};

// `gh auth login --web` on a terminal; `gh auth setup-git` once it has ended well.
Result<DeviceCodePrompt> start_github_login(core::Core& core);
// `codex login --device-auth` with its output on a pipe.
Result<DeviceCodePrompt> start_codex_login(core::Core& core);
SignInOutcome device_login_outcome(core::Core& core, DeviceKind kind);
// Removes and stops the running sign-in of that kind, if any.
void end_device_sign_in(core::Core& core, DeviceKind kind);

// `codex login status` (20 s at most): signed in when it exits 0 in time.
CodexLoginStatus codex_login_status(core::Core& core);

// The 9-character code after "one-time code:" (ABCD-1234: its fifth character "-", the rest
// ASCII letters, digits or "-"), terminal codes removed first.
std::optional<std::string> find_github_user_code(std::string_view text);
// The first token after "one-time code" of two groups of 4 to 8 ASCII letters or digits joined
// by "-" holding a digit or a capital letter.
std::optional<std::string> find_codex_user_code(std::string_view cleaned);

}  // namespace pellakin::provider_admin
