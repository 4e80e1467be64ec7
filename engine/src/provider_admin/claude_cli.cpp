#include "engine/src/provider_admin/claude_cli.hpp"

#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::provider_admin {

std::optional<std::string> find_claude_program(core::Core& core) {
  return core::find_agent_program(core, core.claude_program);
}

std::optional<ClaudeProgram> find_claude_to_sign_in(core::Core& core) {
  auto found = find_claude_program(core);
  if (!found) return std::nullopt;
  return ClaudeProgram{std::move(*found), core.child_path.snapshot()};
}

process::Command sign_in_cli_command(core::Core& core, const std::string& program) {
  process::Command cmd(program);
  rt::scrub_child_env(cmd);
  cmd.cwd(core.data_dir.string());
  cmd.env("PATH", core.child_path.snapshot());
  cmd.env("BROWSER", "true");
  return cmd;
}

process::Command claude_cli_command(core::Core& core, const ClaudeProgram& program) {
  process::Command cmd = sign_in_cli_command(core, program.file);
  // An npm install's claude finds its node along the path it was found on.
  cmd.env("PATH", program.search_path);
  auto settings = core::load_settings(core);
  if (settings && settings->telemetry_off) rt::set_no_telemetry_env(cmd);
  return cmd;
}

std::optional<std::string> run_cli_with_limit(process::Command command, std::chrono::milliseconds limit) {
  // Asked for while the engine stops, it must not run on without it.
  command.new_process_group(true).die_with_parent();
  process::RunOptions options;
  options.timeout = limit;
  options.max_output = 256 * 1024;
  auto out = process::run(std::move(command), options);
  if (!out || out->timed_out) return std::nullopt;
  return text::lossy_utf8(out->out);
}

}  // namespace pellakin::provider_admin
