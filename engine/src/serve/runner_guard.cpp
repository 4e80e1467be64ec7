#include "engine/src/serve/runner_guard.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/serve/pid_list.hpp"

namespace pellakin::serve {
namespace {

bool guard_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

void apply_guard_line(std::set<int32_t>& groups, std::string_view line) {
  std::size_t start = 0;
  while (start < line.size() && guard_space(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !guard_space(line[end])) ++end;
  std::string_view command = line.substr(start, end - start);
  if (command != "+" && command != "=") return;
  auto ids = parse_pid_list(line.substr(end));
  if (command == "=") groups.clear();
  groups.insert(ids.begin(), ids.end());
}

void run_runner_guard(int fd) {
  // Only the end of its input (or SIGKILL) ends the guard.
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  std::set<int32_t> groups;
  std::string pending;
  char buf[4096];
  bool reading = true;
  bool at_end = false;
  while (reading) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      at_end = n == 0;
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string_view line(pending.data() + from, nl - from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!text::is_valid_utf8(line)) {
        reading = false;
        break;
      }
      apply_guard_line(groups, line);
    }
    pending.erase(0, from);
  }
  // A last line without its line feed still counts at the end of input.
  if (at_end && !pending.empty()) {
    std::string_view line(pending);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::is_valid_utf8(line)) apply_guard_line(groups, line);
  }
  for (int32_t group : groups) process::kill_process_group(group);
}

}  // namespace pellakin::serve
