// A stand-in libsherpa-onnx-c-api.so: the offline recogniser calls, answering from the script.
#include <cstring>
#include <string>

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

}  // extern "C"
