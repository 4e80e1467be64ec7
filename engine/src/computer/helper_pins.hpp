#pragma once
// The digests of the helper files this engine was built with, for the processor it was built
// for; the build writes them from the files it puts in pellakin-helpers/.
#include <optional>

#include "engine/src/core/host_states.hpp"

namespace pellakin::computer {

std::optional<core::HelperPin> built_helper_pin();

}  // namespace pellakin::computer
