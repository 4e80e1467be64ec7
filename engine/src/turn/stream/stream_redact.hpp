#pragma once
// Secrets in streamed answer text: each piece is released only up to the point where nothing
// after it can still become part of a secret (a word being written, a bearer value to come, the
// start of a registered secret), redacted; the rest waits in the stream's own buffer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::turn {

inline constexpr std::size_t stream_hold_limit = 4096;

// Appends `piece` to `pending`; the redacted text that may be shown now, or nothing. At the end
// of a message or stream the caller passes what is left in `pending` through redact_secrets.
std::optional<std::string> redact_stream_chunk(std::string& pending, std::string_view piece);

// The length of the longest proper beginning of `secret` (ending on one of its character
// boundaries) with which `text` ends.
std::optional<std::size_t> secret_prefix_at_end(std::string_view text, std::string_view secret);

}  // namespace pellakin::turn
