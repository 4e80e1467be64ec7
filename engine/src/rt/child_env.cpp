#include "engine/src/rt/child_env.hpp"

#include <string_view>
#include <vector>

namespace pellakin::rt {
namespace {

std::vector<std::string> names_with_prefix(const process::Command& command, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& [name, value] : command.environment()) {
    if (std::string_view(name).starts_with(prefix)) out.push_back(name);
  }
  return out;
}

}  // namespace

void strip_service_env(process::Command& command) {
  command.env_remove("CORVESSA_URL").env_remove("CORVESSA_RUNNER_TOKEN");
  for (std::string_view prefix : {"CORVESSA_", "PELLAKIN_CONNECTOR_"}) {
    for (const auto& name : names_with_prefix(command, prefix)) command.env_remove(name);
  }
}

void scrub_child_env(process::Command& command) {
  command.env_remove("MallocLargeCache");
  strip_service_env(command);
  // The master key of the encrypted vault never reaches an agent program.
  for (const char* name : {"BW_SESSION", "GH_TOKEN", "GITHUB_TOKEN", "PELLAKIN_MASTER_KEY"}) command.env_remove(name);
  for (const auto& name : names_with_prefix(command, "OP_SESSION_")) command.env_remove(name);
}

void set_no_telemetry_env(process::Command& command) {
  for (const char* name :
       {"DO_NOT_TRACK", "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING", "CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY"}) {
    command.env(name, "1");
  }
}

}  // namespace pellakin::rt
