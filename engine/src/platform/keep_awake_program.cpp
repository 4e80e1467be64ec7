#include "engine/src/platform/keep_awake_program.hpp"

#include <string>

#include "base/process/lookup.hpp"

namespace pellakin::platform {

std::optional<process::Command> keep_awake_command(std::string_view program, std::string_view search_path,
                                                   pid_t engine_pid) {
  const std::string pid = std::to_string(engine_pid);
  if (auto path = process::find_executable(program, search_path)) {
    process::Command command(*path);
    command.arg("-i").arg("-w").arg(pid);
    return command;
  }
#ifdef __linux__
  auto inhibit = process::find_executable("systemd-inhibit", search_path);
  auto tail = process::find_executable("tail", search_path);
  if (inhibit && tail) {
    process::Command command(*inhibit);
    command.arg("--what=idle:sleep").arg("--who=pellakin").arg("--why=Keep awake while agents work");
    command.arg("--mode=block").arg(*tail).arg("--pid=" + pid).arg("-f").arg("/dev/null");
    return command;
  }
#endif
  return std::nullopt;
}

}  // namespace pellakin::platform
