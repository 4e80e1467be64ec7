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

bool scrubbed_from_children(std::string_view name) {
  static constexpr std::string_view exact[] = {"MallocLargeCache", "BW_SESSION", "GH_TOKEN", "GITHUB_TOKEN",
                                               "PELLAKIN_MASTER_KEY"};
  static constexpr std::string_view prefixes[] = {"CORVESSA_", "PELLAKIN_CONNECTOR_", "OP_SESSION_"};
  for (auto e : exact) {
    if (name == e) return true;
  }
  for (auto p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

void strip_service_env(process::Command& command) {
  for (std::string_view prefix : {"CORVESSA_", "PELLAKIN_CONNECTOR_"}) {
    for (const auto& name : names_with_prefix(command, prefix)) command.env_remove(name);
  }
}

void scrub_child_env(process::Command& command) {
  std::vector<std::string> names;
  for (const auto& [name, value] : command.environment()) {
    if (scrubbed_from_children(name)) names.push_back(name);
  }
  for (const auto& name : names) command.env_remove(name);
}

void set_no_telemetry_env(process::Command& command) {
  for (const char* name :
       {"DO_NOT_TRACK", "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING", "CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY"}) {
    command.env(name, "1");
  }
}

}  // namespace pellakin::rt
