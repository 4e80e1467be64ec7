#pragma once
// The program that keeps the computer awake while the engine runs. On macOS `caffeinate -i -w
// PID` (it ends by itself when that process ends). Where there is no caffeinate, Linux gets
// `systemd-inhibit` holding an idle and sleep inhibitor for as long as `tail --pid=PID` waits.
#include <sys/types.h>

#include <optional>
#include <string_view>

#include "base/process/process.hpp"

namespace pellakin::platform {

// The command for `program` (normally "caffeinate"), or the Linux stand-in, found along
// `search_path`; nothing when neither is there.
std::optional<process::Command> keep_awake_command(std::string_view program, std::string_view search_path,
                                                   pid_t engine_pid);

}  // namespace pellakin::platform
