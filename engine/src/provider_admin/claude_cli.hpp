#pragma once
// The claude program as its sign-in operations run it: found on the child search path, with the
// engine's environment rules, and short runs under a hard time limit.
#include <chrono>
#include <optional>
#include <string>

#include "base/process/process.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::provider_admin {

// The engine state's claude program (PELLAKIN_CLAUDE_BIN, else "claude") on the child PATH, one
// installed since the engine's start included (core::find_agent_program): a user who installs it
// while the engine runs is told it is there, signs it in and runs turns without a restart.
std::optional<std::string> find_claude_program(core::Core& core);

// The program its status, sign-in and sign-out run, with the PATH it runs with.
struct ClaudeProgram {
  std::string file;
  std::string search_path;
};
std::optional<ClaudeProgram> find_claude_to_sign_in(core::Core& core);

// The program with the scrubbed environment, the data folder as working folder, the child PATH
// and BROWSER "true" (it never opens a browser itself): what every sign-in program gets.
process::Command sign_in_cli_command(core::Core& core, const std::string& program);

// sign_in_cli_command with the program's own PATH and the no-telemetry variables when the
// settings ask for them.
process::Command claude_cli_command(core::Core& core, const ClaudeProgram& program);

// Standard output of a run with nothing on standard input, at most 256 KiB of it; nothing when
// it could not start or had to be killed (with its group) at the limit.
std::optional<std::string> run_cli_with_limit(process::Command command, std::chrono::milliseconds limit);

}  // namespace pellakin::provider_admin
