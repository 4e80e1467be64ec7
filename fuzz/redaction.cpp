// Fuzzes the secret scrubbers: a registered secret placed anywhere in a text, and the text split
// into stream pieces anywhere, never comes out whole. In the input, byte 1 stands for the first
// secret, byte 2 for the second (it holds a space and a multi-byte character), byte 3 ends a piece.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/rt/redact.hpp"
#include "engine/src/turn/stream/stream_redact.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using pellakin::fuzzing::fuzz_check;

namespace {
constexpr std::string_view redact_fuzz_plain = "Hq3vLm9Zt0Pw";
constexpr std::string_view redact_fuzz_spaced = "open s\xc3\xa9same 42x";

bool leaks(std::string_view out) {
  return out.find(redact_fuzz_plain) != std::string_view::npos ||
         out.find(redact_fuzz_spaced) != std::string_view::npos;
}
}  // namespace

PELLAKIN_FUZZ_TARGET(redaction) {
  static const bool registered = [] {
    rt::register_secrets(std::string(redact_fuzz_plain));
    rt::register_secrets(std::string(redact_fuzz_spaced));
    return true;
  }();
  (void)registered;

  std::string whole;
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    std::string_view add = c == 1 ? redact_fuzz_plain : c == 2 ? redact_fuzz_spaced : std::string_view(&c, 1);
    if (c == 3) {
      pieces.emplace_back();
      continue;
    }
    whole += add;
    pieces.back() += add;
  }

  fuzz_check(!leaks(rt::redact_secrets(whole)));

  std::string pending, shown;
  for (const auto& piece : pieces) {
    if (auto out = turn::redact_stream_chunk(pending, piece)) shown += *out;
    // What is held back stays bounded.
    fuzz_check(pending.size() <= turn::stream_hold_limit + piece.size() + redact_fuzz_spaced.size());
  }
  shown += rt::redact_secrets(pending);
  fuzz_check(!leaks(shown));
  return 0;
}
