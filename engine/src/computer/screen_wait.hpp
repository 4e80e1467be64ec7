#pragma once
// `computer_wait`: a pause that still hears the user's stop, or one helper wait until a text or a
// window shows.
#include <cstdint>
#include <string>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/computer/call_log.hpp"
#include "engine/src/computer/tool_args.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

rt::Task<Result<std::string>> wait_for_screen(core::CorePtr core, std::string agent_id, int64_t task, ScreenWait wait,
                                              std::shared_ptr<CallMetrics> metrics);

}  // namespace pellakin::computer
