#include "desktop/src/voice/clone/english_voice.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/text/utf8.hpp"
#include "desktop/src/voice/clone/tts_c_api.hpp"
#include "desktop/src/speech/speech_libraries.hpp"

namespace pellakin::desktop::voice::clone {

struct TtsLibrary {
  SherpaCreateTtsFn create;
  SherpaDestroyTtsFn destroy;
  SherpaTtsSampleRateFn sample_rate;
  SherpaTtsGenerateWithConfigFn generate;
  SherpaDestroyGeneratedAudioFn destroy_audio;
};

namespace {

constexpr const char* kEnglishOpenFailed = "Could not open the English voice model. Delete it and download it again.";

// Loaded once and kept for the process: unloading a runtime with worker threads is not safe.
Result<const TtsLibrary*> tts_library() {
  static std::mutex mutex;
  static std::optional<Result<TtsLibrary>> loaded;
  std::lock_guard lock(mutex);
  if (!loaded) {
    loaded = []() -> Result<TtsLibrary> {
      auto lib = speech::sherpa_onnx_library();
      if (!lib) return std::unexpected(lib.error());
      TtsLibrary t{};
      speech::LibrarySymbols take{*lib, {}};
      take(t.create, "SherpaOnnxCreateOfflineTts");
      take(t.destroy, "SherpaOnnxDestroyOfflineTts");
      take(t.sample_rate, "SherpaOnnxOfflineTtsSampleRate");
      take(t.generate, "SherpaOnnxOfflineTtsGenerateWithConfig");
      take(t.destroy_audio, "SherpaOnnxDestroyOfflineTtsGeneratedAudio");
      if (auto all = take.status(); !all) return std::unexpected(all.error());
      return t;
    }();
  }
  if (!*loaded) return std::unexpected(loaded->error());
  return &**loaded;
}

}  // namespace

EnglishEngine::~EnglishEngine() {
  if (tts_) lib_->destroy(tts_);
}

Result<EnglishEngine::Speech> EnglishEngine::speak(const std::string& text, const std::vector<float>& reference) const {
  std::vector<float> copy = reference;
  SherpaOnnxGenerationConfig config{};
  config.silence_scale = 0.2f;
  config.speed = 1.0f;
  config.sid = 0;
  config.reference_audio = copy.data();
  config.reference_audio_len = static_cast<int32_t>(std::min<std::size_t>(copy.size(), INT32_MAX));
  config.reference_sample_rate = 24000;
  config.reference_text = nullptr;
  config.num_steps = 5;
  config.extra = "{}";
  const auto* audio = lib_->generate(tts_, text.c_str(), &config, nullptr, nullptr);
  if (!audio || !audio->samples || audio->n <= 0) {
    if (audio) lib_->destroy_audio(audio);
    return fail("The English voice could not speak this text.");
  }
  Speech speech;
  speech.samples.assign(audio->samples, audio->samples + audio->n);
  lib_->destroy_audio(audio);
  const int32_t rate = lib_->sample_rate(tts_);
  speech.rate = rate < 0 ? 24000 : static_cast<uint32_t>(rate);
  return speech;
}

Result<std::unique_ptr<EnglishEngine>> open_english_engine(const std::filesystem::path& pack_folder, unsigned threads) {
  auto lib = tts_library();
  if (!lib) return std::unexpected(lib.error());
  auto path_text = [&](const char* name) { return text::lossy_utf8((pack_folder / name).string()); };
  const std::string lm_flow = path_text("lm_flow.int8.onnx"), lm_main = path_text("lm_main.int8.onnx"),
                    encoder = path_text("encoder.onnx"), decoder = path_text("decoder.int8.onnx"),
                    conditioner = path_text("text_conditioner.onnx"), vocab = path_text("vocab.json"),
                    scores = path_text("token_scores.json");
  SherpaOnnxOfflineTtsConfig config{};
  auto& pocket = config.model.pocket;
  pocket.lm_flow = lm_flow.c_str();
  pocket.lm_main = lm_main.c_str();
  pocket.encoder = encoder.c_str();
  pocket.decoder = decoder.c_str();
  pocket.text_conditioner = conditioner.c_str();
  pocket.vocab_json = vocab.c_str();
  pocket.token_scores_json = scores.c_str();
  pocket.voice_embedding_cache_capacity = 2;
  config.model.num_threads = static_cast<int32_t>(std::max(1u, threads));
  config.model.debug = 0;
  config.model.provider = "cpu";
  config.max_num_sentences = 1;
  config.silence_scale = 0.2f;
  const auto* tts = (*lib)->create(&config);
  if (!tts) return fail(kEnglishOpenFailed);
  return std::make_unique<EnglishEngine>(*lib, tts);
}

}  // namespace pellakin::desktop::voice::clone
