#pragma once
// The app's deploy command for a project folder, checked and then stored: the folder must be on
// the service's list, and the command must be out of every assistant's reach.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/workspace/deploy_command_check.hpp"

namespace pellakin::runner {

// Nothing when the command was stored (or removed), else the sentence for the app.
std::optional<std::string> deploy_command_check(core::Core& core, std::string_view folder_id,
                                                const workspace::DeployCommandInput& input);

// The set line's "deploy_command" value (already of the right shape), checked and stored.
std::optional<std::string> set_deploy_command(core::Core& core, const Json& value);

}  // namespace pellakin::runner
