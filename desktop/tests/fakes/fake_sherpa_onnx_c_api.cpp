// A stand-in libsherpa-onnx-c-api.so: the offline recogniser and text-to-speech calls, answering
// from the script. Its "tts" member: {"samples":[...],"rate":24000,"refuse":"text"} (no audio for
// that text), or null for no audio at all.
#include <cstring>
#include <string>

#include "desktop/src/voice/clone/tts_c_api.hpp"
#include "desktop/src/voice/speech_c_api.hpp"
#include "desktop/tests/fakes/fake_speech_script.hpp"

struct SherpaOnnxOfflineRecognizer {
  int threads;
};
struct SherpaOnnxOfflineStream {
  std::size_t samples = 0;
  std::string text;
};

extern "C" {

__attribute__((visibility("default"))) const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(
    const SherpaOnnxOfflineRecognizerConfig* config) {
  fake_speech::print_load_noise();
  const auto& m = config->model_config;
  if (!fake_speech::file_exists(m.transducer.encoder) || !fake_speech::file_exists(m.transducer.decoder) ||
      !fake_speech::file_exists(m.transducer.joiner) || !fake_speech::file_exists(m.tokens))
    return nullptr;
  if (!m.model_type || std::strcmp(m.model_type, "nemo_transducer") != 0 || config->feat_config.sample_rate != 16000)
    return nullptr;
  return new SherpaOnnxOfflineRecognizer{m.num_threads};
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* r) {
  delete r;
}
__attribute__((visibility("default"))) const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(
    const SherpaOnnxOfflineRecognizer*) {
  return new SherpaOnnxOfflineStream;
}
__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* s) {
  delete s;
}
__attribute__((visibility("default"))) void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* s, int32_t,
                                                                            const float*, int32_t n) {
  const_cast<SherpaOnnxOfflineStream*>(s)->samples += static_cast<std::size_t>(n);
}
__attribute__((visibility("default"))) void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* r,
                                                                          const SherpaOnnxOfflineStream* s) {
  fake_speech::log_call({{"call", "sherpa_decode"},
                         {"samples", s->samples},
                         {"language", nullptr},
                         {"initial_prompt", nullptr},
                         {"token_timestamps", nullptr},
                         {"n_threads", r->threads}});
  const_cast<SherpaOnnxOfflineStream*>(s)->text = fake_speech::next_piece().value("text", std::string());
}
__attribute__((visibility("default"))) const SherpaOnnxOfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(
    const SherpaOnnxOfflineStream* s) {
  auto* r = new SherpaOnnxOfflineRecognizerResult{};
  r->text = strdup(s->text.c_str());
  return r;
}
__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineRecognizerResult(
    const SherpaOnnxOfflineRecognizerResult* r) {
  std::free(const_cast<char*>(r->text));
  delete r;
}

struct SherpaOnnxOfflineTts {
  int threads;
};

__attribute__((visibility("default"))) const SherpaOnnxOfflineTts* SherpaOnnxCreateOfflineTts(
    const SherpaOnnxOfflineTtsConfig* config) {
  const auto& p = config->model.pocket;
  auto text = [](const char* s) { return s ? nlohmann::json(s) : nlohmann::json(nullptr); };
  fake_speech::log_call({{"call", "tts_create"},
                         {"lm_flow", text(p.lm_flow)},
                         {"lm_main", text(p.lm_main)},
                         {"encoder", text(p.encoder)},
                         {"decoder", text(p.decoder)},
                         {"text_conditioner", text(p.text_conditioner)},
                         {"vocab_json", text(p.vocab_json)},
                         {"token_scores_json", text(p.token_scores_json)},
                         {"cache", p.voice_embedding_cache_capacity},
                         {"num_threads", config->model.num_threads},
                         {"provider", text(config->model.provider)},
                         {"max_num_sentences", config->max_num_sentences},
                         {"silence_scale", config->silence_scale}});
  for (const char* f : {p.lm_flow, p.lm_main, p.encoder, p.decoder, p.text_conditioner, p.vocab_json,
                        p.token_scores_json})
    if (!fake_speech::file_exists(f)) return nullptr;
  return new SherpaOnnxOfflineTts{config->model.num_threads};
}
__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineTts(const SherpaOnnxOfflineTts* tts) {
  fake_speech::log_call({{"call", "tts_destroy"}});
  delete tts;
}
__attribute__((visibility("default"))) int32_t SherpaOnnxOfflineTtsSampleRate(const SherpaOnnxOfflineTts*) {
  const auto& tts = fake_speech::script().value("tts", nlohmann::json::object());
  return tts.is_object() ? tts.value("rate", 24000) : 24000;
}
__attribute__((visibility("default"))) const SherpaOnnxGeneratedAudio* SherpaOnnxOfflineTtsGenerateWithConfig(
    const SherpaOnnxOfflineTts*, const char* text, const SherpaOnnxGenerationConfig* config,
    int32_t (*)(const float*, int32_t, float, void*), void*) {
  fake_speech::log_call({{"call", "tts_generate"},
                         {"text", text},
                         {"reference_len", config->reference_audio_len},
                         {"reference_rate", config->reference_sample_rate},
                         {"num_steps", config->num_steps},
                         {"extra", config->extra ? config->extra : ""}});
  const auto& tts = fake_speech::script().value("tts", nlohmann::json::object());
  if (tts.is_null() || (tts.is_object() && tts.value("refuse", std::string()) == text)) return nullptr;
  auto samples = tts.is_object() ? tts.value("samples", std::vector<float>{0.5f, -0.5f}) : std::vector<float>{};
  auto* data = new float[samples.size() + 1];
  std::copy(samples.begin(), samples.end(), data);
  return new SherpaOnnxGeneratedAudio{data, static_cast<int32_t>(samples.size()), 0};
}
__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineTtsGeneratedAudio(
    const SherpaOnnxGeneratedAudio* audio) {
  delete[] audio->samples;
  delete audio;
}

}  // extern "C"
