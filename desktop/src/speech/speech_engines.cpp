#include "desktop/src/speech/speech_engines.hpp"

#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "desktop/src/speech/speech_c_api.hpp"
#include "desktop/src/speech/speech_libraries.hpp"
#include "desktop/src/speech/speech_recognition.hpp"

namespace pellakin::desktop::speech {
namespace {

struct WhisperLibrary {
  WhisperContextDefaultParamsFn context_default_params;
  WhisperInitFromFileFn init_from_file;
  WhisperInitStateFn init_state;
  WhisperFreeStateFn free_state;
  WhisperFreeFn free;
  WhisperFullDefaultParamsFn full_default_params;
  WhisperFullWithStateFn full_with_state;
  WhisperNSegmentsFn n_segments;
  WhisperSegmentTextFn segment_text;
  WhisperLangIdFn lang_id;
  WhisperLangStrFn lang_str;
  WhisperNTokensFn n_tokens;
  WhisperTokenDataFn token_data;
  WhisperTokenTextFn token_text;
  WhisperTokenEotFn token_eot;
};

Result<WhisperLibrary> open_whisper_library() {
  auto lib = whisper_library();
  if (!lib) return std::unexpected(lib.error());
  WhisperLibrary w{};
  LibrarySymbols take{*lib, {}};
  take(w.context_default_params, "whisper_context_default_params");
  take(w.init_from_file, "whisper_init_from_file_with_params_no_state");
  take(w.init_state, "whisper_init_state");
  take(w.free_state, "whisper_free_state");
  take(w.free, "whisper_free");
  take(w.full_default_params, "whisper_full_default_params");
  take(w.full_with_state, "whisper_full_with_state");
  take(w.n_segments, "whisper_full_n_segments_from_state");
  take(w.segment_text, "whisper_full_get_segment_text_from_state");
  take(w.lang_id, "whisper_full_lang_id_from_state");
  take(w.lang_str, "whisper_lang_str");
  take(w.n_tokens, "whisper_full_n_tokens_from_state");
  take(w.token_data, "whisper_full_get_token_data_from_state");
  take(w.token_text, "whisper_full_get_token_text_from_state");
  take(w.token_eot, "whisper_token_eot");
  if (auto all = take.status(); !all) return std::unexpected(all.error());
  return w;
}

struct SherpaLibrary {
  SherpaCreateRecognizerFn create_recognizer;
  SherpaDestroyRecognizerFn destroy_recognizer;
  SherpaCreateStreamFn create_stream;
  SherpaDestroyStreamFn destroy_stream;
  SherpaAcceptWaveformFn accept_waveform;
  SherpaDecodeStreamFn decode_stream;
  SherpaGetResultFn get_result;
  SherpaDestroyResultFn destroy_result;
  SherpaCreateVadFn create_vad;
  SherpaDestroyVadFn destroy_vad;
  SherpaVadAcceptWaveformFn vad_accept;
  SherpaVadQueryFn vad_empty;
  SherpaVadQueryFn vad_detected;
  SherpaVadActionFn vad_pop;
  SherpaVadActionFn vad_flush;
  SherpaVadFrontFn vad_front;
  SherpaDestroySegmentFn destroy_segment;
  SherpaCreateDiarizationFn create_diarization;
  SherpaDestroyDiarizationFn destroy_diarization;
  SherpaDiarizationSampleRateFn diarization_rate;
  SherpaDiarizationProcessFn diarization_process;
  SherpaDiarizationNumSegmentsFn diarization_segments;
  SherpaDiarizationSortFn diarization_sorted;
  SherpaDiarizationDestroySegmentFn diarization_destroy_segment;
  SherpaDiarizationDestroyResultFn diarization_destroy_result;
};

Result<SherpaLibrary> open_sherpa_library() {
  auto lib = sherpa_onnx_library();
  if (!lib) return std::unexpected(lib.error());
  SherpaLibrary s{};
  LibrarySymbols take{*lib, {}};
  take(s.create_recognizer, "SherpaOnnxCreateOfflineRecognizer");
  take(s.destroy_recognizer, "SherpaOnnxDestroyOfflineRecognizer");
  take(s.create_stream, "SherpaOnnxCreateOfflineStream");
  take(s.destroy_stream, "SherpaOnnxDestroyOfflineStream");
  take(s.accept_waveform, "SherpaOnnxAcceptWaveformOffline");
  take(s.decode_stream, "SherpaOnnxDecodeOfflineStream");
  take(s.get_result, "SherpaOnnxGetOfflineStreamResult");
  take(s.destroy_result, "SherpaOnnxDestroyOfflineRecognizerResult");
  take(s.create_vad, "SherpaOnnxCreateVoiceActivityDetector");
  take(s.destroy_vad, "SherpaOnnxDestroyVoiceActivityDetector");
  take(s.vad_accept, "SherpaOnnxVoiceActivityDetectorAcceptWaveform");
  take(s.vad_empty, "SherpaOnnxVoiceActivityDetectorEmpty");
  take(s.vad_detected, "SherpaOnnxVoiceActivityDetectorDetected");
  take(s.vad_pop, "SherpaOnnxVoiceActivityDetectorPop");
  take(s.vad_flush, "SherpaOnnxVoiceActivityDetectorFlush");
  take(s.vad_front, "SherpaOnnxVoiceActivityDetectorFront");
  take(s.destroy_segment, "SherpaOnnxDestroySpeechSegment");
  take(s.create_diarization, "SherpaOnnxCreateOfflineSpeakerDiarization");
  take(s.destroy_diarization, "SherpaOnnxDestroyOfflineSpeakerDiarization");
  take(s.diarization_rate, "SherpaOnnxOfflineSpeakerDiarizationGetSampleRate");
  take(s.diarization_process, "SherpaOnnxOfflineSpeakerDiarizationProcess");
  take(s.diarization_segments, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments");
  take(s.diarization_sorted, "SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime");
  take(s.diarization_destroy_segment, "SherpaOnnxOfflineSpeakerDiarizationDestroySegment");
  take(s.diarization_destroy_result, "SherpaOnnxOfflineSpeakerDiarizationDestroyResult");
  if (auto all = take.status(); !all) return std::unexpected(all.error());
  return s;
}

}  // namespace

int parakeet_thread_count() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 2;
  return static_cast<int>(std::min(n, 4u));
}

namespace {

std::unexpected<std::string> model_load_failed(const char* model, const std::string& why) {
  return std::unexpected(fmt::format("Could not load the {} model ({}). Delete it and download it again.", model, why));
}

}  // namespace

Result<std::unique_ptr<SpeechRecognizer>> load_whisper(const std::filesystem::path& model_file) {
  auto failed = [](const std::string& why) { return model_load_failed("Whisper", why); };
  const std::string path = model_file.string();
  if (path.find('\0') != std::string::npos) return failed("the path holds a NUL byte");
  // A library that cannot be used says so: the model itself may well be good.
  auto lib = open_whisper_library();
  if (!lib) return std::unexpected(lib.error());
  whisper_context_params cparams = lib->context_default_params();
  cparams.use_gpu = true;
  cparams.flash_attn = false;
  cparams.gpu_device = 0;
  cparams.dtw_token_timestamps = false;
  whisper_context* raw = lib->init_from_file(path.c_str(), cparams);
  if (!raw) return failed("the library could not read " + path);
  std::shared_ptr<whisper_context> ctx(raw, lib->free);
  auto calls = std::make_shared<WhisperCalls>();
  const WhisperLibrary w = *lib;
  calls->init_state = [w, ctx]() -> Result<void*> {
    whisper_state* state = w.init_state(ctx.get());
    if (!state) return std::unexpected(std::string("the library could not create a decoding state"));
    return static_cast<void*>(state);
  };
  calls->full = [w, ctx](void* state, const WhisperParams& wanted, std::span<const float> samples) -> Status {
    whisper_full_params p = w.full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = wanted.best_of;
    // Left unset the library would assume English.
    p.language = wanted.language ? wanted.language->c_str() : nullptr;
    p.translate = wanted.translate;
    p.print_special = wanted.print_special;
    p.print_progress = wanted.print_progress;
    p.print_realtime = wanted.print_realtime;
    p.print_timestamps = wanted.print_timestamps;
    p.n_threads = wanted.threads;
    p.no_context = wanted.no_context;
    p.token_timestamps = wanted.token_timestamps;
    p.initial_prompt = wanted.initial_prompt ? wanted.initial_prompt->c_str() : nullptr;
    int rc = w.full_with_state(ctx.get(), static_cast<whisper_state*>(state), p, samples.data(),
                               static_cast<int>(samples.size()));
    if (rc != 0) return std::unexpected(fmt::format("error code {}", rc));
    return {};
  };
  calls->n_segments = [w](void* state) { return w.n_segments(static_cast<whisper_state*>(state)); };
  calls->segment_text = [w](void* state, int i) {
    const char* text = w.segment_text(static_cast<whisper_state*>(state), i);
    return std::string(text ? text : "");
  };
  calls->detected_language = [w](void* state) -> std::optional<std::string> {
    int id = w.lang_id(static_cast<whisper_state*>(state));
    const char* code = id >= 0 ? w.lang_str(id) : nullptr;
    if (!code) return std::nullopt;
    return std::string(code);
  };
  calls->free_state = [w](void* state) { w.free_state(static_cast<whisper_state*>(state)); };
  calls->segment_tokens = [w, ctx](void* state, int segment) {
    auto* st = static_cast<whisper_state*>(state);
    std::vector<WhisperToken> tokens;
    const int n = w.n_tokens(st, segment);
    for (int i = 0; i < n; ++i) {
      whisper_token_data d = w.token_data(st, segment, i);
      const char* text = w.token_text(ctx.get(), st, segment, i);
      tokens.push_back({d.id, text ? text : "", d.p, d.t0, d.t1});
    }
    return tokens;
  };
  calls->token_eot = w.token_eot(ctx.get());
  return whisper_recognizer(std::move(calls));
}

Result<std::unique_ptr<SpeechRecognizer>> load_parakeet(const std::filesystem::path& model_folder) {
  auto lib = open_sherpa_library();
  if (!lib) return std::unexpected(lib.error());
  const std::string encoder = (model_folder / "encoder.int8.onnx").string();
  const std::string decoder = (model_folder / "decoder.int8.onnx").string();
  const std::string joiner = (model_folder / "joiner.int8.onnx").string();
  const std::string tokens = (model_folder / "tokens.txt").string();
  SherpaOnnxOfflineRecognizerConfig config;
  std::memset(&config, 0, sizeof config);
  config.feat_config.sample_rate = static_cast<int32_t>(kSpeechRate);
  config.feat_config.feature_dim = 80;
  config.model_config.transducer.encoder = encoder.c_str();
  config.model_config.transducer.decoder = decoder.c_str();
  config.model_config.transducer.joiner = joiner.c_str();
  config.model_config.tokens = tokens.c_str();
  config.model_config.model_type = "nemo_transducer";
  config.model_config.num_threads = parakeet_thread_count();
  config.model_config.debug = 0;
  config.max_active_paths = 4;
  // The library throws (through its C interface) on model files it cannot parse.
  const SherpaOnnxOfflineRecognizer* raw = nullptr;
  try {
    raw = lib->create_recognizer(&config);
  } catch (const std::exception& e) {
    return model_load_failed("Parakeet", e.what());
  } catch (...) {
    return model_load_failed("Parakeet", "the library could not read " + model_folder.string());
  }
  if (!raw) return std::unexpected(kParakeetLoadFailed);
  std::shared_ptr<const SherpaOnnxOfflineRecognizer> recognizer(raw, lib->destroy_recognizer);
  const SherpaLibrary s = *lib;
  auto calls = std::make_shared<ParakeetCalls>();
  calls->create_stream = [s, recognizer]() {
    return const_cast<void*>(static_cast<const void*>(s.create_stream(recognizer.get())));
  };
  calls->accept_waveform = [s](void* stream, int rate, std::span<const float> samples) {
    s.accept_waveform(static_cast<const SherpaOnnxOfflineStream*>(stream), rate, samples.data(),
                      static_cast<int32_t>(samples.size()));
  };
  calls->decode = [s, recognizer](void* stream) {
    s.decode_stream(recognizer.get(), static_cast<const SherpaOnnxOfflineStream*>(stream));
  };
  calls->result_text = [s](void* stream) -> std::optional<std::string> {
    const SherpaOnnxOfflineRecognizerResult* r = s.get_result(static_cast<const SherpaOnnxOfflineStream*>(stream));
    if (!r) return std::nullopt;
    std::optional<std::string> text;
    if (r->text) text = std::string(r->text);
    s.destroy_result(r);
    return text;
  };
  calls->result_timed = [s](void* stream) -> std::optional<ParakeetTimedResult> {
    const SherpaOnnxOfflineRecognizerResult* r = s.get_result(static_cast<const SherpaOnnxOfflineStream*>(stream));
    if (!r) return std::nullopt;
    std::optional<ParakeetTimedResult> out;
    if (r->timestamps && r->tokens_arr && r->count > 0) {
      out.emplace();
      const auto n = static_cast<std::size_t>(r->count);
      for (std::size_t i = 0; i < n; ++i) out->tokens.emplace_back(r->tokens_arr[i] ? r->tokens_arr[i] : "");
      out->timestamps.assign(r->timestamps, r->timestamps + n);
      if (r->durations) out->durations.emplace(r->durations, r->durations + n);
    }
    s.destroy_result(r);
    return out;
  };
  calls->destroy_stream = [s](void* stream) { s.destroy_stream(static_cast<const SherpaOnnxOfflineStream*>(stream)); };
  return parakeet_recognizer(std::move(calls));
}

namespace {

class SileroDetector final : public VoiceActivityDetector {
 public:
  SileroDetector(SherpaLibrary lib, const SherpaOnnxVoiceActivityDetector* vad) : lib_(lib), vad_(vad) {}
  ~SileroDetector() override { lib_.destroy_vad(vad_); }
  void accept(std::span<const float> samples) override {
    lib_.vad_accept(vad_, samples.data(), static_cast<int32_t>(samples.size()));
  }
  bool empty() override { return lib_.vad_empty(vad_) != 0; }
  bool detected() override { return lib_.vad_detected(vad_) != 0; }
  void flush() override { lib_.vad_flush(vad_); }
  VadSegment take_front() override {
    VadSegment seg;
    if (const SherpaOnnxSpeechSegment* front = lib_.vad_front(vad_)) {
      seg = {front->start, front->n};
      lib_.destroy_segment(front);
    }
    lib_.vad_pop(vad_);
    return seg;
  }

 private:
  SherpaLibrary lib_;
  const SherpaOnnxVoiceActivityDetector* vad_;
};

class SherpaDiarizer final : public SpeakerDiarizer {
 public:
  SherpaDiarizer(SherpaLibrary lib, const SherpaOnnxOfflineSpeakerDiarization* sd) : lib_(lib), sd_(sd) {}
  ~SherpaDiarizer() override { lib_.destroy_diarization(sd_); }
  int sample_rate() override { return lib_.diarization_rate(sd_); }
  std::optional<std::vector<DiarizationSegment>> process(std::span<const float> samples) override {
    const auto* result = lib_.diarization_process(sd_, samples.data(), static_cast<int32_t>(samples.size()));
    if (!result) return std::nullopt;
    std::vector<DiarizationSegment> out;
    const int32_t n = lib_.diarization_segments(result);
    if (n > 0) {
      if (const auto* sorted = lib_.diarization_sorted(result)) {
        for (int32_t i = 0; i < n; ++i) out.push_back({sorted[i].start, sorted[i].end, sorted[i].speaker});
        lib_.diarization_destroy_segment(sorted);
      }
    }
    lib_.diarization_destroy_result(result);
    return out;
  }

 private:
  SherpaLibrary lib_;
  const SherpaOnnxOfflineSpeakerDiarization* sd_;
};

}  // namespace

Result<std::unique_ptr<VoiceActivityDetector>> load_silero_vad(const std::filesystem::path& model_file) {
  auto lib = open_sherpa_library();
  if (!lib) return std::unexpected(lib.error());
  const std::string model = model_file.string();
  SherpaOnnxVadModelConfig config;
  std::memset(&config, 0, sizeof config);
  config.silero_vad.model = model.c_str();
  config.silero_vad.threshold = 0.5f;
  config.silero_vad.min_silence_duration = 0.3f;
  config.silero_vad.min_speech_duration = 0.1f;
  config.silero_vad.window_size = static_cast<int32_t>(kVadWindow);
  config.silero_vad.max_speech_duration = 25.0f;
  config.sample_rate = static_cast<int32_t>(kSpeechRate);
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;
  const SherpaOnnxVoiceActivityDetector* vad = lib->create_vad(&config, 60.0f);
  if (!vad) return std::unexpected(std::string("the detector could not be created"));
  return std::unique_ptr<VoiceActivityDetector>(std::make_unique<SileroDetector>(*lib, vad));
}

Result<std::unique_ptr<SpeakerDiarizer>> load_speaker_diarizer(const std::filesystem::path& segmentation,
                                                               const std::filesystem::path& embedding) {
  auto lib = open_sherpa_library();
  if (!lib) return std::unexpected(lib.error());
  const std::string seg = segmentation.string(), emb = embedding.string();
  SherpaOnnxOfflineSpeakerDiarizationConfig config;
  std::memset(&config, 0, sizeof config);
  config.segmentation.pyannote.model = seg.c_str();
  config.segmentation.num_threads = 2;
  config.segmentation.debug = 0;
  config.segmentation.provider = "cpu";
  config.embedding.model = emb.c_str();
  config.embedding.num_threads = 2;
  config.embedding.debug = 0;
  config.embedding.provider = "cpu";
  config.clustering.num_clusters = -1;
  config.clustering.threshold = 0.5f;
  config.min_duration_on = 0.3f;
  config.min_duration_off = 0.5f;
  const SherpaOnnxOfflineSpeakerDiarization* sd = lib->create_diarization(&config);
  if (!sd) return std::unexpected(std::string("the diarizer could not be created"));
  return std::unique_ptr<SpeakerDiarizer>(std::make_unique<SherpaDiarizer>(*lib, sd));
}

Result<std::unique_ptr<SpeechRecognizer>> load_speech_engine(const std::filesystem::path& data_dir,
                                                             const SpeechModel& model) {
  if (!model_files_present(data_dir, model)) return std::unexpected(fmt::format("{} is not downloaded yet.", model.label));
  const auto folder = models_dir(data_dir, model.id);
  if (model.engine == SpeechEngineKind::whisper) {
    if (model.files.empty()) return std::unexpected("model has no files");
    return load_whisper(folder / model.files.front().name);
  }
  return load_parakeet(folder);
}

}  // namespace pellakin::desktop::speech
