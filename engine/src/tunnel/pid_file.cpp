#include "engine/src/tunnel/pid_file.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "engine/src/platform/process_exe.hpp"

namespace pellakin::tunnel {

std::string canonical_program(const std::string& program) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(program, ec);
  return ec ? program : resolved.string();
}

void write_pid_file(const std::filesystem::path& file, pid_t pid, const std::string& program) {
  (void)fs::write_file_atomic(file, fmt::format("{}\n{}\n", pid, canonical_program(program)));
}

bool runs_same_program(pid_t pid, const std::string& program) {
  if (pid <= 1 || pid == ::getpid()) return false;
  auto exe = platform::process_executable_path(pid);
  if (!exe) return false;
  std::error_code ec;
  return canonical_program(exe->string()) == canonical_program(program) ||
         (std::filesystem::equivalent(*exe, program, ec) && !ec);
}

}  // namespace pellakin::tunnel
