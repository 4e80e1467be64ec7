#pragma once
// The program that keeps the computer awake while the engine runs. On macOS `caffeinate -i -w
// PID` (it ends by itself when that process ends). Where there is no caffeinate, Linux gets
// `systemd-inhibit` holding an idle and sleep inhibitor for as long as `tail --pid=PID` waits,
// once logind has answered (a server or a container without a system bus has none to give).
#include <sys/types.h>

#include <string_view>

#include "base/core/result.hpp"
#include "base/process/process.hpp"

namespace pellakin::platform {

// The command for `program` (normally "caffeinate"), or the Linux stand-in, found along
// `search_path`. Otherwise the reason: "No such file or directory" when neither is there, what
// systemd-inhibit said when it could not reach logind.
Result<process::Command> keep_awake_command(std::string_view program, std::string_view search_path, pid_t engine_pid);

}  // namespace pellakin::platform
