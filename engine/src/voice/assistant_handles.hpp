#pragma once
// The assistant's handles made when the engine opens: its speaker (espeak-ng and aplay found on
// the child search path) and the chime it plays.
#include "engine/src/core/core.hpp"

namespace pellakin::voice {

inline constexpr const char* kChimeFile = "chime.wav";

void init_assistant_handles(core::Core& core);

}  // namespace pellakin::voice
