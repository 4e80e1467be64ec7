#include "desktop/src/voice/clone/fr_generate.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace pellakin::desktop::voice::clone {
namespace {

constexpr float kEosThreshold = -4.0f;
constexpr double kNoiseScale = 0.8366600275039673;  // the single-precision square root of 0.7
constexpr uint64_t kDecoderPieceFrames = 15;
constexpr const char* kGaveNothing = "voice model gave nothing";

Result<uint64_t> element_count(const std::vector<int64_t>& shape) {
  uint64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) return fail("bad shape");
    auto u = static_cast<uint64_t>(d);
    if (u != 0 && count > std::numeric_limits<uint64_t>::max() / u) return fail("bad shape");
    count *= u;
  }
  return count;
}

Result<OnnxValue> float_tensor(std::vector<int64_t> shape, const std::vector<float>& data) {
  return make_tensor(TensorElement::float32, shape, data.data(), data.size() * sizeof(float));
}

// Moves the named result out of a run's results.
Result<OnnxValue> take_output(std::vector<NamedValue>& results, std::string_view name) {
  for (auto& r : results) {
    if (r.name == name && r.value.get()) return std::move(r.value);
  }
  return fail(kGaveNothing);
}

Result<TensorView> float_view(const OnnxValue& value) {
  auto view = read_tensor(value);
  if (!view) return std::unexpected(view.error());
  if (view->element != TensorElement::float32) return failf("voice model gave {} values, not float32", view->element_name);
  return view;
}

// Runs a model with its leading inputs and its states under the manifest's input names, then
// replaces each paired state by the output its resolved name gives. Answers the other results.
Result<std::vector<NamedValue>> run_with_states(OnnxSession& session, std::vector<NamedValue>& leading,
                                                std::vector<OnnxValue>& states,
                                                const std::vector<StateManifestEntry>& manifest,
                                                const std::vector<std::string>& state_outputs) {
  std::vector<NamedValue> state_inputs;
  const std::size_t paired_inputs = std::min(states.size(), manifest.size());
  for (std::size_t i = 0; i < paired_inputs; ++i) state_inputs.push_back({manifest[i].input_name, std::move(states[i])});
  std::vector<const NamedValue*> inputs;
  for (const auto& in : leading) inputs.push_back(&in);
  for (const auto& in : state_inputs) inputs.push_back(&in);
  auto results = session.run(inputs);
  for (std::size_t i = 0; i < paired_inputs; ++i) states[i] = std::move(state_inputs[i].value);
  if (!results) return std::unexpected(results.error());
  const std::size_t paired_outputs = std::min(states.size(), state_outputs.size());
  for (std::size_t i = 0; i < paired_outputs; ++i) {
    auto next = take_output(*results, state_outputs[i]);
    if (!next) return std::unexpected(next.error());
    states[i] = std::move(*next);
  }
  return results;
}

struct MainStep {
  OnnxValue conditioning;
  float eos = -std::numeric_limits<float>::infinity();
};

Result<MainStep> run_flow_main(VoiceBundle& bundle, OnnxValue sequence, OnnxValue text_embeddings,
                               std::vector<OnnxValue>& states) {
  std::vector<NamedValue> leading;
  leading.push_back({"sequence", std::move(sequence)});
  leading.push_back({"text_embeddings", std::move(text_embeddings)});
  auto results = run_with_states(*bundle.main_session, leading, states, bundle.meta.flow_lm_state_manifest,
                                 bundle.main_state_outputs);
  if (!results) return std::unexpected(results.error());
  MainStep step;
  auto conditioning = take_output(*results, bundle.main_conditioning_output);
  if (!conditioning) return std::unexpected(conditioning.error());
  step.conditioning = std::move(*conditioning);
  auto eos = take_output(*results, bundle.main_eos_output);
  if (!eos) return std::unexpected(eos.error());
  auto eos_view = float_view(*eos);
  if (!eos_view) return std::unexpected(eos_view.error());
  if (eos_view->count > 0) step.eos = static_cast<const float*>(eos_view->data)[0];
  return step;
}

Result<std::vector<OnnxValue>> states_from_manifest(const std::vector<StateManifestEntry>& manifest) {
  std::vector<OnnxValue> states;
  for (const auto& entry : manifest) {
    auto state = initial_state(entry);
    if (!state) return std::unexpected(state.error());
    auto tensor = state_tensor(*state);
    if (!tensor) return std::unexpected(tensor.error());
    states.push_back(std::move(*tensor));
  }
  return states;
}

uint64_t frame_budget(float frame_rate, std::size_t tokens) {
  double budget = std::ceil(static_cast<double>(frame_rate) * (static_cast<double>(tokens) / 3.0 + 2.0));
  if (!(budget > 0.0)) return 0;
  if (budget >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(budget);
}

}  // namespace

double VoiceNoise::uniform() {
  state_ += 0x9E3779B97F4A7C15ull;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>((z >> 11) + 1) * 0x1.0p-53;
}

float VoiceNoise::gaussian() {
  double u1 = uniform();
  double u2 = uniform();
  return static_cast<float>(std::cos(2.0 * std::numbers::pi * u2) * std::sqrt(-2.0 * std::log(u1)) * kNoiseScale);
}

Result<StateArray> initial_state(const StateManifestEntry& entry) {
  auto count = element_count(entry.shape);
  if (!count) return std::unexpected(count.error());
  const std::string fill = entry.fill.value_or("");
  StateArray s;
  s.shape = entry.shape;
  const auto n = static_cast<std::size_t>(*count);
  if (entry.dtype == "float32") {
    s.element = TensorElement::float32;
    float v = fill == "nan" ? std::numeric_limits<float>::quiet_NaN() : fill == "ones" ? 1.0f : 0.0f;
    s.floats.assign(n, v);
  } else if (entry.dtype == "int64") {
    s.element = TensorElement::int64;
    s.ints.assign(n, fill == "ones" ? 1 : 0);
  } else if (entry.dtype == "bool") {
    s.element = TensorElement::boolean;
    s.bools.assign(n, fill == "ones" ? 1 : 0);
  } else {
    return failf("voice state type {} is not supported", entry.dtype);
  }
  return s;
}

Result<OnnxValue> state_tensor(const StateArray& state) {
  switch (state.element) {
    case TensorElement::float32:
      return make_tensor(state.element, state.shape, state.floats.data(), state.floats.size() * sizeof(float));
    case TensorElement::int64:
      return make_tensor(state.element, state.shape, state.ints.data(), state.ints.size() * sizeof(int64_t));
    case TensorElement::boolean:
      return make_tensor(state.element, state.shape, state.bools.data(), state.bools.size());
    case TensorElement::other: break;
  }
  return fail("voice state type other is not supported");
}

Result<StateArray> state_snapshot(const OnnxValue& tensor) {
  auto view = read_tensor(tensor);
  if (!view) return std::unexpected(view.error());
  StateArray s;
  s.element = view->element;
  s.shape = view->shape;
  switch (view->element) {
    case TensorElement::float32: {
      auto p = static_cast<const float*>(view->data);
      s.floats.assign(p, p + view->count);
      break;
    }
    case TensorElement::int64: {
      auto p = static_cast<const int64_t*>(view->data);
      s.ints.assign(p, p + view->count);
      break;
    }
    case TensorElement::boolean: {
      auto p = static_cast<const uint8_t*>(view->data);
      s.bools.assign(p, p + view->count);
      break;
    }
    case TensorElement::other:
      return failf("voice state type {} is not supported", view->element_name);
  }
  return s;
}

Result<OnnxValue> tensor_from_array(const FloatArray& array) {
  auto count = element_count(array.shape);
  if (!count) return std::unexpected(count.error());
  if (*count != array.data.size())
    return failf("voice array of {} floats does not fit its shape of {} elements", array.data.size(), *count);
  return float_tensor(array.shape, array.data);
}

Result<FloatArray> tensor_to_array(const OnnxValue& tensor) {
  auto view = float_view(tensor);
  if (!view) return std::unexpected(view.error());
  FloatArray a;
  a.shape = view->shape;
  auto p = static_cast<const float*>(view->data);
  a.data.assign(p, p + view->count);
  return a;
}

Result<OnnxValue> empty_tensor(uint64_t d) {
  return make_tensor(TensorElement::float32, std::vector<int64_t>{1, 0, static_cast<int64_t>(d)}, nullptr, 0);
}

Result<std::vector<float>> fr_generate(VoiceBundle& bundle, const FloatArray& voice, std::string_view text,
                                       uint64_t seed) {
  const auto& meta = bundle.meta;
  const uint64_t latent_dim = meta.latent_dim;
  auto plan = plan_chunks(bundle.tokenizer, bundle.text, text);
  if (!plan) return std::unexpected(plan.error());

  auto flow_states = states_from_manifest(meta.flow_lm_state_manifest);
  if (!flow_states) return std::unexpected(flow_states.error());

  {
    auto sequence = empty_tensor(latent_dim);
    if (!sequence) return std::unexpected(sequence.error());
    auto voice_tensor = tensor_from_array(voice);
    if (!voice_tensor) return std::unexpected(voice_tensor.error());
    auto primed = run_flow_main(bundle, std::move(*sequence), std::move(*voice_tensor), *flow_states);
    if (!primed) return std::unexpected(primed.error());
  }
  std::vector<StateArray> voice_snapshot;
  for (const auto& state : *flow_states) {
    auto snap = state_snapshot(state);
    if (!snap) return std::unexpected(snap.error());
    voice_snapshot.push_back(std::move(*snap));
  }

  VoiceNoise noise(seed);
  std::vector<float> latents;
  for (const auto& chunk_text : *plan) {
    auto normalized = normalize_tts_text(chunk_text, meta.remove_semicolons, meta.pad_with_spaces_for_short_inputs);
    const uint64_t frames_after_eos =
        meta.model_recommended_frames_after_eos.value_or(normalized.frames_after_eos_guess + 2);
    std::vector<uint32_t> ids = spm_tokenize(bundle.tokenizer, normalized.text);
    std::vector<int64_t> token_ids(ids.begin(), ids.end());

    NamedValue token_input{"token_ids", {}};
    {
      auto t = make_tensor(TensorElement::int64, std::vector<int64_t>{1, static_cast<int64_t>(token_ids.size())},
                           token_ids.data(), token_ids.size() * sizeof(int64_t));
      if (!t) return std::unexpected(t.error());
      token_input.value = std::move(*t);
    }
    const NamedValue* conditioner_inputs[] = {&token_input};
    auto conditioned = bundle.conditioner_session->run(conditioner_inputs);
    if (!conditioned) return std::unexpected(conditioned.error());
    auto embeddings_value = take_output(*conditioned, bundle.conditioner_output);
    if (!embeddings_value) return std::unexpected(embeddings_value.error());
    auto embeddings = tensor_to_array(*embeddings_value);
    if (!embeddings) return std::unexpected(embeddings.error());
    embeddings->shape = force_rank3(std::move(embeddings->shape));
    auto embeddings_tensor = tensor_from_array(*embeddings);
    if (!embeddings_tensor) return std::unexpected(embeddings_tensor.error());

    std::vector<OnnxValue> states;
    for (const auto& snap : voice_snapshot) {
      auto t = state_tensor(snap);
      if (!t) return std::unexpected(t.error());
      states.push_back(std::move(*t));
    }
    {
      auto sequence = empty_tensor(latent_dim);
      if (!sequence) return std::unexpected(sequence.error());
      auto primed = run_flow_main(bundle, std::move(*sequence), std::move(*embeddings_tensor), states);
      if (!primed) return std::unexpected(primed.error());
    }

    std::vector<float> latent(latent_dim, std::numeric_limits<float>::quiet_NaN());
    const uint64_t budget = frame_budget(meta.frame_rate, ids.size());
    bool eos_seen = false;
    uint64_t eos_step = 0;
    std::vector<float> x(latent_dim);
    for (uint64_t step = 0; step < budget; ++step) {
      auto sequence = float_tensor({1, 1, static_cast<int64_t>(latent_dim)}, latent);
      if (!sequence) return std::unexpected(sequence.error());
      auto no_text = empty_tensor(meta.conditioning_dim);
      if (!no_text) return std::unexpected(no_text.error());
      auto main = run_flow_main(bundle, std::move(*sequence), std::move(*no_text), states);
      if (!main) return std::unexpected(main.error());
      if (!eos_seen && main->eos > kEosThreshold) {
        eos_seen = true;
        eos_step = step;
      }
      if (eos_seen && step >= eos_step + frames_after_eos) break;

      std::vector<float> noise_values(latent_dim);
      for (auto& v : noise_values) v = noise.gaussian();
      std::vector<NamedValue> flow_inputs;
      flow_inputs.push_back({"c", std::move(main->conditioning)});
      for (auto [name, value] : {std::pair{"s", 0.0f}, std::pair{"t", 1.0f}}) {
        auto t = float_tensor({1, 1}, std::vector<float>{value});
        if (!t) return std::unexpected(t.error());
        flow_inputs.push_back({name, std::move(*t)});
      }
      auto noise_tensor = float_tensor({1, static_cast<int64_t>(latent_dim)}, noise_values);
      if (!noise_tensor) return std::unexpected(noise_tensor.error());
      flow_inputs.push_back({"x", std::move(*noise_tensor)});
      std::vector<const NamedValue*> flow_refs;
      for (const auto& in : flow_inputs) flow_refs.push_back(&in);
      auto flowed = bundle.flow_session->run(flow_refs);
      if (!flowed) return std::unexpected(flowed.error());
      auto flow_out = take_output(*flowed, bundle.flow_output);
      if (!flow_out) return std::unexpected(flow_out.error());
      auto flow_view = float_view(*flow_out);
      if (!flow_view) return std::unexpected(flow_view.error());
      if (flow_view->count != latent_dim) return fail("voice model gave a wrong size");
      auto velocity = static_cast<const float*>(flow_view->data);
      for (uint64_t i = 0; i < latent_dim; ++i) x[i] = noise_values[i] + velocity[i];
      latents.insert(latents.end(), x.begin(), x.end());
      latent = x;
    }
  }

  auto mimi_states = states_from_manifest(meta.mimi_state_manifest);
  if (!mimi_states) return std::unexpected(mimi_states.error());
  std::vector<float> samples;
  const uint64_t piece_floats = kDecoderPieceFrames * latent_dim;
  for (std::size_t at = 0; at < latents.size(); at += piece_floats) {
    const std::size_t len = std::min<std::size_t>(piece_floats, latents.size() - at);
    std::vector<float> piece(latents.begin() + static_cast<std::ptrdiff_t>(at),
                             latents.begin() + static_cast<std::ptrdiff_t>(at + len));
    auto latent_tensor = float_tensor({1, static_cast<int64_t>(len / latent_dim), static_cast<int64_t>(latent_dim)}, piece);
    if (!latent_tensor) return std::unexpected(latent_tensor.error());
    std::vector<NamedValue> leading;
    leading.push_back({"latent", std::move(*latent_tensor)});
    auto decoded = run_with_states(*bundle.mimi_session, leading, *mimi_states, meta.mimi_state_manifest,
                                   bundle.mimi_state_outputs);
    if (!decoded) return std::unexpected(decoded.error());
    auto audio = take_output(*decoded, bundle.mimi_audio_output);
    if (!audio) return std::unexpected(audio.error());
    auto audio_view = float_view(*audio);
    if (!audio_view) return std::unexpected(audio_view.error());
    auto p = static_cast<const float*>(audio_view->data);
    samples.insert(samples.end(), p, p + audio_view->count);
  }
  return samples;
}

}  // namespace pellakin::desktop::voice::clone
