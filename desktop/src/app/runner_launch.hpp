#pragma once
// The application's side of its engine supervisor: the change hook, its log lines and the start
// at launch.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/runner/engine_supervisor.hpp"

namespace pellakin::desktop {

class Shell;
class MainThreadLink;
struct AppState;
class RunnerCredentialStore;

// A test program may run another engine program (set before the setup runs).
void set_engine_program_override(std::filesystem::path program);
std::optional<std::filesystem::path> engine_program_override();

// After a change of the engine's status, on the main thread: the tray menu, the engine's refusals
// and its question about Dev's folder (each shown once), the computer-use indicator, the
// deploy-command window, late deploys and the tray window.
void engine_changed(const std::shared_ptr<MainThreadLink>& link, Shell& shell);
void log_supervisor_line(runner::SupervisorLogLevel level, const std::string& text);

// On a thread of its own: warms the credential cache; with a session and a credential the
// engine starts; the tray menu is rebuilt either way.
void start_engine_at_launch(Shell& shell, std::shared_ptr<AppState> app, std::shared_ptr<runner::EngineSupervisor> supervisor,
                            std::shared_ptr<RunnerCredentialStore> credentials);

}  // namespace pellakin::desktop
