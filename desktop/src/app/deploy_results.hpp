#pragma once
// What the engine's deploy answers and ended deploys become in the application: answers go to
// the deploy-command window, deploys that ended after their run become one notification each.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/platform/shell.hpp"
#include "desktop/src/runner/engine_snapshot.hpp"

namespace pellakin::desktop {
namespace runner {
class EngineSupervisor;
}

// To the deploy window only, from any thread (dropped once the shell is gone).
void emit_deploy_answer(const std::shared_ptr<MainThreadLink>& link, Shell& shell, bool ok,
                        std::optional<std::string> message);

// The open deploy window gets the waiting answers, oldest first, then "deploy-command-changed";
// it is closed instead while an assistant uses this computer. Answers wait while it is closed.
void refresh_deploy_window(const std::shared_ptr<MainThreadLink>& link, Shell& shell,
                           std::shared_ptr<runner::EngineSupervisor> supervisor);

// Copies of the entries that ended after `mark`, in list order; the mark moves to the newest.
std::vector<runner::DeployEnded> take_ended_deploys(const std::vector<runner::DeployEnded>& ended, uint64_t& mark);
std::string ended_deploy_text(const runner::DeployEnded& end);
// One notification for each deploy that ended since the last call.
void notify_ended_deploys(Shell& shell, runner::EngineSupervisor& supervisor);

}  // namespace pellakin::desktop
