#pragma once
// The quick capture window's commands: the live preview of the typed line and the capture itself.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Bodies of the command table's rows.
Result<Json> parse_capture_command(const CommandInputs& in);
rt::Task<Result<Json>> capture_command(CommandInputs in);

}  // namespace pellakin::desktop
