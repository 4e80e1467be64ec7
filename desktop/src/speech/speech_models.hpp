#pragma once
// The speech-model catalogue: the four recognition models, their files and where they live.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop::speech {

// The public model hub, where the catalogue's files are published.
inline constexpr std::string_view kPublicModelHub = "https://huggingface.co";

// SHA-256 of the bytes, git's blob id, or SHA-1 of the bytes (the digest whisper.cpp publishes for
// its ggml models).
enum class DigestKind : uint8_t { sha256 = 0, git_blob = 1, sha1 = 2 };

struct ModelFile {
  DigestKind kind = DigestKind::sha256;
  std::string digest;  // lower-case hex; empty where upstream publishes none (never matches)
  std::string name;
  std::string url;
  uint64_t size = 0;
};

enum class SpeechEngineKind : uint8_t { parakeet = 0, whisper = 1 };

// A Parakeet model the library cannot load, said so whether the loader or the end of the
// transcriber tells it.
inline constexpr const char* kParakeetLoadFailed = "Could not load the Parakeet model. Delete it and download it again.";

struct SpeechModel {
  std::string id;
  std::string label;
  std::vector<ModelFile> files;
  std::string licence;
  std::vector<std::string> languages;
  SpeechEngineKind engine = SpeechEngineKind::whisper;
};

const std::vector<SpeechModel>& speech_models();
// The entry whose id equals `id` byte for byte.
std::optional<SpeechModel> find_speech_model(const std::string& id);
// <root>/models/<id>
std::filesystem::path models_dir(const std::filesystem::path& root, const std::string& id);
// Every file exists (links followed) with exactly the size it is checked against
// (checked_record, model_files.hpp).
bool model_files_present(const std::filesystem::path& root, const SpeechModel& model);
// The model `id` names when its files are present, else the first catalogue model whose files
// are, else none.
std::optional<SpeechModel> installed_speech_model(const std::filesystem::path& root, const std::string& id);
// The same for any list of files in one folder, in list order.
bool model_files_sized(const std::filesystem::path& folder, const std::vector<ModelFile>& files);

// At most 35 bytes in at most four "-"-separated parts: 2 or 3 ASCII letters, then parts of 2 to 8
// ASCII letters or digits.
bool is_language_tag(std::string_view text);

struct RecognisedText {
  std::string text;
  std::optional<std::string> language;
};

// One recogniser token of a piece; times in milliseconds from the piece's start.
struct RawToken {
  double start_ms = 0;
  std::optional<double> end_ms;
  std::string text;  // with its leading space or word-start mark
  std::optional<float> conf;
};
struct PieceTokens {
  std::vector<RawToken> tokens;
  std::optional<std::string> language;
};

// A loaded recogniser.
class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  // 16 kHz mono samples; `language` none means detection.
  virtual Result<RecognisedText> transcribe(const std::vector<float>& samples,
                                            const std::optional<std::string>& language) = 0;
  // One piece of at most 30 s as timed tokens.
  virtual Result<PieceTokens> piece_tokens(std::span<const float> samples,
                                           const std::optional<std::string>& language) = 0;
};

}  // namespace pellakin::desktop::speech
