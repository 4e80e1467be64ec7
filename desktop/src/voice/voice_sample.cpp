#include "desktop/src/voice/voice_sample.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"

namespace pellakin::desktop::voice {

SampleVerdict check_voice_sample(const std::vector<float>& samples) {
  const float seconds = static_cast<float>(samples.size()) / 24000.0f;
  if (seconds < 20.0f) return SampleVerdict::too_short;
  double sum = 0;
  std::size_t clipped = 0;
  for (float s : samples) {
    const double wide = s;
    sum += wide * wide;
    if (std::fabs(s) >= 0.99f) ++clipped;
  }
  if (std::sqrt(sum / static_cast<double>(samples.size())) < 0.004) return SampleVerdict::too_quiet;
  if (clipped * 200 > samples.size()) return SampleVerdict::distorted;
  return SampleVerdict::good;
}

Status save_voice_sample_file(const std::filesystem::path& path, std::string_view bytes) {
  auto failed = [](int err) { return failf("Could not save your voice: {}", fs::errno_text(err)); };
  auto temp = path;
  temp.replace_extension("part");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return failed(errno);
  while (!bytes.empty()) {
    auto n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  while (::fsync(fd.get()) != 0)
    if (errno != EINTR) return failed(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
  // The rename itself made durable too.
  UniqueFd folder(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return {};
}

}  // namespace pellakin::desktop::voice
