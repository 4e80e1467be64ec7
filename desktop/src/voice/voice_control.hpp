#pragma once
// Recording control: voice notes (toggled) and dictation (held) started and stopped, the
// watchdog that stops a recording which ended by itself, and the checks at the end of one.
#include <cstdint>
#include <optional>
#include <string>

#include "base/rt/runtime.hpp"
#include "desktop/src/voice/voice_link.hpp"

namespace pellakin::desktop::voice {

// The running recording taken out of the activity (the caller holds the voice lock).
struct TakenRecording {
  std::optional<Recorder> recorder;
  std::optional<std::string> id;
};
TakenRecording take_recording(VoiceActivity& activity);
// recorder_stop on the blocking pool; an error when the task itself failed.
rt::Task<Result<Recorded>> stop_recorder_on_pool(Recorder recorder);

// Idle: starts a note; a note recording: stops it; anything else: nothing.
rt::Task<Status> toggle_voice_recording(VoiceLink link);
// Ok also when it did nothing because a recording or transcription was under way.
rt::Task<Status> start_voice_recording(VoiceLink link, VoiceMode kind);
// Nothing unless a recording of that kind is running.
rt::Task<void> stop_voice_recording(VoiceLink link, VoiceMode kind);
rt::Task<void> recording_watchdog(uint64_t generation, VoiceLink link, VoiceMode kind);

// The voice-note shortcut: a toggle whose error the toggle reports itself.
void start_voice_note_shortcut_task(Shell& shell);
// The dictation shortcut, push to talk: a press starts a dictation (when switched on), the
// release stops it, also one whose start was still under way. The key's state is taken here, on
// the handler's thread in the order of the events; the task that follows (none when the event
// changes nothing) brings the recorder to it, whichever order the tasks of a press and of its
// release run in.
std::optional<rt::Task<void>> take_dictation_key(const VoiceLink& link, bool pressed);
void start_dictation_shortcut_task(Shell& shell, bool pressed);
// At the program's start, with dictation on: the dictation model is judged as the tray judges it
// (require_sound_model), off the runtime's workers, so that the first press finds the verdict
// kept and a damaged model is refused at once, not after the whole file was read while the user
// spoke.
void start_dictation_model_check(Shell& shell);

}  // namespace pellakin::desktop::voice
