#pragma once
// The French voice: a folder of settings, a tokenizer, an optional BOS array and four models,
// loaded and checked against each other.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/voice/clone/float_array.hpp"
#include "desktop/src/voice/clone/onnx_session.hpp"
#include "desktop/src/voice/clone/spm_model.hpp"
#include "desktop/src/voice/clone/spm_text.hpp"

namespace pellakin::desktop::voice::clone {

struct StateManifestEntry {
  std::string input_name;
  std::optional<std::string> output_name;
  uint64_t index = 0;
  std::string dtype;
  std::vector<int64_t> shape;
  std::optional<std::string> fill;
};

struct VoiceBundleMeta {
  uint32_t sample_rate = 0;
  float frame_rate = 0.0f;
  uint64_t latent_dim = 0;
  uint64_t conditioning_dim = 0;
  uint64_t max_token_per_chunk = 50;
  std::optional<uint64_t> model_recommended_frames_after_eos;
  bool remove_semicolons = false;
  bool pad_with_spaces_for_short_inputs = false;
  bool insert_bos_before_voice = false;
  std::string tokenizer_file = "tokenizer.model";
  std::string bos_before_voice_file = "bos_before_voice.npy";
  std::vector<StateManifestEntry> flow_lm_state_manifest;
  std::vector<StateManifestEntry> mimi_state_manifest;
};

struct VoiceBundle {
  VoiceBundleMeta meta;
  TokenizerModel tokenizer;
  std::optional<FloatArray> bos_before_voice;
  std::unique_ptr<OnnxSession> main_session;
  std::unique_ptr<OnnxSession> flow_session;
  std::unique_ptr<OnnxSession> mimi_session;
  std::unique_ptr<OnnxSession> conditioner_session;
  std::string main_conditioning_output;
  std::string main_eos_output;
  std::vector<std::string> main_state_outputs;
  std::vector<std::string> mimi_state_outputs;
  std::string flow_output;
  std::string mimi_audio_output;
  std::string conditioner_output;
  std::filesystem::path folder;
  TextSettings text;
  unsigned threads = 0;
};

// The settings of "bundle.json" (its "metadata" member when there is one); faults are the
// reader's descriptions.
Result<VoiceBundleMeta> read_voice_bundle_meta(const Json& value);

Result<VoiceBundle> load_voice_bundle(const std::filesystem::path& folder, unsigned threads);

// The BOS rows put in front of the voice rows; both read as three dims.
Result<FloatArray> prepend_bos_before_voice(const std::optional<FloatArray>& bos, const FloatArray& voice);

// Three dims: leading ones dropped while there are more, ones put in front while there are fewer.
std::vector<int64_t> force_rank3(std::vector<int64_t> dims);

}  // namespace pellakin::desktop::voice::clone
