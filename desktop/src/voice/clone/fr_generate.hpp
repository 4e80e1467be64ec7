#pragma once
// French speech from a loaded voice bundle: the text is planned into chunks and each chunk's
// latents come from the main and flow models frame by frame; the decoder turns all of them into
// mono samples at the bundle's sample rate.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/voice/clone/float_array.hpp"
#include "desktop/src/voice/clone/voice_bundle.hpp"

namespace pellakin::desktop::voice::clone {

// A model state kept outside the runtime.
struct StateArray {
  TensorElement element = TensorElement::float32;
  std::vector<int64_t> shape;
  std::vector<float> floats;
  std::vector<int64_t> ints;
  std::vector<uint8_t> bools;
};

Result<StateArray> initial_state(const StateManifestEntry& entry);
Result<OnnxValue> state_tensor(const StateArray& state);
Result<StateArray> state_snapshot(const OnnxValue& tensor);
Result<OnnxValue> tensor_from_array(const FloatArray& array);
Result<FloatArray> tensor_to_array(const OnnxValue& tensor);
Result<OnnxValue> empty_tensor(uint64_t d);

// SplitMix64 with uniform draws in (0, 1].
class VoiceNoise {
 public:
  explicit VoiceNoise(uint64_t seed) : state_(seed) {}
  double uniform();
  // Box-Muller from two draws, u1 then u2, scaled by the flow's noise scale.
  float gaussian();

 private:
  uint64_t state_;
};

// Samples of `text` spoken in `voice` ([1, frames, conditioning_dim]).
Result<std::vector<float>> fr_generate(VoiceBundle& bundle, const FloatArray& voice, std::string_view text,
                                       uint64_t seed);

}  // namespace pellakin::desktop::voice::clone
