#pragma once
// Targets in words: a fresh snapshot of the front window, its elements ranked against the words,
// the decision service asked which one is meant, and the action run on that element only when
// the answer is clear and sure enough; otherwise the agent is asked to act by ref.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/computer/action_runner.hpp"
#include "engine/src/computer/decision_client.hpp"
#include "engine/src/computer/helper_records.hpp"

namespace pellakin::computer {

struct PickCandidate {
  uint32_t score = 0;
  std::size_t index = 0;
  const SnapshotNode* element = nullptr;
};

// Decision assist is on for the agent, not paused, and has a key.
bool fast_decisions_available(core::Core& core, bool decision_assist);

// The number of words the element matches (a word of 3 or more bytes also as a prefix).
uint32_t score_element(const std::vector<std::string>& words, const SnapshotNode& element);
std::string describe_element_line(const SnapshotNode& element);
// At most 60: the matches by score, then (with fewer than 10) the other usable elements.
std::vector<PickCandidate> rank_candidates(const std::vector<SnapshotNode>& nodes, const std::vector<std::string>& words);
DecisionRequest build_pick_request(const std::string& app, const std::string& window, std::string_view verb,
                                   const std::string& words, const std::vector<PickCandidate>& candidates, bool risky);
std::string needs_help_text(const std::string& words, std::string_view reason, uint64_t snapshot_id,
                            const std::vector<PickCandidate>& candidates);

// `run.action` carries the placeholder ref; `words` the agent's description.
rt::Task<Result<Json>> decide_target_element(core::CorePtr core, ActionRun run, std::string words);

}  // namespace pellakin::computer
