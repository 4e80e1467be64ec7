#include "base/fs/regular_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pellakin::fs {

bool read_up_to(int fd, std::uint64_t most, std::string& out) {
  out.clear();
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= most)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (out.size() <= most) {
    // Never more than one byte past the bound.
    const std::uint64_t left = most - out.size();
    ssize_t n = ::read(fd, buf, left < sizeof buf ? static_cast<std::size_t>(left) + 1 : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> plain_file_start(int fd, std::size_t most) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  if (!read_up_to(fd, most, out)) return std::nullopt;
  return out;
}

}  // namespace pellakin::fs
