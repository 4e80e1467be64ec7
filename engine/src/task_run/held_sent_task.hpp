#pragma once
// A task a run queued through its tools (a message, a file, a channel request, a made agent's
// first task, a swarm job, a follow-up or a wait's wake of its own agent), and a goal's turn on
// items a run added, is judged again as it comes up: the user may have widened its agent's reach
// since (the sandbox switched off, the whole computer opened).
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::task_run {

// Where the claimed task's agent now reaches what the sending run did not (its folders too, for a
// walled sender working elsewhere: approvals::gained_through), the task goes back to
// the queue and waits for the owner's word in that agent's chat, as the message would have when
// sent; it runs once the owner allows and is cancelled when denied or left unanswered (an
// approval the engine withdrew leaves it to be asked again). A sender that is gone is judged by
// what its run reached, and as writing none of the receiver's folders. A turn of a goal is judged also by the items walled runs added that it
// may work on; once allowed, those items are asked about no more. Whether the task was held (its
// run must not start).
bool hold_sent_task(core::Core& core, const run::Task& task);

}  // namespace pellakin::task_run
