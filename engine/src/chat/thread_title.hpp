#pragma once
// The two title rules of threads: the owner's titles and the automatic one from a first prompt.
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::chat {

// A thread title to store: trimmed, 1 to 200 characters, one line, secrets masked; else
// "Thread title is required", "Thread title is too long" or "Thread title must not contain
// control characters or line breaks".
Result<std::string> check_thread_title(std::string_view title);

// An automatic title from the first non-blank line, its control characters as spaces: itself up
// to 60 characters, else its first 59 (trailing space removed) and an ellipsis.
std::optional<std::string> title_from_text(std::string_view text);

}  // namespace pellakin::chat
