#pragma once
// What the walls refused a sandboxed turn's program, told in its chat once the turn ended: the
// sandbox program keeps it in a journal of the agent's (sandbox/refused_writes.hpp).
#include <optional>
#include <string>
#include <string_view>

#include "base/rt/runtime.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::turn {

// The journal a sandboxed launch of the agent's program in `folder` (none: the workspace) hands
// the sandbox program, its folder made; none for an agent whose id names no folder of its own.
std::optional<std::string> refusal_journal_of(const core::Core& core, const agent::Agent& agent,
                                              const std::optional<std::string>& folder);

// The sentence for a user whose git, as `git config --get-regexp` lists its settings (`lines`:
// commit.gpgsign, tag.gpgsign, gpg.format), signs every commit or tag with GnuPG, whose private
// keys the walls hide from every run; none otherwise.
std::optional<std::string> gnupg_signing_notice(std::string_view lines);

// Once a walled run of any kind has ended (a turn, an agent protocol program's turn, a side
// question, an end-of-run check): tells the chat of the agent's thread `thread_id`, a line each,
// what that journal holds, and empties it, off the caller's strand (the configuration a run tried
// is read with git); at an agent's first walled run in a folder, where the user's git signs with
// GnuPG, that the walls keep its keys from the run.
rt::Task<void> tell_refusals_after(core::CorePtr core, agent::Agent agent, std::optional<int64_t> thread_id,
                                   std::optional<std::string> folder);

}  // namespace pellakin::turn
