// A stand-in libsherpa-onnx-c-api.so: the offline recogniser, detector, diarizer and text-to-speech calls, answering
// from the script. Its "tts" member: {"samples":[...],"rate":24000,"refuse":"text"} (no audio for
// that text), or null for no audio at all.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/voice/clone/tts_c_api.hpp"
#include "desktop/src/speech/speech_c_api.hpp"
#include "desktop/tests/fakes/fake_speech_script.hpp"

struct SherpaOnnxOfflineRecognizer {
  int threads;
};
struct SherpaOnnxOfflineStream {
  std::size_t samples = 0;
  std::string text;
  std::vector<fake_speech::FakeToken> tokens;
};
struct SherpaOnnxVoiceActivityDetector {
  int64_t fed = 0;
  std::size_t next = 0;  // the first segment not handed out yet
  std::vector<std::pair<int64_t, int64_t>> ready;
};
struct SherpaOnnxOfflineSpeakerDiarization {
  int rate;
};
struct SherpaOnnxOfflineSpeakerDiarizationResult {
  std::vector<SherpaOnnxOfflineSpeakerDiarizationSegment> segments;
};

namespace {
std::vector<std::pair<int64_t, int64_t>> fake_vad_segments() {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& s : fake_speech::script().value("vad", nlohmann::json::object()).value("segments", nlohmann::json::array()))
    out.emplace_back(s[0].get<int64_t>(), s[1].get<int64_t>());
  return out;
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* SherpaOnnxGetVersionStr() { return fake_speech::version("sherpa"); }

__attribute__((visibility("default"))) const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(
    const SherpaOnnxOfflineRecognizerConfig* config) {
  fake_speech::print_load_noise();
  // As the real library does on model files of the right size and bad bytes: the process ends.
  if (const auto code = fake_speech::script().value("exit_in_load", -1); code >= 0) std::_Exit(code);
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
  auto piece = fake_speech::next_piece();
  const_cast<SherpaOnnxOfflineStream*>(s)->text = piece.value("text", std::string());
  const_cast<SherpaOnnxOfflineStream*>(s)->tokens = fake_speech::piece_tokens(piece);
}
__attribute__((visibility("default"))) const SherpaOnnxOfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(
    const SherpaOnnxOfflineStream* s) {
  auto* r = new SherpaOnnxOfflineRecognizerResult{};
  r->text = strdup(s->text.c_str());
  // Tokens carry the word-start mark; durations come from the script's token ends.
  const std::size_t n = s->tokens.size();
  if (n > 0) {
    r->count = static_cast<int32_t>(n);
    r->timestamps = new float[n];
    r->durations = new float[n];
    auto** arr = new const char*[n];
    for (std::size_t i = 0; i < n; ++i) {
      std::string text = s->tokens[i].text;
      if (!text.empty() && text[0] == ' ') text = "\xE2\x96\x81" + text.substr(1);
      arr[i] = strdup(text.c_str());
      r->timestamps[i] = static_cast<float>(s->tokens[i].start_ms / 1000);
      r->durations[i] = static_cast<float>((s->tokens[i].end_ms - s->tokens[i].start_ms) / 1000);
    }
    r->tokens_arr = arr;
  }
  return r;
}
__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineRecognizerResult(
    const SherpaOnnxOfflineRecognizerResult* r) {
  std::free(const_cast<char*>(r->text));
  for (int32_t i = 0; i < r->count; ++i) std::free(const_cast<char*>(r->tokens_arr[i]));
  delete[] r->tokens_arr;
  delete[] r->timestamps;
  delete[] r->durations;
  delete r;
}

__attribute__((visibility("default"))) const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(
    const SherpaOnnxVadModelConfig* c, float buffer_seconds) {
  fake_speech::log_call({{"call", "vad_create"},
                         {"threshold", c->silero_vad.threshold},
                         {"min_silence", c->silero_vad.min_silence_duration},
                         {"min_speech", c->silero_vad.min_speech_duration},
                         {"window", c->silero_vad.window_size},
                         {"max_speech", c->silero_vad.max_speech_duration},
                         {"rate", c->sample_rate},
                         {"threads", c->num_threads},
                         {"provider", c->provider ? c->provider : ""},
                         {"ten_vad", c->ten_vad.model != nullptr},
                         {"buffer", buffer_seconds}});
  if (!fake_speech::file_exists(c->silero_vad.model)) return nullptr;
  return new SherpaOnnxVoiceActivityDetector;
}
__attribute__((visibility("default"))) void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* v) {
  delete v;
}
__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorAcceptWaveform(
    const SherpaOnnxVoiceActivityDetector* cv, const float*, int32_t n) {
  auto* v = const_cast<SherpaOnnxVoiceActivityDetector*>(cv);
  fake_speech::log_call({{"call", "vad_accept"}, {"n", n}});
  v->fed += n;
  auto segs = fake_vad_segments();
  while (v->next < segs.size() && v->fed >= segs[v->next].first + segs[v->next].second) v->ready.push_back(segs[v->next++]);
}
__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector* cv) {
  auto* v = const_cast<SherpaOnnxVoiceActivityDetector*>(cv);
  fake_speech::log_call({{"call", "vad_flush"}, {"fed", v->fed}});
  auto segs = fake_vad_segments();
  while (v->next < segs.size() && segs[v->next].first < v->fed) {
    auto s = segs[v->next++];
    v->ready.emplace_back(s.first, std::min(s.second, v->fed - s.first));
  }
}
__attribute__((visibility("default"))) int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector* v) {
  return v->ready.empty() ? 1 : 0;
}
__attribute__((visibility("default"))) int32_t SherpaOnnxVoiceActivityDetectorDetected(
    const SherpaOnnxVoiceActivityDetector* v) {
  auto segs = fake_vad_segments();
  return v->next < segs.size() && v->fed > segs[v->next].first ? 1 : 0;
}
__attribute__((visibility("default"))) const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(
    const SherpaOnnxVoiceActivityDetector* v) {
  return new SherpaOnnxSpeechSegment{static_cast<int32_t>(v->ready.front().first), nullptr,
                                     static_cast<int32_t>(v->ready.front().second)};
}
__attribute__((visibility("default"))) void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* s) { delete s; }
__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector* v) {
  auto* m = const_cast<SherpaOnnxVoiceActivityDetector*>(v);
  m->ready.erase(m->ready.begin());
}

__attribute__((visibility("default"))) const SherpaOnnxOfflineSpeakerDiarization* SherpaOnnxCreateOfflineSpeakerDiarization(
    const SherpaOnnxOfflineSpeakerDiarizationConfig* c) {
  fake_speech::log_call({{"call", "diarizer_create"},
                         {"segmentation_threads", c->segmentation.num_threads},
                         {"embedding_threads", c->embedding.num_threads},
                         {"num_clusters", c->clustering.num_clusters},
                         {"threshold", c->clustering.threshold},
                         {"min_duration_on", c->min_duration_on},
                         {"min_duration_off", c->min_duration_off}});
  if (!fake_speech::file_exists(c->segmentation.pyannote.model) || !fake_speech::file_exists(c->embedding.model))
    return nullptr;
  return new SherpaOnnxOfflineSpeakerDiarization{
      fake_speech::script().value("diarization", nlohmann::json::object()).value("rate", 16000)};
}
__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineSpeakerDiarization(
    const SherpaOnnxOfflineSpeakerDiarization* d) {
  delete d;
}
__attribute__((visibility("default"))) int32_t SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(
    const SherpaOnnxOfflineSpeakerDiarization* d) {
  return d->rate;
}
__attribute__((visibility("default"))) const SherpaOnnxOfflineSpeakerDiarizationResult*
SherpaOnnxOfflineSpeakerDiarizationProcess(const SherpaOnnxOfflineSpeakerDiarization*, const float*, int32_t n) {
  fake_speech::log_call({{"call", "diarize"}, {"samples", n}});
  auto* r = new SherpaOnnxOfflineSpeakerDiarizationResult;
  for (const auto& s : fake_speech::script().value("diarization", nlohmann::json::object()).value("segments", nlohmann::json::array()))
    r->segments.push_back({s[0].get<float>(), s[1].get<float>(), s[2].get<int32_t>()});
  return r;
}
__attribute__((visibility("default"))) int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r) {
  return static_cast<int32_t>(r->segments.size());
}
__attribute__((visibility("default"))) const SherpaOnnxOfflineSpeakerDiarizationSegment*
SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(const SherpaOnnxOfflineSpeakerDiarizationResult* r) {
  auto* out = new SherpaOnnxOfflineSpeakerDiarizationSegment[r->segments.size()];
  std::copy(r->segments.begin(), r->segments.end(), out);
  std::stable_sort(out, out + r->segments.size(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return out;
}
__attribute__((visibility("default"))) void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(
    const SherpaOnnxOfflineSpeakerDiarizationSegment* s) {
  delete[] s;
}
__attribute__((visibility("default"))) void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r) {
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
