#include "engine/src/voice/assistant_handles.hpp"

#include <cmath>
#include <fstream>
#include <numbers>

#include "base/process/lookup.hpp"
#include "engine/src/voice/speaker.hpp"
#include "engine/src/voice/wav_clip.hpp"

namespace pellakin::voice {

namespace fs = std::filesystem;

namespace {

// A soft 150 ms tone, faded in and out so it does not click.
MicSamples chime_tone() {
  constexpr size_t count = 16'000 * 150 / 1000;
  MicSamples out(count);
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16'000;
    const double fade = std::min({1.0, static_cast<double>(i) / 160, static_cast<double>(count - i) / 160});
    out[i] = static_cast<int16_t>(std::sin(2 * std::numbers::pi * 880 * t) * 9'000 * fade);
  }
  return out;
}

fs::path ensure_chime(const fs::path& data_dir) {
  const fs::path run = data_dir / "run", chime = run / kChimeFile;
  std::error_code ec;
  if (fs::exists(chime, ec)) return chime;
  fs::create_directories(run, ec);
  fs::permissions(run, fs::perms::owner_all, ec);
  const fs::path part = run / (std::string(kChimeFile) + ".part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << wav_from_samples(chime_tone());
    if (!out.flush()) return chime;  // no chime file: playing it fails like a missing tool
  }
  fs::rename(part, chime, ec);
  return chime;
}

}  // namespace

void init_assistant_handles(core::Core& core) {
  const std::string path = core.child_path.snapshot();
  SpeakerPrograms programs;
  programs.speech = process::find_executable("espeak-ng", path).value_or("espeak-ng");
  programs.player = process::find_executable("aplay", path).value_or("aplay");
  programs.chime = ensure_chime(core.data_dir);
  core.voice.speech_program = programs.speech;
  auto speaker = std::make_shared<Speaker>(std::move(programs));
  core.assistant.speech.with([&](auto& slot) { slot = std::move(speaker); });
}

}  // namespace pellakin::voice
