#include "engine/src/serve/tunnel_files.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>

#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::serve {

std::filesystem::path public_tunnel_tools_dir(const std::filesystem::path& data_dir) {
  return data_dir / "tools" / "public-tunnel";
}

void remove_public_tunnel_token(const std::filesystem::path& tools_dir) {
  std::error_code ec;
  std::filesystem::remove(tools_dir / "token", ec);
  if (std::filesystem::is_empty(tools_dir, ec) && !ec) std::filesystem::remove(tools_dir, ec);
}

void kill_pid_file_process(const std::filesystem::path& pid_file) {
  auto content = fs::read_file(pid_file);
  if (!content) return;
  std::error_code ec;
  std::filesystem::remove(pid_file, ec);
  std::string_view text = *content;
  auto nl = text.find('\n');
  std::string_view first = text::trim(text.substr(0, nl));
  std::string_view program = nl == std::string_view::npos ? std::string_view() : text::trim(text.substr(nl + 1));
  program = program.substr(0, program.find('\n'));
  program = text::trim(program);
  if (!first.empty() && first[0] == '+') first.remove_prefix(1);
  pid_t pid = 0;
  auto [ptr, err] = std::from_chars(first.data(), first.data() + first.size(), pid);
  if (err != std::errc() || ptr != first.data() + first.size() || pid <= 1 || pid == ::getpid()) return;
  // Only the process that still runs the recorded program: the id may have been reused.
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0 || std::string_view(buf, static_cast<std::size_t>(n)) != program) return;
  if (::getpgid(pid) == pid && process::kill_process_group(pid)) return;
  ::kill(pid, SIGKILL);
}

}  // namespace pellakin::serve
