#include "engine/src/platform/process_exe.hpp"

#include <string>
#include <system_error>

namespace pellakin::platform {

std::optional<std::filesystem::path> process_executable_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

}  // namespace pellakin::platform
