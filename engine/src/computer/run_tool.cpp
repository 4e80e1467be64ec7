#include "engine/src/computer/run_tool.hpp"

#include "engine/src/computer/real_computer.hpp"
#include "engine/src/computer/step_timings.hpp"

namespace pellakin::computer {

Result<ToolOutput> run_tool(RealComputer& computer, std::string_view label, const std::string& program,
                            std::vector<std::string> args, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  ToolRun run;
  run.program = program;
  run.args = std::move(args);
  run.timeout = timeout;
  run.stop_generation = &computer.stop_generation();
  run.generation_at_start = computer.stop_generation().load();
  auto output = run_computer_child(run);
  record_step_timing(label, start);
  if (!output) return output;
  if (!output->exited || output->code != 0) return fail(exit_failure_text(*output, "the command failed"));
  return output;
}

}  // namespace pellakin::computer
