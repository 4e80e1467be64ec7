#include "desktop/src/voice/clone/speak_job.hpp"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "desktop/src/voice/clone/thread_count.hpp"
#include "desktop/src/voice/clone/fr_generate.hpp"
#include "desktop/src/voice/clone/packs.hpp"
#include "desktop/src/voice/clone/profile.hpp"
#include "desktop/src/voice/clone/wav_clip.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

constexpr auto kVoiceIdleLimit = std::chrono::seconds(120);

Result<FloatArray> encode_voice_frames(const VoiceBundle& bundle, const std::vector<float>& samples) {
  if (samples.empty()) return fail("the voice sample is empty");
  auto encoder = open_onnx_session(bundle.folder / "mimi_encoder.onnx", bundle.threads);
  if (!encoder) return std::unexpected(encoder.error());
  auto output = first_output_name(**encoder);
  if (!output) return std::unexpected(output.error());
  const int64_t shape[] = {1, 1, static_cast<int64_t>(samples.size())};
  auto audio = make_tensor(TensorElement::float32, shape, samples.data(), samples.size() * sizeof(float));
  if (!audio) return std::unexpected(audio.error());
  NamedValue input{"audio", std::move(*audio)};
  const NamedValue* inputs[] = {&input};
  auto results = (*encoder)->run(inputs);
  if (!results) return std::unexpected(results.error());
  auto value = output_named(*results, *output);
  if (!value) return std::unexpected(value.error());
  auto frames = tensor_to_array(**value);
  if (!frames) return std::unexpected(frames.error());
  return prepend_bos_before_voice(bundle.bos_before_voice, *frames);
}

Result<LoadedVoice> load_voice(const SpeakJob& job) {
  auto profile = load_voice_profile(job.data_dir, job.user_id, job.lang);
  if (!profile) return std::unexpected(profile.error());
  const auto folder = speech::models_dir(job.data_dir, voice_pack_for(job.lang).id);
  LoadedVoice voice{job.user_id, job.lang, EnglishVoice{}, {}};
  if (job.lang == Language::en) {
    auto engine = open_english_engine(folder, voice_thread_count());
    if (!engine) return std::unexpected(engine.error());
    voice.engine = EnglishVoice{std::move(*engine), std::move(profile->samples)};
  } else {
    auto bundle = load_voice_bundle(folder, voice_thread_count());
    if (!bundle) return std::unexpected(bundle.error());
    auto frames = encode_voice_frames(*bundle, profile->samples);
    if (!frames) return std::unexpected(frames.error());
    voice.engine = FrenchVoice{std::make_unique<VoiceBundle>(std::move(*bundle)), std::move(*frames)};
  }
  return voice;
}

uint64_t french_seed() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 7;
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

struct Spoken {
  std::vector<float> samples;
  uint32_t rate = 0;
};

Result<Spoken> speak_with(LoadedVoice& voice, const std::string& text) {
  if (auto* en = std::get_if<EnglishVoice>(&voice.engine)) {
    auto speech = en->engine->speak(text, en->sample);
    if (!speech) return std::unexpected(speech.error());
    return Spoken{std::move(speech->samples), speech->rate};
  }
  auto& fr = std::get<FrenchVoice>(voice.engine);
  auto samples = fr_generate(*fr.bundle, fr.frames, text, french_seed());
  if (!samples) return std::unexpected(samples.error());
  return Spoken{std::move(*samples), fr.bundle->meta.sample_rate};
}

// Steps under the slot's lock: the voice ready, then spoken. The guard releases the lock also
// when an engine throws, so the slot stays usable.
Result<Spoken> ready_and_speak(const SpeakJob& job) {
  auto& slot = *job.slot;
  std::lock_guard lock(slot.mutex);
  if (slot.voice && (slot.voice->user_id != job.user_id || slot.voice->lang != job.lang)) slot.voice.reset();
  if (!slot.voice) {
    auto loaded = load_voice(job);
    if (!loaded) return std::unexpected(loaded.error());
    loaded->last_use = slot.now();
    slot.voice = std::move(*loaded);
  }
  auto spoken = speak_with(*slot.voice, job.text);
  if (spoken) slot.voice->last_use = slot.now();
  return spoken;
}

}  // namespace

void unload_voice_model(VoiceSlot& slot) {
  std::lock_guard lock(slot.mutex);
  slot.voice.reset();
}

bool sweep_idle_voice(VoiceSlot& slot, VoiceClock::time_point now) {
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (slot.voice && std::chrono::duration_cast<std::chrono::seconds>(now - slot.voice->last_use) >= kVoiceIdleLimit)
    slot.voice.reset();
  return true;
}

std::string voice_clip_name(std::string_view text) {
  std::string result;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Next word: skip white space, then take up to the next white space.
    std::size_t start = pos, probe = pos;
    while (probe < text.size()) {
      std::size_t next = probe;
      if (!text::is_unicode_space(text::next_code_point(text, next))) break;
      probe = next;
    }
    start = probe;
    while (probe < text.size()) {
      std::size_t next = probe;
      if (text::is_unicode_space(text::next_code_point(text, next))) break;
      probe = next;
    }
    pos = probe;
    if (start == probe) break;
    const std::string_view word = text.substr(start, probe - start);
    std::string candidate = result.empty() ? std::string(word) : fmt::format("{} {}", result, word);
    if (text::char_count(candidate) > 32) {
      if (result.empty()) result = text::copy_n_chars(word, 32);
      result += "\u2026";
      break;
    }
    result = std::move(candidate);
  }
  return result.empty() ? "My voice" : fmt::format("My voice \u2013 {}", result);
}

Result<Json> speak_in_voice(const SpeakJob& job) {
  auto spoken = ready_and_speak(job);
  if (!spoken) return std::unexpected(spoken.error());
  return job.keep(encode_wav_clip(spoken->samples, spoken->rate), voice_clip_name(job.text));
}

}  // namespace pellakin::desktop::voice::clone
