#pragma once
// The deploy-command window's commands: the project folders, saving and removing a folder's
// deploy command and the GitHub sign-in steps. Changes go to the engine as control lines on a
// thread of their own; its verdict comes back to the window as "deploy-command-answer".
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

void add_deploy_commands(CommandHub& hub);

}  // namespace pellakin::desktop
