// Fuzzes command screening: the shell lexer and the danger check read command lines an agent
// writes. Whatever the lexer accepts keeps its invariants; the danger check's split and verdict
// never fail on any line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/src/approvals/danger.hpp"
#include "engine/src/approvals/shell_lexer.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using namespace pellakin::approvals;
using pellakin::fuzzing::fuzz_check;

PELLAKIN_FUZZ_TARGET(shell_screening) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto lexed = lex_command_line(in)) {
    std::size_t words = 0;
    for (const auto& command : lexed->commands) words += command.words.size() + command.write_targets.size();
    // Every word comes from at least one byte of the line (an empty quoted word from two).
    fuzz_check(words <= in.size() + 1);
    // A substitution is a part of the line; each invalid byte reads as U+FFFD (three bytes).
    for (const auto& sub : lexed->substitutions) fuzz_check(sub.size() <= 3 * in.size());
  }
  auto commands = split_danger_commands(in);
  (void)commands;
  auto verdict = danger_check_with_tmpdir("/home/u/project", "/home/u", in, std::string_view("/tmp"));
  if (verdict) fuzz_check(verdict->sentence == danger_sentence(verdict->finding));
  auto plain = danger_check("/home/u/project", "/home/u", in);
  (void)plain;
  return 0;
}
