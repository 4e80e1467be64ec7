#pragma once
// What the microphone listener tells the assistant loop; the variant's index is the event's
// number on the wire of the loop.
#include <cstdint>
#include <variant>
#include <vector>

#include "engine/src/voice/assistant_ports.hpp"

namespace pellakin::voice {

struct ListeningEvent {};
struct MicGrantedEvent {};
struct UtteranceEvent {
  MicSamples samples;
  uint64_t id = 0;
  int64_t start_ms = 0;
  int64_t length_ms = 0;
  bool push_to_talk = false;
  bool continued = false;
};
struct WakeChunkEvent {
  MicSamples samples;
  uint64_t id = 0;
  size_t offset = 0;
  int64_t voiced_ms = 0;
  int64_t end_ms = 0;
  bool last = false;
};
struct VoiceActivityEvent {
  bool speaking = false;
};
struct PausedEvent {};
struct MicErrorEvent {
  MicFailure failure;
};

using ListenerEvent = std::variant<ListeningEvent, MicGrantedEvent, UtteranceEvent, WakeChunkEvent,
                                   VoiceActivityEvent, PausedEvent, MicErrorEvent>;

enum class ListenerCommand : int {
  Mute = 0,
  ResumeAfterSpeech = 1,
  BargeIn = 2,
  StartCapture = 3,
  EndCapture = 4,
  CancelCapture = 5,
  StartDetection = 6,
  StopDetection = 7,
  Resume = 8,
  Quit = 9,
};

using ListenerInput = std::variant<MicSamples, MicFailure, ListenerCommand>;

}  // namespace pellakin::voice
