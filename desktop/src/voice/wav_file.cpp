#include "desktop/src/voice/wav_file.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/fs/files.hpp"
#include "desktop/src/voice/speech_recognition.hpp"

namespace pellakin::desktop::voice {
namespace {

uint32_t wav_le16(std::string_view b, std::size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t wav_le32(std::string_view b, std::size_t at) { return wav_le16(b, at) | wav_le16(b, at + 2) << 16; }

struct WavFormat {
  uint32_t code = 0, channels = 0, rate = 0, bits = 0;
};

}  // namespace

Result<WavSamples> read_wav_file(const std::string& path) {
  auto file = fs::read_file(path);
  if (!file) return std::unexpected(fmt::format("cannot read {}: {}", path, file.error()));
  std::string_view b = *file;
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::unexpected("not a WAV file");
  if (b.size() < 20) return std::unexpected("WAV has no fmt chunk");
  std::optional<WavFormat> format;
  std::optional<std::string_view> data;
  for (std::size_t at = 12; b.size() - at >= 8;) {
    std::string_view id = b.substr(at, 4);
    uint64_t size = wav_le32(b, at + 4);
    std::size_t body = at + 8;
    std::string_view chunk = b.substr(body, static_cast<std::size_t>(std::min<uint64_t>(size, b.size() - body)));
    if (id == "fmt " && chunk.size() >= 16) {
      WavFormat f{wav_le16(chunk, 0), wav_le16(chunk, 2), wav_le32(chunk, 4), wav_le16(chunk, 14)};
      if (chunk.size() >= 26 && f.code == 0xFFFE) f.code = wav_le16(chunk, 24);
      format = f;
    } else if (id == "data") {
      data = chunk;
    }
    uint64_t next = body + size + (size & 1);
    if (next >= b.size()) break;
    at = static_cast<std::size_t>(next);
  }
  if (!format) return std::unexpected("WAV has no fmt chunk");
  if (!data) return std::unexpected("WAV has no data chunk");
  if (format->channels == 0) return std::unexpected("WAV has no channels");
  std::vector<float> samples;
  const std::string_view d = *data;
  if (format->code == 1 && format->bits == 16) {
    for (std::size_t i = 0; i + 2 <= d.size(); i += 2)
      samples.push_back(static_cast<float>(static_cast<int16_t>(wav_le16(d, i))) / 32768.0f);
  } else if (format->code == 1 && format->bits == 24) {
    for (std::size_t i = 0; i + 3 <= d.size(); i += 3) {
      int32_t v = static_cast<int32_t>(wav_le16(d, i) | static_cast<uint32_t>(static_cast<uint8_t>(d[i + 2])) << 16);
      if (v & 0x800000) v -= 0x1000000;
      samples.push_back(static_cast<float>(v) / 8388608.0f);
    }
  } else if (format->code == 1 && format->bits == 32) {
    samples = decode_i32_samples(d);
  } else if (format->code == 3 && format->bits == 32) {
    samples = decode_f32_samples(d);
  } else {
    return std::unexpected(fmt::format("unsupported WAV format {} / {} bit", format->code, format->bits));
  }
  return WavSamples{std::move(samples), format->channels, format->rate};
}

}  // namespace pellakin::desktop::voice
