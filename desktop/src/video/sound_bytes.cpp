#include "desktop/src/video/sound_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "desktop/src/video/media_scheme.hpp"

namespace pellakin::desktop::video {

Result<std::string> read_sound_bytes(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail(fs::errno_text(errno));
  if (!media_mime_type(file).starts_with("audio/")) return fail("only sound files can be sent");
  if (static_cast<uint64_t>(st.st_size) > kSoundBytesLimit) return fail("this sound file is too heavy");
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(fs::errno_text(errno));
  // One byte past the limit is enough to tell a file that grew since it was measured.
  std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fs::errno_text(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == bytes.size() && got <= kSoundBytesLimit) bytes.resize(std::min<size_t>(got * 2, kSoundBytesLimit + 1));
  }
  if (got > kSoundBytesLimit) return fail("this sound file is too heavy");
  bytes.resize(got);
  return bytes;
}

}  // namespace pellakin::desktop::video
