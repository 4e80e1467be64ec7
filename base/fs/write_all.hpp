#pragma once
// Writes every byte to a blocking descriptor, again after a signal; false when a write failed.
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace pellakin::fs {

inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace pellakin::fs
