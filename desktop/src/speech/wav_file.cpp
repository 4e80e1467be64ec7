#include "desktop/src/speech/wav_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/fs/fd.hpp"
#include "desktop/src/speech/audio.hpp"
#include "desktop/src/speech/pcm_stream.hpp"
#include "desktop/src/speech/speech_recognition.hpp"

namespace pellakin::desktop::speech {
namespace {

constexpr std::size_t kWavBlockBytes = 65536;

uint32_t wav_le16(std::string_view b, std::size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t wav_le32(std::string_view b, std::size_t at) { return wav_le16(b, at) | wav_le16(b, at + 2) << 16; }

struct WavFormat {
  uint32_t code = 0, channels = 0, rate = 0, bits = 0;
};

enum class WavEncoding { int16, int24, int32, float32 };

std::optional<WavEncoding> wav_encoding(const WavFormat& f) {
  if (f.code == 1 && f.bits == 16) return WavEncoding::int16;
  if (f.code == 1 && f.bits == 24) return WavEncoding::int24;
  if (f.code == 1 && f.bits == 32) return WavEncoding::int32;
  if (f.code == 3 && f.bits == 32) return WavEncoding::float32;
  return std::nullopt;
}

// Whole samples of `d`; a rest too short for one is dropped.
std::vector<float> decode_wav_samples(WavEncoding encoding, std::string_view d) {
  std::vector<float> samples;
  switch (encoding) {
    case WavEncoding::int16:
      samples.reserve(d.size() / 2);
      for (std::size_t i = 0; i + 2 <= d.size(); i += 2)
        samples.push_back(static_cast<float>(static_cast<int16_t>(wav_le16(d, i))) / 32768.0f);
      break;
    case WavEncoding::int24:
      samples.reserve(d.size() / 3);
      for (std::size_t i = 0; i + 3 <= d.size(); i += 3) {
        int32_t v = static_cast<int32_t>(wav_le16(d, i) | static_cast<uint32_t>(static_cast<uint8_t>(d[i + 2])) << 16);
        if (v & 0x800000) v -= 0x1000000;
        samples.push_back(static_cast<float>(v) / 8388608.0f);
      }
      break;
    case WavEncoding::int32: samples = decode_i32_samples(d); break;
    case WavEncoding::float32: samples = decode_f32_samples(d); break;
  }
  return samples;
}

// Up to `n` bytes from `at`, fewer only where the file ends; the system's text on failure.
Result<std::size_t> read_at(int fd, uint64_t at, char* into, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::pread(fd, into + have, n - have, static_cast<off_t>(at + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return have;
}

// Positioned reads through one block-sized window: a walk over many small chunks reads each
// block of the file once instead of making a call per chunk.
class WavWindow {
 public:
  WavWindow(int fd, uint64_t size) : fd_(fd), size_(size), bytes_(kWavBlockBytes) {}

  // Up to `n` (at most one block) bytes from `at`, fewer where the file ends; valid until the
  // next call.
  Result<std::string_view> read(uint64_t at, std::size_t n) {
    if (at >= size_) return std::string_view();
    n = static_cast<std::size_t>(std::min<uint64_t>({n, size_ - at, kWavBlockBytes}));
    if (at < start_ || at + n > start_ + held_) {
      auto got = read_at(fd_, at, bytes_.data(), static_cast<std::size_t>(std::min<uint64_t>(kWavBlockBytes, size_ - at)));
      if (!got) return std::unexpected(got.error());
      start_ = at;
      held_ = *got;
    }
    const auto from = static_cast<std::size_t>(at - start_);
    return std::string_view(bytes_.data() + from, std::min(n, held_ - from));
  }

 private:
  int fd_;
  uint64_t size_;
  std::vector<char> bytes_;
  uint64_t start_ = 0;
  std::size_t held_ = 0;
};

struct WavLayout {
  std::optional<WavFormat> format;
  std::optional<std::pair<uint64_t, uint64_t>> data;  // where the samples start, and the bytes of them in the file
};

// The chunk walk from offset 12; a later "fmt " or "data" chunk replaces an earlier one.
Result<WavLayout> walk_wav_chunks(WavWindow& file, uint64_t size) {
  WavLayout layout;
  for (uint64_t at = 12; size - at >= 8;) {
    auto header = file.read(at, 8);
    if (!header) return std::unexpected(header.error());
    if (header->size() < 8) break;  // the file shrank under us
    const std::string_view id = header->substr(0, 4);
    const bool is_fmt = id == "fmt ", is_data = id == "data";
    const uint64_t declared = wav_le32(*header, 4);
    const uint64_t body = at + 8;
    const uint64_t held = std::min(declared, size - body);
    if (is_fmt && held >= 16) {
      auto b = file.read(body, static_cast<std::size_t>(std::min<uint64_t>(held, 26)));
      if (!b) return std::unexpected(b.error());
      if (b->size() >= 16) {
        WavFormat f{wav_le16(*b, 0), wav_le16(*b, 2), wav_le32(*b, 4), wav_le16(*b, 14)};
        if (b->size() >= 26 && f.code == 0xFFFE) f.code = wav_le16(*b, 24);
        layout.format = f;
      }
    } else if (is_data) {
      layout.data = {body, held};
    }
    at = body + declared + (declared & 1);
    if (at >= size) break;
  }
  return layout;
}

}  // namespace

Result<std::vector<float>> read_wav_16k_mono(const std::string& path) {
  auto cannot = [&](const std::string& why) { return failf("cannot read {}: {}", path, why); };
  // Without blocking, so that a FIFO named as the file cannot hold the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return cannot(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return cannot("not a regular file");
  const auto size = static_cast<uint64_t>(st.st_size);

  WavWindow file(fd.get(), size);
  auto head = file.read(0, 12);
  if (!head) return cannot(head.error());
  if (head->size() < 12 || head->substr(0, 4) != "RIFF" || head->substr(8, 4) != "WAVE") return fail("not a WAV file");
  if (size < 20) return fail("WAV has no fmt chunk");
  auto layout = walk_wav_chunks(file, size);
  if (!layout) return cannot(layout.error());
  const auto& format = layout->format;
  if (!format) return fail("WAV has no fmt chunk");
  if (!layout->data) return fail("WAV has no data chunk");
  if (format->channels == 0) return fail("WAV has no channels");
  const auto encoding = wav_encoding(*format);
  if (!encoding) return failf("unsupported WAV format {} / {} bit", format->code, format->bits);
  if (format->channels > kMostWavChannels)
    return failf("WAV has {} channels; at most {} are read", format->channels, kMostWavChannels);
  if (auto rate = check_source_rate(format->rate); !rate) return std::unexpected(rate.error());

  // Everything below is sized from the checked format and the bytes the file really holds.
  const auto [data_at, data_bytes] = *layout->data;
  const uint64_t frame_bytes = uint64_t{format->channels} * (format->bits / 8);
  const uint64_t frames = data_bytes / frame_bytes;
  const uint64_t out_count = frames * kSpeechRate / format->rate;
  if (auto length = check_speech_length(out_count); !length) return std::unexpected(length.error());
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(out_count));
  Resampler resampler(format->rate, static_cast<uint32_t>(kSpeechRate));
  const uint64_t block_frames = std::max<uint64_t>(1, kWavBlockBytes / frame_bytes);
  std::vector<char> block(static_cast<std::size_t>(block_frames * frame_bytes));
  for (uint64_t done = 0; done < frames;) {
    const auto bytes = static_cast<std::size_t>(std::min(block_frames, frames - done) * frame_bytes);
    auto got = read_at(fd.get(), data_at + done * frame_bytes, block.data(), bytes);
    if (!got) return cannot(got.error());
    if (*got < bytes) return cannot("the file ended before its last sample");
    resampler.push(downmix_to_mono(decode_wav_samples(*encoding, std::string_view(block.data(), bytes)), format->channels),
                   out);
    done += bytes / frame_bytes;
  }
  resampler.finish(out);
  return out;
}

}  // namespace pellakin::desktop::speech
