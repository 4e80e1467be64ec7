#pragma once
// The two title rules of threads: the owner's titles and the automatic one from a first prompt.
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::chat {

// A thread title to store: trimmed, 1 to 200 characters, secrets masked; else
// "Thread title is required" or "Thread title is too long".
Result<std::string> check_thread_title(std::string_view title);

// An automatic title from the first non-blank line: itself up to 60 characters, else its first
// 59 (trailing space removed) and an ellipsis.
std::optional<std::string> title_from_text(std::string_view text);

}  // namespace pellakin::chat
