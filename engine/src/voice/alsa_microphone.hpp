#pragma once
// A microphone source over an ALSA capture PCM: 16 kHz mono S16_LE in 20 ms periods, read on a
// capture thread of its own that feeds the listener's sink.
#include <memory>
#include <string>

#include "engine/src/voice/assistant_ports.hpp"

namespace pellakin::voice {

std::shared_ptr<Microphone> alsa_microphone(std::string pcm_name);

}  // namespace pellakin::voice
