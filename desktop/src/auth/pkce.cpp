#include "desktop/src/auth/pkce.hpp"

#include <unistd.h>

#include "base/crypto/base64.hpp"
#include "base/crypto/sha256.hpp"

namespace pellakin::desktop {
namespace {

// Every byte pair is looked at; the compiler may not stop at the first difference.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char differs = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differs = differs | static_cast<unsigned char>(a[i] ^ b[i]);
  return differs == 0;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  std::string text = crypto::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

Result<std::string> random_url_token(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t done = 0; done < n;) {
    std::size_t part = std::min<std::size_t>(256, n - done);
    if (::getentropy(bytes.data() + done, part) != 0) return std::unexpected("OS randomness unavailable");
    done += part;
  }
  return base64url(bytes);
}

std::string pkce_challenge(const std::string& verifier) {
  return base64url(crypto::digest_bytes(crypto::sha256(verifier)));
}

std::optional<std::string> pkce_callback_check(std::mutex& mutex, std::optional<PendingSignIn>& pending,
                                               const std::string& state, uint64_t now_ms) {
  std::lock_guard lock(mutex);
  if (!pending) return std::nullopt;
  uint64_t age = now_ms > pending->started_ms ? now_ms - pending->started_ms : 0;
  if (age > kSignInLifetimeMs) {
    pending.reset();
    return std::nullopt;
  }
  if (!equal_in_constant_time(state, pending->state)) return std::nullopt;
  std::string verifier = std::move(pending->verifier);
  pending.reset();
  return verifier;
}

}  // namespace pellakin::desktop
