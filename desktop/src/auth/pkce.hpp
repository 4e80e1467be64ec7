#pragma once
// The sign-in in progress and its proof key: random texts, the S256 challenge, and the one
// check a callback must pass before its code may be traded for a session.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/core/result.hpp"

namespace pellakin::desktop {

inline constexpr uint64_t kSignInLifetimeMs = 600000;

struct PendingSignIn {
  std::string state;     // 22 characters
  std::string verifier;  // 43 characters; leaves the application only in the token request
  uint64_t started_ms = 0;
};

// n bytes of the system's entropy source, base64url without padding; "OS randomness
// unavailable" when the source fails.
Result<std::string> random_url_token(std::size_t n);
// Base64url of the bytes, without padding.
std::string base64url(std::string_view bytes);
// S256: base64url of the SHA-256 digest of the verifier's text.
std::string pkce_challenge(const std::string& verifier);

// Under `mutex`: nothing pending, or pending for more than ten minutes (then dropped), gives
// none; a state equal in constant time takes the pending sign-in and gives its verifier.
std::optional<std::string> pkce_callback_check(std::mutex& mutex, std::optional<PendingSignIn>& pending,
                                               const std::string& state, uint64_t now_ms);

}  // namespace pellakin::desktop
