#include "desktop/src/voice/speech_models.hpp"

#include <fmt/format.h>

namespace pellakin::desktop::voice {

const std::vector<SpeechModel>& speech_models() {
  static const std::vector<SpeechModel> models = {
      {"parakeet-v3-int8", "Parakeet v3"},
      {"whisper-large-v3-turbo-q5_0", "Whisper Large v3 Turbo"},
      {"whisper-small", "Whisper Small"},
      {"whisper-base", "Whisper Base"},
  };
  return models;
}

std::optional<SpeechModel> find_speech_model(const std::string& id) {
  for (const auto& m : speech_models())
    if (m.id == id) return m;
  return std::nullopt;
}

Result<std::unique_ptr<Recogniser>> model_not_downloaded(const std::filesystem::path& models_root,
                                                         const SpeechModel& model) {
  std::error_code ec;
  if (!std::filesystem::is_directory(models_root / model.id, ec))
    return std::unexpected(fmt::format("{} is not downloaded yet.", model.display_name));
  // The recognisers are not part of this build yet.
  return std::unexpected(fmt::format("{} cannot be loaded: no speech recogniser in this build", model.display_name));
}

}  // namespace pellakin::desktop::voice
