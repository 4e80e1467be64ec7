#include "engine/src/voice/wav_clip.hpp"

#include <cstring>

#include "engine/src/voice/pcm_mono.hpp"

namespace pellakin::voice {

namespace {

void put_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint32_t get_le(std::string_view bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value |= uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

}  // namespace

std::string wav_from_samples(const MicSamples& samples) {
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  put_le(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, 1, 2);
  put_le(out, 16'000, 4);
  put_le(out, 32'000, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, data_bytes, 4);
  for (int16_t sample : samples) put_le(out, static_cast<uint16_t>(sample), 2);
  return out;
}

std::optional<WavMono> read_wav_mono(std::string_view bytes) {
  if (bytes.size() < 20 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return std::nullopt;
  std::optional<uint16_t> channels, bits;
  uint32_t rate = 0;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string_view id = bytes.substr(at, 4);
    const uint32_t size = get_le(bytes, at + 4, 4);
    const size_t body = at + 8;
    if (id == "fmt ") {
      if (size != 16 || body + 16 > bytes.size()) return std::nullopt;
      channels = static_cast<uint16_t>(get_le(bytes, body + 2, 2));
      rate = get_le(bytes, body + 4, 4);
      bits = static_cast<uint16_t>(get_le(bytes, body + 14, 2));
    } else if (id == "data") {
      if (!channels || *bits != 16 || *channels == 0) return std::nullopt;
      const std::string_view data = bytes.substr(body, std::min<size_t>(size, bytes.size() - body));
      WavMono out{pcm16_to_mono(data, size_t{*channels} * 2, *channels), rate};
      if (out.samples.empty()) return std::nullopt;
      return out;
    }
    at = body + size + (size % 2);
  }
  return std::nullopt;
}

}  // namespace pellakin::voice
