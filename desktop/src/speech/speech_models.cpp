#include "desktop/src/speech/speech_models.hpp"

#include "desktop/src/speech/model_files.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace pellakin::desktop::speech {

namespace {

// The Whisper files share one repository; the Parakeet files another. The Whisper files are pinned
// to the SHA-1 that whisper.cpp publishes for each (models/README.md of the source the build uses);
// the Parakeet files to one commit of their repository and the SHA-256 of each file at it, so a
// later upload under the same names is refused rather than taken for the model.
constexpr std::string_view kWhisperModelRepo = "ggerganov/whisper.cpp/resolve/main";
constexpr std::string_view kParakeetModelRepo =
    "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/resolve/2bda32ec70b097a55adaa07d9a7173915b43cc78";
constexpr std::string_view kWhisperLicence =
    "Apache-2.0 per the Hugging Face card (MIT per the openai/whisper README); whisper.cpp ggml conversion is MIT";

ModelFile hub_file(std::string_view repo, std::string name, uint64_t size, DigestKind kind = DigestKind::sha256,
                   std::string digest = {}) {
  ModelFile f;
  f.kind = kind;
  f.digest = std::move(digest);
  f.url = fmt::format("{}/{}/{}", kPublicModelHub, repo, name);
  f.name = std::move(name);
  f.size = size;
  return f;
}

}  // namespace

const std::vector<SpeechModel>& speech_models() {
  static const std::vector<SpeechModel> models = {
      {"parakeet-v3-int8",
       "Parakeet TDT 0.6B v3 (int8)",
       {hub_file(kParakeetModelRepo, "encoder.int8.onnx", 652184281, DigestKind::sha256,
                 "acfc2b4456377e15d04f0243af540b7fe7c992f8d898d751cf134c3a55fd2247"),
        hub_file(kParakeetModelRepo, "decoder.int8.onnx", 11845275, DigestKind::sha256,
                 "179e50c43d1a9de79c8a24149a2f9bac6eb5981823f2a2ed88d655b24248db4e"),
        hub_file(kParakeetModelRepo, "joiner.int8.onnx", 6355277, DigestKind::sha256,
                 "3164c13fc2821009440d20fcb5fdc78bff28b4db2f8d0f0b329101719c0948b3"),
        hub_file(kParakeetModelRepo, "tokens.txt", 93939, DigestKind::sha256,
                 "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d")},
       "CC-BY-4.0, NVIDIA (nvidia/parakeet-tdt-0.6b-v3), int8 ONNX export by the sherpa-onnx project",
       {"bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it",
        "lv", "lt", "mt", "pl", "pt", "ro", "sk", "sl", "es", "sv", "ru", "uk"},
       SpeechEngineKind::parakeet},
      {"whisper-large-v3-turbo-q5_0",
       "Whisper large-v3-turbo (q5_0)",
       {hub_file(kWhisperModelRepo, "ggml-large-v3-turbo-q5_0.bin", 574041195, DigestKind::sha1,
                 "e050f7970618a659205450ad97eb95a18d69c9ee")},
       "MIT (OpenAI Whisper weights, whisper.cpp ggml conversion)",
       {},
       SpeechEngineKind::whisper},
      {"whisper-small", "Whisper small",
       {hub_file(kWhisperModelRepo, "ggml-small.bin", 487601967, DigestKind::sha1, "55356645c2b361a969dfd0ef2c5a50d530afd8d5")},
       std::string(kWhisperLicence), {}, SpeechEngineKind::whisper},
      {"whisper-base", "Whisper base",
       {hub_file(kWhisperModelRepo, "ggml-base.bin", 147951465, DigestKind::sha1, "465707469ff3a37a2b9b8d8f89f2f99de7299dac")},
       std::string(kWhisperLicence), {}, SpeechEngineKind::whisper},
  };
  return models;
}

std::optional<SpeechModel> find_speech_model(const std::string& id) {
  for (const auto& m : speech_models())
    if (m.id == id) return m;
  return std::nullopt;
}

std::filesystem::path models_dir(const std::filesystem::path& root, const std::string& id) {
  return root / "models" / id;
}

bool model_files_present(const std::filesystem::path& root, const SpeechModel& model) {
  return model_files_sized(models_dir(root, model.id), speech_model_files(model));
}

std::optional<SpeechModel> installed_speech_model(const std::filesystem::path& root, const std::string& id) {
  if (auto wanted = find_speech_model(id); wanted && model_files_present(root, *wanted)) return wanted;
  for (const auto& m : speech_models())
    if (model_files_present(root, m)) return m;
  return std::nullopt;
}

bool model_files_sized(const std::filesystem::path& folder, const std::vector<ModelFile>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    auto size = std::filesystem::file_size(folder / f.name, ec);
    if (ec || size != f.size) return false;
  }
  return true;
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

}  // namespace pellakin::desktop::speech
