#include "engine/src/tunnel/pid_file.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fmt/format.h>

#include "base/fs/files.hpp"
#include "base/process/process.hpp"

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
  char buf[4096];
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  return canonical_program(std::string(buf, static_cast<std::size_t>(n))) == canonical_program(program);
}

bool kill_if_same_program(pid_t pid, const std::string& program) {
  if (!runs_same_program(pid, program)) return false;
  if (::getpgid(pid) == pid && process::kill_process_group(pid)) return true;
  return ::kill(pid, SIGKILL) == 0;
}

void read_pid_file(const std::filesystem::path& file) {
  auto content = fs::read_file(file);
  if (!content) return;
  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::string_view text = *content;
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return;
  std::string_view first = text.substr(0, nl);
  std::string_view rest = text.substr(nl + 1);
  std::string_view program = rest.substr(0, rest.find('\n'));
  pid_t pid = 0;
  auto [ptr, err] = std::from_chars(first.data(), first.data() + first.size(), pid);
  if (err != std::errc() || ptr != first.data() + first.size() || program.empty()) return;
  (void)kill_if_same_program(pid, std::string(program));
}

}  // namespace pellakin::tunnel
