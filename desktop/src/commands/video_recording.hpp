#pragma once
// Recording a screen tutorial from the web window, the recording shortcuts and the tray: start,
// pause and resume, stop, and the one status all of them answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/commands/hub.hpp"
#include "desktop/src/video/capture/status.hpp"

namespace pellakin::desktop {

// The stop action: takes the recording and finishes it in the background. `trim_tail` drops the
// clicks and keys of the last moments (a stop from the tray menu).
void spawn_recording_hotkey_action(Shell& shell, bool trim_tail);
// Pauses a running recording, resumes a paused one.
void spawn_pause_resume(Shell& shell);
// At the start: recordings an earlier run left unfinished become their projects' recordings, in
// the background, each told to the user.
void take_up_unfinished_recordings(Shell& shell);

// Test programs only: the part length, the ticker's period and how long a part switch waits for
// each of its two events (a loaded test machine starts a part's child slowly).
struct RecordingTimings {
  uint64_t part_ms = 60'000;
  uint64_t tick_ms = 500;
  uint64_t part_wait_ms = 3'000;
};
void set_recording_timings(RecordingTimings timings);
// The same from a test program's arguments: "--recording-part-ms N", "--recording-tick-ms N" and
// "--recording-part-wait-ms N", each left at its default when absent.
void set_recording_timings_from_flags(const std::vector<std::string>& args);

}  // namespace pellakin::desktop
