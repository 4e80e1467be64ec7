#pragma once
// The shell policy of coding agents: Allow (run unattended), Ask (the owner decides) or Deny with a
// sentence for the agent. A guide that keeps agents to routine work inside their folder, not a
// security boundary: the sandbox is the boundary. Reads no file apart from one real-path lookup
// of the working folder, and runs nothing.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/approvals/shell_lexer.hpp"

namespace pellakin::approvals {

struct ShellVerdict {
  enum class Kind { allow, ask, deny };  // ordered by strictness
  Kind kind = Kind::allow;
  std::string message;  // only for deny

  static ShellVerdict allow() { return {}; }
  static ShellVerdict ask() { return {Kind::ask, {}}; }
  static ShellVerdict deny(std::string message) { return {Kind::deny, std::move(message)}; }
  bool operator==(const ShellVerdict&) const = default;
};

// The stricter of the two; the first on a tie.
ShellVerdict merge_verdicts(ShellVerdict first, ShellVerdict second);

// The environment the policy reads: HOME and TMPDIR.
struct PolicyEnv {
  std::optional<std::string> home;
  std::optional<std::string> tmpdir;
  static PolicyEnv from_process();
};

struct PolicyContext {
  std::vector<std::string> roots;      // the working folder, then its real path when it differs
  std::vector<std::string> temp_dirs;  // fixed temp folders, then a usable TMPDIR
  std::optional<std::string> home;
  std::vector<std::string> allowed_commands;
};

PolicyContext make_policy_context(std::string_view work_dir, std::vector<std::string> allowed_commands,
                                  const PolicyEnv& env);

// The entry: judges a whole command line run in `work_dir`.
ShellVerdict shell_policy_check(std::string_view work_dir, std::string_view command,
                                const std::vector<std::string>& allowed_commands);
ShellVerdict shell_policy_check(std::string_view work_dir, std::string_view command,
                                const std::vector<std::string>& allowed_commands, const PolicyEnv& env);

using CurrentFolder = std::optional<std::string>;  // none: unknown after a cd
using ProgramNames = std::vector<std::string>;

ShellVerdict evaluate_command_line(const PolicyContext& ctx, std::string_view text, CurrentFolder current, int depth,
                                   ProgramNames& names);
ShellVerdict evaluate_simple_command(const PolicyContext& ctx, std::span<const ShellWord> words,
                                     CurrentFolder& current, int depth, ProgramNames& names);

enum class PathPlace { device, unknown, root, inside_root, temp_dir, outside };

std::optional<std::string> resolve_policy_path(const PolicyContext& ctx, const CurrentFolder& current,
                                               const ShellWord& word);
PathPlace classify_path(const PolicyContext& ctx, const CurrentFolder& current, const ShellWord& word);
ShellVerdict write_target_verdict(const PolicyContext& ctx, const CurrentFolder& current, const ShellWord& word);
ShellVerdict write_targets_verdict(const PolicyContext& ctx, const CurrentFolder& current,
                                   std::span<const ShellWord> words);

// The variable name of a NAME=value word, or nothing.
std::optional<std::string_view> env_assignment_name(std::string_view word);
ShellVerdict env_assignment_verdict(std::string_view name);

// "python" followed only by ASCII digits and ".".
bool is_python_name(std::string_view name);

}  // namespace pellakin::approvals
