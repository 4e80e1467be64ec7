#pragma once
// The command prefix that a "command-prefix" approval rule stores ("git status", "npm run test",
// "python3 -m pytest"), refused whenever a prefix could allow more than the owner saw.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pellakin::approvals {

// One word of a simple command line, quotes removed. (The shell policy's lexer has a richer word
// of its own; this one only knows whether the word is plain.)
struct PrefixWord {
  std::string text;
  bool plain = true;  // unquoted, and only ASCII letters, digits and "._+:@/-,=%"
};

// Nothing for a line with shell syntax or an open quote.
std::optional<std::vector<PrefixWord>> shell_words(std::string_view command);
// The word's text when it can name a subcommand: plain, non-empty, starting with an ASCII letter,
// without "/" or "=".
std::optional<std::string> subcommand_word(const PrefixWord* word);
std::optional<std::string> command_rule_prefix(std::string_view command);

// Fills the command prefix of an approval record of kind "command" from its detail; other kinds
// pass through unchanged. Works on any record with `kind`, `detail` and `command_prefix`.
template <class Record>
Record approval_with_command_prefix(Record record) {
  if (record.kind == "command") record.command_prefix = command_rule_prefix(record.detail);
  return record;
}

}  // namespace pellakin::approvals
