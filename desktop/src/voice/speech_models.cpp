#include "desktop/src/voice/speech_models.hpp"

#include <fmt/format.h>

#include <algorithm>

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

bool is_language_tag(std::string_view text) {
  if (text.size() > 35) return false;
  auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto ascii_alnum = [&](char c) { return ascii_letter(c) || (c >= '0' && c <= '9'); };
  std::size_t part = 0;
  for (std::size_t from = 0;; ++part) {
    std::size_t dash = text.find('-', from);
    std::string_view piece = text.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from);
    if (part >= 4) return false;
    bool ok = part == 0 ? (piece.size() == 2 || piece.size() == 3) && std::ranges::all_of(piece, ascii_letter)
                        : piece.size() >= 2 && piece.size() <= 8 && std::ranges::all_of(piece, ascii_alnum);
    if (!ok) return false;
    if (dash == std::string_view::npos) return true;
    from = dash + 1;
  }
}

Result<std::unique_ptr<SpeechRecognizer>> model_not_downloaded(const std::filesystem::path& models_root,
                                                         const SpeechModel& model) {
  std::error_code ec;
  if (!std::filesystem::is_directory(models_root / model.id, ec))
    return std::unexpected(fmt::format("{} is not downloaded yet.", model.display_name));
  // The recognisers are not part of this build yet.
  return std::unexpected(fmt::format("{} cannot be loaded: no speech recogniser in this build", model.display_name));
}

}  // namespace pellakin::desktop::voice
