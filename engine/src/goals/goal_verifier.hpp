#pragma once
// The independent reviewer of a goal: it sees the goal's condition, the facts the engine
// gathered, the latest ledger lines and the agent's claim, and a "met" counts only with
// evidence found in those facts.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/goals/goal_record.hpp"

namespace pellakin::goals {

std::string verifier_prompt(std::string_view condition, std::string_view facts, std::string_view ledger,
                            std::string_view claim);

enum class VerdictKind { met, not_met, impossible, unreadable };
struct Verdict {
  VerdictKind kind = VerdictKind::unreadable;
  std::string reason;
  std::string evidence;
};
// The reviewer's text read as a verdict.
Verdict read_verdict(std::string_view judge_text);

// Some word of the evidence (longer than 4 bytes or all ASCII digits, not a stop word) occurs
// in the facts, both lower-cased.
bool evidence_in_facts(std::string_view evidence, std::string_view facts);

// One review of the goal after task `task_id`: the verdict line in the ledger, the spend and the
// streak counters in the goal, in one commit. True only for "met" with its evidence found; the
// database's words where that commit was refused.
rt::Task<Result<bool>> verify_goal(core::CorePtr core, Goal goal, std::string facts, std::string claim, int64_t task_id);

}  // namespace pellakin::goals
