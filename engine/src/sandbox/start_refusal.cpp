#include "engine/src/sandbox/start_refusal.hpp"

#include <fmt/format.h>

#include "engine/src/sandbox/exec/layer_uppers.hpp"

namespace pellakin::sandbox {

bool refused_beside_the_going_run(std::string_view text) {
  return text.find(sandbox_exec::kBesideTheGoingRun) != std::string_view::npos;
}

// Trying again changes nothing while that run goes.
std::string beside_the_going_run_sentence() {
  return "This agent's run that is going must end first: more of its runs ended meanwhile than its walls can show at "
         "once until it ends, so nothing was done";
}

namespace {

// The sandbox program ends with 71 and one line of its own before the program starts.
bool sandbox_refused(std::optional<int> code, std::string_view output) {
  return code == 71 && output.find("pk-sandbox-exec: ") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> run_start_refusal(std::optional<int> code, std::string_view output) {
  if (!sandbox_refused(code, output) || !refused_beside_the_going_run(output)) return std::nullopt;
  return beside_the_going_run_sentence();
}

std::optional<std::string> sandbox_start_refusal(std::optional<int> code, std::string_view output,
                                                 std::string_view step) {
  if (!sandbox_refused(code, output)) return std::nullopt;
  if (refused_beside_the_going_run(output)) return beside_the_going_run_sentence();
  return fmt::format("The sandbox of this agent's runs could not be set up for {}, so nothing was done: try again", step);
}

}  // namespace pellakin::sandbox
