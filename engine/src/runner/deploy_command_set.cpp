#include "engine/src/runner/deploy_command_set.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/turn/launch/coding_folder.hpp"

namespace pellakin::runner {

std::optional<std::string> deploy_command_check(core::Core& core, std::string_view folder_id,
                                                const workspace::DeployCommandInput& input) {
  auto folder = turn::dev_folder_path_checked(core, folder_id);
  if (!folder) return folder.error();
  const std::string data_dir = core.data_dir.string();
  if (input.command) {
    auto roots = turn::agent_writable_roots(core);
    if (!roots) return roots.error() + ": the deploy command was not saved. Try again.";
    if (auto refusal = workspace::deploy_command_refusal(data_dir, *roots, input)) return refusal;
  }
  return workspace::write_deploy_command(data_dir, *folder, input);
}

std::optional<std::string> set_deploy_command(core::Core& core, const Json& value) {
  workspace::DeployCommandInput input;
  const std::string folder_id = value.at("folder_id").get<std::string>();
  if (const auto& command = value.at("command"); command.is_array()) input.command = command.get<std::vector<std::string>>();
  if (auto env = value.find("env"); env != value.end()) {
    std::vector<workspace::DeployVariable> variables;
    for (const auto& [name, v] : env->items())
      variables.push_back({name, v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt});
    input.variables = std::move(variables);
  }
  if (auto protect = value.find("protect"); protect != value.end())
    input.protect = protect->get<std::vector<std::string>>();
  return deploy_command_check(core, folder_id, input);
}

}  // namespace pellakin::runner
