#pragma once
// Paths written into texts a POSIX shell reads (hook commands, commands shown to agents), and
// command lines read back into their simple commands of words (nothing is ever run or expanded).
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::text {

// The text in single quotes, each inner quote written '\'' so the shell reads one word.
std::string shell_quote(std::string_view text);
// The text as it is when made only of letters, digits and "/._-+", else shell_quote of it.
std::string shell_word(std::string_view text);

// How a command line's words are read. Both readings split commands at line feeds, "&", ";" and
// "|", words at white space, and read single quotes and a backslash outside quotes as a shell
// does; an unclosed quote runs to the end and a pair of quotes alone is an (empty) word.
enum class ShellReading {
  // For the folders a command names: a backslash in double quotes escapes any character; a
  // bracket ("(", ")", "{", "}") is part of the word it stands in and dropped before one; text
  // is read as UTF-8 code points, an invalid byte as U+FFFD.
  paths,
  // For the programs a command runs: a backslash in double quotes escapes only '"', "\\", "$",
  // "`" and a line feed, as in POSIX; a bracket ends a word; bytes are kept as they are.
  programs,
};

// Never fails; empty commands are never produced.
std::vector<std::vector<std::string>> split_shell_commands(std::string_view text,
                                                           ShellReading reading = ShellReading::paths);

}  // namespace pellakin::text
