#pragma once
// The C interface of the speech libraries, as far as this code calls it. The packages we install
// ship no headers, so the records are declared here from the libraries' own headers at the
// versions the build pins (sherpa-onnx 1.13.4, whisper.cpp 1.9.1): every member in the library's
// order and type, including the ones we never set, since the library reads the whole record.
// A newer library may add members, so the loaders check the version before calling in.
#include <cstddef>
#include <cstdint>

extern "C" {

using SherpaGetVersionFn = const char* (*)();

// sherpa-onnx offline recognition.
struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};
struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct SherpaOnnxOfflineParaformerModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};
struct SherpaOnnxOfflineTdnnModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
};
struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
};
struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};
struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};
struct SherpaOnnxOfflineDolphinModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineZipformerCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
};
struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
};
struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineWenetCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};
struct SherpaOnnxOfflineQwen3ASRModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};
struct SherpaOnnxOfflineMedAsrCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineDolphinModelConfig dolphin;
  SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
  SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
  SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};
struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};
struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
};
struct SherpaOnnxOfflineRecognizerResult {
  const char* text;
  float* timestamps;
  int32_t count;
  const char* tokens;
  const char* const* tokens_arr;
  const char* json;
  const char* lang;
  const char* emotion;
  const char* event;
  float* durations;
  float* ys_log_probs;
  const float* segment_timestamps;
  const float* segment_durations;
  const char* segment_texts;
  const char* const* segment_texts_arr;
  int32_t segment_count;
};
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

using SherpaCreateRecognizerFn = const SherpaOnnxOfflineRecognizer* (*)(const SherpaOnnxOfflineRecognizerConfig*);
using SherpaDestroyRecognizerFn = void (*)(const SherpaOnnxOfflineRecognizer*);
using SherpaCreateStreamFn = const SherpaOnnxOfflineStream* (*)(const SherpaOnnxOfflineRecognizer*);
using SherpaDestroyStreamFn = void (*)(const SherpaOnnxOfflineStream*);
using SherpaAcceptWaveformFn = void (*)(const SherpaOnnxOfflineStream*, int32_t sample_rate, const float* samples,
                                        int32_t n);
using SherpaDecodeStreamFn = void (*)(const SherpaOnnxOfflineRecognizer*, const SherpaOnnxOfflineStream*);
using SherpaGetResultFn = const SherpaOnnxOfflineRecognizerResult* (*)(const SherpaOnnxOfflineStream*);
using SherpaDestroyResultFn = void (*)(const SherpaOnnxOfflineRecognizerResult*);

// sherpa-onnx voice-activity detection.
struct SherpaOnnxSileroVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};
struct SherpaOnnxTenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};
struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
};
struct SherpaOnnxSpeechSegment {
  int32_t start;
  float* samples;
  int32_t n;
};
struct SherpaOnnxVoiceActivityDetector;

using SherpaCreateVadFn = const SherpaOnnxVoiceActivityDetector* (*)(const SherpaOnnxVadModelConfig*,
                                                                     float buffer_size_in_seconds);
using SherpaDestroyVadFn = void (*)(const SherpaOnnxVoiceActivityDetector*);
using SherpaVadAcceptWaveformFn = void (*)(const SherpaOnnxVoiceActivityDetector*, const float* samples, int32_t n);
using SherpaVadQueryFn = int32_t (*)(const SherpaOnnxVoiceActivityDetector*);
using SherpaVadActionFn = void (*)(const SherpaOnnxVoiceActivityDetector*);
using SherpaVadFrontFn = const SherpaOnnxSpeechSegment* (*)(const SherpaOnnxVoiceActivityDetector*);
using SherpaDestroySegmentFn = void (*)(const SherpaOnnxSpeechSegment*);

// sherpa-onnx offline speaker diarization.
struct SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig {
  const char* model;
};
struct SherpaOnnxOfflineSpeakerSegmentationModelConfig {
  SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig pyannote;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
struct SherpaOnnxFastClusteringConfig {
  int32_t num_clusters;
  float threshold;
};
struct SherpaOnnxOfflineSpeakerDiarizationConfig {
  SherpaOnnxOfflineSpeakerSegmentationModelConfig segmentation;
  SherpaOnnxSpeakerEmbeddingExtractorConfig embedding;
  SherpaOnnxFastClusteringConfig clustering;
  float min_duration_on;
  float min_duration_off;
};
struct SherpaOnnxOfflineSpeakerDiarizationSegment {
  float start;
  float end;
  int32_t speaker;
};
struct SherpaOnnxOfflineSpeakerDiarization;
struct SherpaOnnxOfflineSpeakerDiarizationResult;

using SherpaCreateDiarizationFn =
    const SherpaOnnxOfflineSpeakerDiarization* (*)(const SherpaOnnxOfflineSpeakerDiarizationConfig*);
using SherpaDestroyDiarizationFn = void (*)(const SherpaOnnxOfflineSpeakerDiarization*);
using SherpaDiarizationSampleRateFn = int32_t (*)(const SherpaOnnxOfflineSpeakerDiarization*);
using SherpaDiarizationProcessFn = const SherpaOnnxOfflineSpeakerDiarizationResult* (*)(
    const SherpaOnnxOfflineSpeakerDiarization*, const float* samples, int32_t n);
using SherpaDiarizationNumSegmentsFn = int32_t (*)(const SherpaOnnxOfflineSpeakerDiarizationResult*);
using SherpaDiarizationSortFn =
    const SherpaOnnxOfflineSpeakerDiarizationSegment* (*)(const SherpaOnnxOfflineSpeakerDiarizationResult*);
using SherpaDiarizationDestroySegmentFn = void (*)(const SherpaOnnxOfflineSpeakerDiarizationSegment*);
using SherpaDiarizationDestroyResultFn = void (*)(const SherpaOnnxOfflineSpeakerDiarizationResult*);

// whisper.cpp
using WhisperVersionFn = const char* (*)();
struct whisper_context;
struct whisper_state;
struct whisper_ahead {
  int n_text_layer;
  int n_head;
};
struct whisper_aheads {
  size_t n_heads;
  const whisper_ahead* heads;
};
struct whisper_context_params {
  bool use_gpu;
  bool flash_attn;
  int gpu_device;
  bool dtw_token_timestamps;
  int dtw_aheads_preset;
  int dtw_n_top;
  whisper_aheads dtw_aheads;
  size_t dtw_mem_size;
};
struct whisper_vad_params {
  float threshold;
  int min_speech_duration_ms;
  int min_silence_duration_ms;
  float max_speech_duration_s;
  int speech_pad_ms;
  float samples_overlap;
};
enum whisper_sampling_strategy { WHISPER_SAMPLING_GREEDY = 0, WHISPER_SAMPLING_BEAM_SEARCH = 1 };
struct whisper_full_params {
  whisper_sampling_strategy strategy;
  int n_threads;
  int n_max_text_ctx;
  int offset_ms;
  int duration_ms;
  bool translate;
  bool no_context;
  bool no_timestamps;
  bool single_segment;
  bool print_special;
  bool print_progress;
  bool print_realtime;
  bool print_timestamps;
  bool token_timestamps;
  float thold_pt;
  float thold_ptsum;
  int max_len;
  bool split_on_word;
  int max_tokens;
  bool debug_mode;
  int audio_ctx;
  bool tdrz_enable;
  const char* suppress_regex;
  const char* initial_prompt;
  bool carry_initial_prompt;
  const int32_t* prompt_tokens;
  int prompt_n_tokens;
  const char* language;
  bool detect_language;
  bool suppress_blank;
  bool suppress_nst;
  float temperature;
  float max_initial_ts;
  float length_penalty;
  float temperature_inc;
  float entropy_thold;
  float logprob_thold;
  float no_speech_thold;
  struct {
    int best_of;
  } greedy;
  struct {
    int beam_size;
    float patience;
  } beam_search;
  void* new_segment_callback;
  void* new_segment_callback_user_data;
  void* progress_callback;
  void* progress_callback_user_data;
  void* encoder_begin_callback;
  void* encoder_begin_callback_user_data;
  void* abort_callback;
  void* abort_callback_user_data;
  void* logits_filter_callback;
  void* logits_filter_callback_user_data;
  const void* const* grammar_rules;
  size_t n_grammar_rules;
  size_t i_start_rule;
  float grammar_penalty;
  bool vad;
  const char* vad_model_path;
  whisper_vad_params vad_params;
};

using WhisperContextDefaultParamsFn = whisper_context_params (*)();
using WhisperInitFromFileFn = whisper_context* (*)(const char* path, whisper_context_params params);
using WhisperInitStateFn = whisper_state* (*)(whisper_context*);
using WhisperFreeStateFn = void (*)(whisper_state*);
using WhisperFreeFn = void (*)(whisper_context*);
using WhisperFullDefaultParamsFn = whisper_full_params (*)(whisper_sampling_strategy);
using WhisperFullWithStateFn = int (*)(whisper_context*, whisper_state*, whisper_full_params, const float* samples,
                                       int n_samples);
using WhisperNSegmentsFn = int (*)(whisper_state*);
using WhisperSegmentTextFn = const char* (*)(whisper_state*, int segment);
using WhisperLangIdFn = int (*)(whisper_state*);
using WhisperLangStrFn = const char* (*)(int id);

struct whisper_token_data {
  int32_t id;
  int32_t tid;
  float p;
  float plog;
  float pt;
  float ptsum;
  int64_t t0;
  int64_t t1;
  int64_t t_dtw;
  float vlen;
};
using WhisperNTokensFn = int (*)(whisper_state*, int segment);
using WhisperTokenDataFn = whisper_token_data (*)(whisper_state*, int segment, int token);
using WhisperTokenTextFn = const char* (*)(whisper_context*, whisper_state*, int segment, int token);
using WhisperTokenEotFn = int32_t (*)(whisper_context*);

}  // extern "C"
