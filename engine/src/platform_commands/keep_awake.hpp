#pragma once
// The keep-awake child follows the stored keepAwake setting.
#include <string>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::platform {

// Starts the keep-awake program ("-i -w <engine pid>", or the Linux stand-in where there is no
// such program) when keepAwake is on and none runs, stops a running one when it is off.
// "Keep-awake failed: {}" when it cannot be started.
Status apply_keep_awake(core::Core& core);
// The search path the keep-awake programs are looked up along.
std::string keep_awake_search_path(const core::KeepAwake& keep_awake);
// Ends a recorded keep-awake child.
void stop_keep_awake(core::KeepAwake& keep_awake);

}  // namespace pellakin::platform
