#pragma once
// Getting the coding assistant's command-line tool ready for the agents: its setup page when it
// is missing or too old, a terminal running its sign-in when it is not signed in.
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

inline constexpr const char* kClaudeCodeSetupPage = "https://docs.anthropic.com/en/docs/claude-code/setup";

// Main thread. For an assistant state as the tray reads it from the engine's report: 0 not
// installed, 1 needs an update, 2 not signed in, 3 anything else (nothing to do).
void agents_setup_help_for(Shell& shell, int assistant_cli_state);

}  // namespace pellakin::desktop
