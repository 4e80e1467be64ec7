#pragma once
// The running assistant: one thread, `pk-assistant`, that owns the brain and feeds it its
// inputs, the listener's and the speaker's events and a 250 ms tick, one item at a time.
#include <memory>
#include <string_view>

#include "engine/src/core/core.hpp"

namespace pellakin::voice {

// Builds the brain with its ports from the engine's assistant handles and starts the loop.
std::shared_ptr<core::AssistantTask> start_assistant_task(const core::CorePtr& core);

// Every agent's work stopped with `source`, the assistant agent's approvals expired and a
// running assistant told to stop everything.
void stop_assistant_and_agents(core::Core& core, std::string_view source);

}  // namespace pellakin::voice
