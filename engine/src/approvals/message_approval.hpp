#pragma once
// A message a walled run sends to an agent whose runs reach further than its own: it starts nothing until the
// owner allows it in the receiver's chat. The approval is asked at once; what the message does
// (a task queued, a file handed over) runs only on "allow", and is dropped on every other answer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::approvals {

// What the approval shows: the sender and what it asks to do.
struct HeldMessage {
  std::string title;   // "{sender} asks to start {receiver}'s turn"
  std::string detail;  // the message itself, as the receiver would get it
};

// Asks the owner in the receiver's main chat and hands `deliver` to a task of its own that runs
// it on the blocking pool once the owner allows. The words the sending run is told, or why the
// approval could not be asked (nothing is then held). `gained` is what the sender would reach
// through the receiver (approvals::reach_gained).
Result<std::string> hold_for_owner(const core::CorePtr& core, const agent::Agent& receiver, uint8_t gained,
                                   HeldMessage message, std::move_only_function<void()> deliver);
// The kind of the approvals that hold a run's message or task: they wait for the owner, not for
// any run of the receiver, so a run's end leaves them standing.
inline constexpr std::string_view kHeldMessageKind = "message";

// The same for what is already queued: `refused` runs on every other end of the wait, told
// whether the engine withdrew the approval (a stop of the engine or of that chat) rather than
// the owner denying it or its time running out; the approval's id comes back.
Result<int64_t> hold_queued_for_owner(const core::CorePtr& core, const agent::Agent& receiver, HeldMessage message,
                                      std::move_only_function<void()> deliver,
                                      std::move_only_function<void(bool withdrawn)> refused);

// The sender a task queued from `sender`'s run keeps: what that run reaches (nothing where it
// could not be read).
run::TaskSender task_sender_of(const agent::Agent& sender, const RunReach& reach);
// What a run of `agent` starting now reaches (kept in its live-run entry). Takes the database lock.
int64_t start_run_reach(core::Core& core, const agent::Agent& agent);
// What the calling run of `caller` reaches, kept with what it leaves for the agent's later turns
// (a follow-up, a wait, a memory, a goal's items): the user may widen the agent meanwhile, so
// no more than its running turns reached as they started. Takes the database lock.
int64_t own_run_reach(core::Core& core, const agent::Agent& caller);
// What a run of `agent` that just ended reached, kept with what the engine starts on its end (a
// "continue" turn, a fix of its failed check): the agent's reach now, no more than as that run
// started (`start_reach`, none where the run kept no entry). Takes the database lock.
int64_t ended_run_reach(core::Core& core, const agent::Agent& agent, std::optional<int64_t> start_reach);
// A tool call of `agent_id`'s run from its admission to its answer: it keeps the reach its run
// started with (own_run_reach), though the user stops the run and widens the agent before it is
// answered. Takes no database lock.
class AdmittedCallReach {
 public:
  AdmittedCallReach(core::Core& core, const std::string& agent_id);
  ~AdmittedCallReach();
  AdmittedCallReach(const AdmittedCallReach&) = delete;
  AdmittedCallReach& operator=(const AdmittedCallReach&) = delete;

 private:
  core::Core& core_;
  std::optional<uint64_t> number_;
};
// The same as the reach a message, a job or a new agent of that run is judged by: what it hands
// on is no wider than what the run was walled in when it started. Takes the database lock.
RunReach calling_run_reach(core::Core& core, const agent::Agent& caller);

// What the grants in `gained` give, in words ("writing your home folder, your ssh agent").
std::string reach_words(uint8_t gained);
// "{receiver} runs without the sandbox, so ..." for a receiver without walls, else
// "{receiver}'s runs reach more than yours (...), so ..." (what the sending run reads).
std::string held_message_reply(std::string_view receiver_name, uint8_t gained);

}  // namespace pellakin::approvals
