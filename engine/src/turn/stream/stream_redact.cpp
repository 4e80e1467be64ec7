#include "engine/src/turn/stream/stream_redact.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::turn {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool is_space_cp(char32_t cp) { return (cp >= 9 && cp <= 13) || cp == ' ' || text::is_unicode_space(cp); }

// Just after the last white-space character, 0 when there is none; also the start of the word
// before that position's trailing white space.
std::size_t after_last_space(std::string_view s) {
  std::size_t pos = 0, cut = 0;
  while (pos < s.size()) {
    char32_t cp = text::next_code_point(s, pos);
    if (is_space_cp(cp)) cut = pos;
  }
  return cut;
}

std::string_view trim_trailing_space(std::string_view s) {
  // Walks forward so that multi-byte spaces are recognised whole.
  std::size_t pos = 0, end = 0;
  while (pos < s.size()) {
    char32_t cp = text::next_code_point(s, pos);
    if (!is_space_cp(cp)) end = pos;
  }
  return s.substr(0, end);
}

}  // namespace

std::optional<std::size_t> secret_prefix_at_end(std::string_view text, std::string_view secret) {
  if (secret.size() < 2) return std::nullopt;
  for (std::size_t k = std::min(secret.size() - 1, text.size()); k >= 1; --k) {
    if (is_continuation(static_cast<unsigned char>(secret[k]))) continue;
    if (text.ends_with(secret.substr(0, k))) return k;
  }
  return std::nullopt;
}

std::optional<std::string> redact_stream_chunk(std::string& pending, std::string_view piece) {
  pending.append(piece);
  auto secrets = rt::registered_secrets();
  std::size_t limit = stream_hold_limit;
  if (!secrets.empty()) limit = std::max(limit, 2 * secrets.front()->size());

  std::size_t release;
  if (pending.size() > limit) {
    // Over the limit everything goes, except a tail that may be the start of a secret: the
    // limit is at least twice the longest secret, so what stays is bounded.
    release = pending.size();
  } else {
    release = after_last_space(pending);
    std::string_view before = trim_trailing_space(std::string_view(pending).substr(0, release));
    std::size_t word = after_last_space(before);
    std::string_view last = before.substr(word);
    if (last.size() == 6 && text::ascii_lower(last) == "bearer") release = word;
  }
  for (const auto& secret : secrets) {
    if (secret->empty()) continue;
    if (auto k = secret_prefix_at_end(pending, *secret)) release = std::min(release, pending.size() - *k);
    // A whole secret that holds white space must not be cut in two at that space.
    for (std::size_t at = pending.find(*secret); at != std::string::npos && at < release;
         at = pending.find(*secret, at + 1)) {
      if (at + secret->size() > release) {
        release = at;
        break;
      }
    }
  }
  if (release == 0) return std::nullopt;
  std::string out = rt::redact_secrets(std::string_view(pending).substr(0, release));
  pending.erase(0, release);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace pellakin::turn
