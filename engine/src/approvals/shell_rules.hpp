#pragma once
// The per-program rules of the shell policy (used inside the policy only).
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "engine/src/approvals/shell_policy.hpp"

namespace pellakin::approvals {

using Words = std::span<const ShellWord>;

bool is_option_word(const ShellWord& word);
// Non-option arguments; "--" is dropped and makes every later argument positional.
std::vector<const ShellWord*> positional_args(Words args);
const ShellWord* first_positional(Words args);
// Some argument equals an entry, or is "--entry=..." for an entry starting with "--".
bool has_any_option(Words args, std::initializer_list<std::string_view> options);

bool is_read_only_program(std::string_view name);
// A script run by an interpreter: Ask unless it lies where the agent may write.
ShellVerdict script_verdict(const PolicyContext& ctx, const CurrentFolder& current, const ShellWord& word);

ShellVerdict program_verdict(const PolicyContext& ctx, std::string_view name, Words args, CurrentFolder& current,
                             int depth, ProgramNames& names);
ShellVerdict git_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current);
bool is_force_push(Words args);

ShellVerdict python_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current);
ShellVerdict shell_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current);
ShellVerdict node_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current);
bool awk_program_risky(std::string_view program);
ShellVerdict awk_verdict(Words args);
ShellVerdict sed_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current);
// time, nohup, command, builtin, nice, timeout, env, xargs and the project runners; nothing for
// other names.
std::optional<ShellVerdict> wrapper_verdict(const PolicyContext& ctx, std::string_view name, Words args,
                                            CurrentFolder& current, int depth, ProgramNames& names);

}  // namespace pellakin::approvals
