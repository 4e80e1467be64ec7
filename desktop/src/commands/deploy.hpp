#pragma once
// The deploy-command window's commands: the project folders, saving and removing a folder's
// deploy command and the GitHub sign-in steps. Changes go to the engine as control lines on a
// thread of their own; its verdict comes back to the window as "deploy-command-answer".
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Bodies of the command table's rows.
rt::Task<Result<Json>> deploy_command_pick_program_command(CommandInputs in);
Result<Json> deploy_command_list_command(const CommandInputs& in);
Result<Json> deploy_command_save_command(const CommandInputs& in);
Result<Json> deploy_command_remove_command(const CommandInputs& in);
Result<Json> deploy_command_github_command(const CommandInputs& in);
Result<Json> deploy_command_github_page_command(const CommandInputs& in);

}  // namespace pellakin::desktop
