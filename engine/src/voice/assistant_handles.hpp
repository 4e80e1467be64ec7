#pragma once
// The assistant's handles made when the engine opens: its speaker, with espeak-ng and aplay found
// on the child search path.
#include "engine/src/core/core.hpp"

namespace pellakin::voice {

inline constexpr const char* kChimeFile = "chime.wav";

void init_assistant_handles(core::Core& core);

}  // namespace pellakin::voice
