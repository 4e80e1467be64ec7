#pragma once
// A message a walled run sends to an agent whose runs have no walls: it starts nothing until the
// owner allows it in the receiver's chat. The approval is asked at once; what the message does
// (a task queued, a file handed over) runs only on "allow", and is dropped on every other answer.
#include <functional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::approvals {

// What the approval shows: the sender and what it asks to do.
struct HeldMessage {
  std::string title;   // "{sender} asks to start {receiver}'s turn"
  std::string detail;  // the message itself, as the receiver would get it
};

// Asks the owner in the receiver's main chat and hands `deliver` to a task of its own that runs
// it on the blocking pool once the owner allows. The words the sending run is told, or why the
// approval could not be asked (nothing is then held).
Result<std::string> hold_for_owner(const core::CorePtr& core, const agent::Agent& receiver, HeldMessage message,
                                   std::move_only_function<void()> deliver);

// "{receiver} runs without the sandbox: ..." (what the sending run reads).
std::string held_message_reply(std::string_view receiver_name);

}  // namespace pellakin::approvals
