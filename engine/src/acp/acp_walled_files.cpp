#include "engine/src/acp/acp_walled_files.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/process/command_output.hpp"
#include "base/rt/search_path.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/sandbox/check.hpp"
#include "engine/src/turn/launch/launch.hpp"

namespace pellakin::acp {
namespace {

constexpr auto kFileStepLimit = std::chrono::seconds(30);

// The walled shell running `script` with the path as its $1, in the agent's folder.
process::Command file_step(process::Command shell, const std::string& folder, const std::string& script,
                           const std::string& path) {
  rt::scrub_child_env(shell);
  shell.env("PATH", rt::discover_login_path());
  shell.args({"-c", script, "sh", path});
  shell.cwd(folder);
  return shell;
}

// What the shell or its command said last, without the program's and the path's names: the
// system's words ("Read-only file system", "No such file or directory").
std::string last_words(const process::CommandOutput& out) {
  std::string_view text = text::trim(out.err);
  if (auto line = text.rfind('\n'); line != std::string_view::npos) text.remove_prefix(line + 1);
  if (auto colon = text.rfind(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  if (text.empty()) return out.code ? fmt::format("exit {}", *out.code) : std::string("it was stopped");
  return std::string(text);
}

}  // namespace

AcpWalls acp_walls(core::Core& core, const agent::Agent& agent, const std::vector<std::string>& shown_programs) {
  AcpWalls out;
  if (!approvals::protocol_access_walled(agent.access)) return out;
  // The same walls as every launch's: the agent's folders and the git folders recorded for them.
  auto env = turn::step_env(core);
  env.shown_programs = shown_programs;
  auto placement = sandbox::prepare_local_sandbox(env, turn::sandbox_agent(core, agent));
  if (auto* blocked = std::get_if<sandbox::Blocked>(&placement)) {
    out.refusal = blocked->text;
    return out;
  }
  auto& inside = std::get<sandbox::Sandboxed>(placement);
  out.program = std::move(inside.program);
  out.profile = std::move(inside.profile);
  return out;
}

Result<std::optional<process::Command>> acp_file_walls(core::Core& core, const agent::Agent& agent) {
  AcpWalls walls = acp_walls(core, agent);
  if (walls.refusal) return failf("sandbox unavailable ({}): the file was not touched", *walls.refusal);
  if (!walls.profile) return std::optional<process::Command>{};
  return std::optional(sandbox::sandbox_command(walls.program, "/bin/sh", *walls.profile));
}

rt::Task<std::expected<std::string, FileError>> walled_read(process::Command shell, std::string folder,
                                                            std::string path) {
  // One byte beyond the limit tells a file too large from one at the limit.
  const std::string script = fmt::format("exec head -c {} -- \"$1\"", read_size_limit + 1);
  auto out = co_await process::command_output(file_step(std::move(shell), folder, script, path), kFileStepLimit);
  if (!out) co_return std::unexpected(FileError{error_internal, out.error()});
  if (out->success()) co_return std::move(out->out);
  std::string why = last_words(*out);
  if (why == "No such file or directory") co_return std::unexpected(FileError{error_not_found, "File not found"});
  co_return std::unexpected(FileError{error_internal, std::move(why)});
}

rt::Task<std::expected<void, FileError>> walled_write(process::Command shell, std::string folder, std::string path,
                                                      std::string content) {
  const std::string script = "mkdir -p -- \"$(dirname -- \"$1\")\" && exec cat > \"$1\"";
  auto out = co_await process::command_output(file_step(std::move(shell), folder, script, path), kFileStepLimit,
                                              std::move(content));
  if (!out) co_return std::unexpected(FileError{error_internal, out.error()});
  if (!out->success()) co_return std::unexpected(FileError{error_internal, last_words(*out)});
  co_return std::expected<void, FileError>{};
}

}  // namespace pellakin::acp
