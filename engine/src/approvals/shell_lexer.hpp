#pragma once
// Turns one shell command line into what the shell policy judges: simple commands with their
// words, written files and pipe marks, plus the texts of command substitutions. Expands nothing,
// runs nothing; a construct that does not close makes the whole line fail.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::approvals {

struct ShellWord {
  std::string text;       // after quote removal; every expansion contributes one "$"
  bool expanded = false;  // the value is only known at run time
  bool quoted = false;    // some part was inside quotes
  bool braced = false;    // holds an unquoted "{"
};

struct SimpleCommand {
  std::vector<ShellWord> words;
  std::vector<ShellWord> write_targets;
  bool piped = false;  // its output feeds the next command
};

struct LexedLine {
  std::vector<SimpleCommand> commands;
  std::vector<std::string> substitutions;
  bool background = false;
  bool heredoc_expands = false;
};

// Nothing when the line does not lex.
std::optional<LexedLine> lex_command_line(std::string_view text);

}  // namespace pellakin::approvals
