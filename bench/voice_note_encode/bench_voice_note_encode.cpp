// Encoding a 90-minute voice note at 48 kHz to Ogg Opus: wall time and peak RSS of one run,
// beside the process's peak before the encoding (memory must not grow with the note's length).
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/voice/oggopus.hpp"

namespace {

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  constexpr uint32_t rate = 48000;
  constexpr uint64_t seconds = 90 * 60;
  pellakin::testing::TempDir dir;
  const auto pcm = dir / "audio.pcm";
  {
    // Speech-like: a tone whose pitch and level move, written one second at a time.
    std::ofstream out(pcm, std::ios::binary);
    std::vector<char> block(rate * 2);
    for (uint64_t s = 0; s < seconds; ++s) {
      for (uint32_t i = 0; i < rate; ++i) {
        const double t = static_cast<double>(s * rate + i) / rate;
        const double level = 0.3 + 0.2 * std::sin(2 * std::numbers::pi * 0.7 * t);
        const auto v = static_cast<int16_t>(32767 * level * std::sin(2 * std::numbers::pi * (180 + 40 * (s % 7)) * t));
        block[2 * i] = static_cast<char>(v & 0xff);
        block[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const long idle_kb = peak_rss_kb();
  const auto start = std::chrono::steady_clock::now();
  const auto encoded = pellakin::desktop::voice::encode_ogg_opus(pcm, dir / "audio.ogg", rate);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!encoded) {
    std::fprintf(stderr, "encoding failed: %s\n", encoded.error().c_str());
    return 1;
  }
  std::printf("%-28s %10s %14s %14s\n", "note", "seconds", "peak RSS kB", "before kB");
  std::printf("%-28s %10.2f %14ld %14ld\n", "90 min, 48 kHz mono", wall, peak_rss_kb(), idle_kb);
  return 0;
}
