#pragma once
// The claude program's stored sign-in: the engine reads only its expiry (the rest of the stored
// text is dropped at once, never logged or passed on) and, when it is close, runs the program
// once for a one-word answer, during which the program renews its sign-in.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/runtime.hpp"

namespace pellakin::turn {

inline constexpr int64_t claude_check_threshold_ms = 600'000;  // before a turn
inline constexpr int64_t claude_loop_threshold_ms = 240'000;   // during a turn, every 30 s

// Where the stored sign-in is read and which program renews it. On the Mac the program keeps
// it in the login keychain, read through the keychain tool; elsewhere in a file of its own
// configuration folder. Tests point both at scripts.
struct ClaudeSignIn {
  std::string claude_program = "claude";
  std::string search_path;  // PATH of the refresh child
  std::optional<std::filesystem::path> credentials_file;  // set: read there, not from the keychain
  std::string keychain_program = "/usr/bin/security";
  std::chrono::seconds keychain_limit{5};
  std::chrono::seconds refresh_limit{90};
};

// The sign-in of the claude program the engine runs, with the engine's search path: on the Mac
// the keychain tool (a `security` on the search path where /usr/bin has none), elsewhere the file
// "~/.claude/.credentials.json".
ClaudeSignIn claude_sign_in(const std::string& claude_program, const std::string& search_path);

// expiresAt ("/claudeAiOauth/expiresAt", ms since 1970) minus now, saturating; nothing when the
// text is not JSON or holds no integer expiry in the signed 64-bit range.
std::optional<int64_t> read_claude_expiry_margin(std::string_view credentials, int64_t now_ms);

// The stored credentials text, or nothing (missing item, failure, 5 s passed). The file is read
// only when it is a regular file of this user that nobody else may read or write (0600).
rt::Task<std::optional<std::string>> read_claude_credentials(const ClaudeSignIn& how);

// True when the expiry moved later. Only when the remaining time is below the threshold is the
// program run (at most 90 s waited for). One refresh at a time in the whole engine: a caller that
// waited finds the renewed expiry and runs nothing.
rt::Task<bool> refresh_claude_credentials(ClaudeSignIn how, int64_t threshold_ms);

// Every 30 s, the refresh with the in-turn threshold; runs until its owner cancels it (the
// returned stop), ending at its next wake-up.
class ClaudeRefreshLoop {
 public:
  explicit ClaudeRefreshLoop(ClaudeSignIn how);
  ~ClaudeRefreshLoop();
  ClaudeRefreshLoop(const ClaudeRefreshLoop&) = delete;
  ClaudeRefreshLoop& operator=(const ClaudeRefreshLoop&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellakin::turn
