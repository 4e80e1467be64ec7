#pragma once
// The English voice: the Pocket TTS engine of the sherpa-onnx library, opened at run time from
// the speech library folder, with the user's sample as its reference audio.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/core/result.hpp"

struct SherpaOnnxOfflineTts;

namespace pellakin::desktop::voice::clone {

struct TtsLibrary;

class EnglishEngine {
 public:
  EnglishEngine(const TtsLibrary* lib, const SherpaOnnxOfflineTts* tts) : lib_(lib), tts_(tts) {}
  ~EnglishEngine();
  EnglishEngine(const EnglishEngine&) = delete;
  EnglishEngine& operator=(const EnglishEngine&) = delete;

  struct Speech {
    std::vector<float> samples;
    uint32_t rate = 0;
  };
  Result<Speech> speak(const std::string& text, const std::vector<float>& reference) const;

 private:
  const TtsLibrary* lib_;
  const SherpaOnnxOfflineTts* tts_;
};

// The engine over the pack folder's seven files; "Could not open the English voice model.
// Delete it and download it again." when the library gives none, the library's own failure
// ("The speech library could not be loaded: …") when it cannot be used.
Result<std::unique_ptr<EnglishEngine>> open_english_engine(const std::filesystem::path& pack_folder, unsigned threads);

}  // namespace pellakin::desktop::voice::clone
