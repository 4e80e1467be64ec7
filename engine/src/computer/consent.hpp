#pragma once
// Whether the owner allowed computer use on this computer, and what it still lacks here.
#include <string>
#include <vector>

#include "engine/src/core/core.hpp"

namespace pellakin::computer {

// The setting "corvessa_computer_use" is "1".
bool computer_consent_given(core::Core& core);

// Words naming what computer use lacks: "consent" without the owner's consent. This build asks
// the system for no further permission, so nothing else is ever missing.
std::vector<std::string> computer_missing_permissions(core::Core& core);

}  // namespace pellakin::computer
