#include "engine/src/voice/assistant_handles.hpp"

#include "base/crypto/base64.hpp"
#include "base/process/lookup.hpp"
#include "engine/src/voice/transcribe.hpp"
#include "engine/src/voice/wav_clip.hpp"

namespace pellakin::voice {

rt::Task<Result<std::string>> Transcriber::transcribe(MicSamples samples) {
  auto core = core_.lock();
  if (!core) co_return fail("The engine is shutting down");
  std::string audio = crypto::base64_encode(wav_from_samples(samples));
  auto run = transcribe_audio(std::move(core), std::move(audio), std::nullopt, std::chrono::seconds(120),
                              std::chrono::seconds(60));
  auto result = co_await std::move(run);
  if (!result) co_return std::unexpected(result.error());
  co_return std::move(result->text);
}

void init_assistant_handles(core::Core& core) {
  const std::string path = core.child_path.snapshot();
  SpeakerPrograms programs;
  programs.speech = process::find_executable("espeak-ng", path).value_or("espeak-ng");
  programs.player = process::find_executable("aplay", path).value_or("aplay");
  // Written on first use: the run folder is cleared at every start.
  programs.chime = core.data_dir / "run" / kChimeFile;
  core.voice.speech_program = programs.speech;
  auto handles = std::make_shared<AssistantHandles>();
  handles->say_program = programs.speech;
  handles->speaker = std::make_shared<Speaker>(std::move(programs));
  handles->clock = system_clock();
  handles->wake = std::make_shared<WakeEngine>(handles->clock);
  handles->microphone = microphone_from_environment();
  handles->hotkey = std::make_shared<HotkeyService>();
  handles->transcriber = std::make_shared<Transcriber>(core.weak_from_this());
  core.assistant.speech.with([&](auto& slot) { slot = handles->speaker; });
  core.assistant.handles.with([&](auto& slot) { slot = std::move(handles); });
}

}  // namespace pellakin::voice
