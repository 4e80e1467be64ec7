#pragma once
// The check a deploy command passes before it is stored for a project folder, so that no
// assistant can ever change what runs, and the store itself ("deploy.json" in the data folder).
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellakin::workspace {

struct DeployVariable {
  std::string name;
  std::optional<std::string> value;  // none keeps the value stored before
};

struct DeployCommandInput {
  std::optional<std::vector<std::string>> command;  // none removes the folder's command
  std::optional<std::vector<DeployVariable>> variables;
  std::optional<std::vector<std::string>> protect;
};

// The first refusal, in the check's order, or nothing when the command may be stored. `folder`
// is the project folder, already checked; `work_folders` the folders assistants can change.
std::optional<std::string> deploy_command_refusal(const std::string& data_dir,
                                                  const std::vector<std::string>& work_folders,
                                                  const DeployCommandInput& input);

// Writes (or, without a command, removes) the folder's entry through "deploy.json.new" and a
// rename; the folder's change time is stamped before and after. Absent variables or protect
// keep the entry's; a file that cannot be read is never rewritten. The sentence of a failure.
std::optional<std::string> write_deploy_command(const std::string& data_dir, const std::string& folder,
                                                const DeployCommandInput& input);

}  // namespace pellakin::workspace
