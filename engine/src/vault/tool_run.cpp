#include "engine/src/vault/tool_run.hpp"

#include "base/process/process.hpp"
#include "base/process/helper_runner.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/rt/child_env.hpp"

namespace pellakin::vault {

Result<ToolOutput> run_tool(const ToolRun& run) {
  process::Command command(run.program);
  command.args(run.args);
  rt::strip_service_env(command);
  command.env_remove("BW_SESSION").env_remove("PELLAKIN_MASTER_KEY").env("PATH", rt::without_shim_folders(run.path));
  for (const auto& [key, value] : run.env) command.env(key, value);
  // Its answer is ours alone: a keychain or gh waiting on a prompt must not outlive the engine.
  command.die_with_parent();
  process::RunOptions options{.input = run.input, .timeout = run.limit, .max_output = process::output_cap};
  auto output = process::run(std::move(command), options);
  if (!output) return fail(std::string(process::helper_start_error));
  if (output->timed_out) return fail(std::string(process::helper_timeout_error));
  return ToolOutput{std::move(output->out), std::move(output->err), output->status.success()};
}

}  // namespace pellakin::vault
