#pragma once
// Paths written into texts a POSIX shell reads (hook commands, commands shown to agents).
#include <string>
#include <string_view>

namespace pellakin::text {

// The text in single quotes, each inner quote written '\'' so the shell reads one word.
std::string shell_quote(std::string_view text);
// The text as it is when made only of letters, digits and "/._-+", else shell_quote of it.
std::string shell_word(std::string_view text);

}  // namespace pellakin::text
