#pragma once
// The program's entry: one of the side modes (--mcp, then --transcribe, then --video-transcribe,
// then --accessibility-reader, wherever the flag stands), or the tray application on the given
// shell.
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

int run_main(int argc, char** argv, const ShellFactory& make_shell);

}  // namespace pellakin::desktop
