#pragma once
// The checkpoint refs that the run pipeline leaves in a workspace
// ("refs/pellakin/ck/{agent key}/{task id}/before|after") and which of them the clean-up may
// delete.
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/src/core/core.hpp"

namespace pellakin::pipeline {

struct CheckpointPair {
  std::string agent_key;
  int64_t task_id = 0;
  auto operator<=>(const CheckpointPair&) const = default;
};

// The pairs of one workspace, by agent key (byte order), then task id.
using CheckpointPairs = std::set<CheckpointPair>;

// One line of `git for-each-ref --format=%(refname) refs/pellakin/ck`, line ending removed.
std::optional<CheckpointPair> parse_checkpoint_ref(std::string_view line);

// Takes pairs from the front of `pairs` until one of `agent_key` names a task whose refs are
// stale: no task of `agent_id` by that id still points at a checkpoint or is queued or running.
// A task of that id that belongs to another agent keeps its refs: two agent ids can share one
// key ("a b" and "a_b") and one repository. Pairs of other keys are dropped unasked; a failed
// query keeps that task's refs (it is tried again at the next clean-up). Nothing once the pairs
// are used up. Takes the database lock for each query.
std::optional<int64_t> next_stale_checkpoint_task(CheckpointPairs& pairs, std::string_view agent_key,
                                                  std::string_view agent_id, core::Core& core);

}  // namespace pellakin::pipeline
