#include "desktop/src/voice/transcribe_helpers.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "desktop/src/voice/audio.hpp"
#include "desktop/src/voice/speech_models.hpp"

namespace pellakin::desktop::voice {

std::optional<std::string> flag_value(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return std::nullopt;
}

Result<Transcript> transcribe_samples(const std::filesystem::path& models_root, const std::string& model_id,
                                      const std::vector<float>& samples16k, float audio_s,
                                      const std::optional<std::string>& language) {
  auto model = find_speech_model(model_id);
  if (!model) return std::unexpected("Unknown model");
  auto started = std::chrono::steady_clock::now();
  auto recogniser = model_not_downloaded(models_root, *model);
  if (!recogniser) return std::unexpected(recogniser.error());
  auto heard = (*recogniser)->transcribe(samples16k, language);
  if (!heard) return std::unexpected(heard.error());
  auto elapsed = std::chrono::steady_clock::now() - started;
  Transcript t;
  t.text = heard->text;
  t.language = heard->language ? heard->language : language;
  t.engine = model_id;
  t.audio_s = audio_s;
  t.elapsed_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return t;
}

Result<Transcript> transcribe_recording_helper(const std::filesystem::path& models_root, const std::string& model_id,
                                               const std::filesystem::path& recording, uint32_t rate,
                                               const std::optional<std::string>& language) {
  if (!find_speech_model(model_id)) return std::unexpected("Unknown model");
  auto bytes = fs::read_file(recording);
  if (!bytes) return std::unexpected("Could not read the recording: " + bytes.error());
  std::vector<float> samples(bytes->size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), bytes->data(), samples.size() * 4);
  float audio_s = rate ? static_cast<float>(samples.size()) / static_cast<float>(rate) : 0.f;
  return transcribe_samples(models_root, model_id, resample_to_16k(samples, rate), audio_s, language);
}

int video_transcribe_helper(const std::vector<std::string>&) {
  Json wire = {{"ok", false}, {"error", "video transcription is not available in this build"}};
  std::printf("RESULT %s\n", json::write(wire).c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace pellakin::desktop::voice
