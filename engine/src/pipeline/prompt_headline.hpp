#pragma once
// Small texts and numbers read off a run: the one-line title of a prompt, and the lifetime in
// milliseconds that a cache lifetime text names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::pipeline {

// The first meaningful line of a prompt, its words joined by single spaces: the workspace header
// and blank lines in front are skipped, and the service's "what happened while you were away"
// appendix (a "---" line followed by it) is cut off with all that follows. Empty when none.
std::string prompt_headline(std::string_view prompt);

// The text's words (runs of Unicode white space, line breaks too, between them) joined by
// single spaces, none at either end.
std::string single_spaced(std::string_view text);

// "5m" 300000, "1h" and "inherit" 3600000, anything else (compared exactly) 0.
uint64_t cache_ttl_ms(const std::optional<std::string>& lifetime);

}  // namespace pellakin::pipeline
