#include "desktop/src/speech/transcribe_helpers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace pellakin::desktop::speech {

std::optional<std::string> flag_value(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return std::nullopt;
}

int take_result_output() {
  int result_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (result_fd >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(result_fd);
    result_fd = -1;
  }
  return result_fd < 0 ? STDOUT_FILENO : result_fd;
}

void write_result_line(int fd, const std::string& json) {
  const std::string line = "RESULT " + json + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace pellakin::desktop::speech
