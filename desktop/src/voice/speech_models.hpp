#pragma once
// The speech-model catalogue and the loading of a model's recogniser.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop::voice {

struct SpeechModel {
  std::string id;
  std::string display_name;
};

const std::vector<SpeechModel>& speech_models();
std::optional<SpeechModel> find_speech_model(const std::string& id);

// At most 35 bytes in at most four "-"-separated parts: 2 or 3 ASCII letters, then parts of 2 to 8
// ASCII letters or digits.
bool is_language_tag(std::string_view text);

struct RecognisedText {
  std::string text;
  std::optional<std::string> language;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  // 16 kHz mono samples; `language` none means detection.
  virtual Result<RecognisedText> transcribe(const std::vector<float>& samples,
                                            const std::optional<std::string>& language) = 0;
};

// Checks the model's files in `models_root` and loads its recogniser.
Result<std::unique_ptr<SpeechRecognizer>> model_not_downloaded(const std::filesystem::path& models_root,
                                                         const SpeechModel& model);

}  // namespace pellakin::desktop::voice
