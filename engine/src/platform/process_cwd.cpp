#include "engine/src/platform/process_cwd.hpp"

#include <unistd.h>

#include <string>

namespace pellakin::platform {

std::optional<std::string> process_cwd(pid_t pid, const std::filesystem::path& proc_root) {
  const auto link = proc_root / std::to_string(pid) / "cwd";
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // A full buffer may be a cut path; a relative text is no working folder.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/') return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace pellakin::platform
