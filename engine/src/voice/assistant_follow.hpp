#pragma once
// Bringing the running voice assistant and the stop hotkey in line with the stored settings,
// after every settings change.
#include <memory>

#include "engine/src/agent/computer_command.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::voice {

// Starts, notifies or stops the assistant task and sets its progress-speaking state. The
// assistant runs exactly while an agent is chosen and the assistant is enabled.
void sync_voice_assistant(const core::CorePtr& core);
// Ends a running assistant task: the progress hook forgets what it follows, the task stops and
// "assistant://state" says "off".
void stop_voice_assistant(core::Core& core, const std::shared_ptr<core::AssistantTask>& task);

// Registers the stop hotkey while one is set and some agent has computer use on, removes it
// otherwise; re-registers only when the wanted text differs from the registered one.
void register_stop_hotkey(const core::CorePtr& core);
// `set_agent_computer`, after which the stop hotkey follows the agents that have computer use on.
Result<dispatch::BlockingJob> set_agent_computer_and_stop_hotkey(const dispatch::CommandContext& ctx,
                                                                 agent::AgentPatch<agent::ComputerPatch> r);
// The registrar's callback: when the hotkey fires (flag false) every agent's activity stops, on
// a thread of its own so that the registrar gets its callback back at once.
void on_stop_hotkey(const std::weak_ptr<core::Core>& core, bool flag);

}  // namespace pellakin::voice
