#pragma once
// Whether the owner allowed computer use on this computer, and what it still lacks here.
#include <string>
#include <vector>

#include "engine/src/core/core.hpp"

namespace pellakin::computer {

// The setting "corvessa_computer_use" is "1".
bool computer_consent_given(core::Core& core);

// Words naming what computer use lacks, in this order: "consent", "accessibility",
// "screen_recording", "helper". The helper's presence is checked at most every 30 s. Blocking.
std::vector<std::string> computer_missing_permissions(core::Core& core);

}  // namespace pellakin::computer
