#include "base/fs/file_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"

namespace pellakin::fs {

Result<uint64_t> copy_file_data(int from, int to) {
  char buffer[65536];
  uint64_t total = 0;
  for (;;) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (got == 0) return total;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(got)) {
      ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got) - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      done += static_cast<std::size_t>(put);
    }
    total += static_cast<uint64_t>(got);
  }
}

Result<uint64_t> fs_copy_owned(const std::filesystem::path& source, const std::filesystem::path& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return fail(errno_text(errno));
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(errno_text(errno));
  auto copied = copy_file_data(in.get(), out.get());
  int close_error = ::close(out.release()) == 0 ? 0 : errno;
  if (copied && close_error == 0) return copied;
  ::unlink(target.c_str());
  if (!copied) return copied;
  return fail(errno_text(close_error));
}

}  // namespace pellakin::fs
