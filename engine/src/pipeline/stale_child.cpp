#include "engine/src/pipeline/stale_child.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/platform/process_exe.hpp"

namespace pellakin::pipeline {
namespace {

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

bool kill_stale_child(long long pid, const std::filesystem::path& program) {
  if (pid <= 1 || pid > std::numeric_limits<int32_t>::max() || pid == static_cast<long long>(::getpid())) return false;
  auto exe = platform::process_executable_path(static_cast<pid_t>(pid));
  if (!exe || !same_file(*exe, program)) return false;
  pid_t p = static_cast<pid_t>(pid);
  if (::getpgid(p) == p) return ::kill(-p, SIGKILL) == 0;
  return ::kill(p, SIGKILL) == 0;
}

void read_pid_file(const std::filesystem::path& pid_file) {
  auto content = fs::read_file(pid_file);
  if (!content) return;
  std::error_code ec;
  std::filesystem::remove(pid_file, ec);
  std::string_view text = *content;
  std::size_t nl = text.find('\n');
  std::string_view first = text::trim(text.substr(0, nl));
  std::string_view second = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  second = text::trim(second.substr(0, second.find('\n')));
  if (first.starts_with('+')) first.remove_prefix(1);
  uint32_t pid = 0;
  auto [end, err] = std::from_chars(first.data(), first.data() + first.size(), pid);
  if (first.empty() || err != std::errc() || end != first.data() + first.size()) return;
  if (second.empty()) return;
  kill_stale_child(pid, std::filesystem::path(std::string(second)));
}

}  // namespace pellakin::pipeline
