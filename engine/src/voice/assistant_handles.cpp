#include "engine/src/voice/assistant_handles.hpp"

#include "base/process/lookup.hpp"
#include "engine/src/voice/speaker.hpp"

namespace pellakin::voice {

void init_assistant_handles(core::Core& core) {
  const std::string path = core.child_path.snapshot();
  SpeakerPrograms programs;
  programs.speech = process::find_executable("espeak-ng", path).value_or("espeak-ng");
  programs.player = process::find_executable("aplay", path).value_or("aplay");
  // Written on first use: the run folder is cleared at every start.
  programs.chime = core.data_dir / "run" / kChimeFile;
  core.voice.speech_program = programs.speech;
  auto speaker = std::make_shared<Speaker>(std::move(programs));
  core.assistant.speech.with([&](auto& slot) { slot = std::move(speaker); });
}

}  // namespace pellakin::voice
