#pragma once
// The end of a swarm: the listing of a parent's jobs with what each changed, and the merge of
// the finished jobs, one at a time in thread id order, into a scratch branch from the parent's
// HEAD; the parent's branch moves (fast-forward) only when every selected job merged cleanly.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::cloud {

struct SwarmChildStatus {
  int64_t thread_id = 0;
  std::string title;
  std::string state;
  int64_t files_changed = 0;
  std::optional<std::string> branch;
  std::optional<std::string> error;
  bool cloud = false;
};

struct SwarmChildListing {
  std::vector<SwarmChildStatus> children;
  std::vector<int64_t> integrated;
};

struct SwarmConflict {
  int64_t thread_id = 0;
  std::vector<std::string> files;
};

struct SwarmIntegration {
  std::vector<int64_t> merged;
  std::vector<std::pair<int64_t, std::string>> skipped;
  std::string note;
  std::optional<SwarmConflict> conflict;
  bool applied = false;
};

rt::Task<Result<SwarmChildListing>> swarm_child_changes(core::CorePtr core, std::string agent_id, int64_t parent_id);

// The merge itself; `only` restricts it to those job threads.
rt::Task<Result<SwarmIntegration>> integrate_swarm_jobs(core::CorePtr core, std::string agent_id, int64_t parent_id,
                                                        std::optional<std::vector<int64_t>> only);

// integrate_swarm_jobs as a task of its own: a caller that goes away does not stop a merge.
rt::Task<Result<SwarmIntegration>> integrate_swarm_children(core::CorePtr core, std::string agent_id, int64_t parent_id,
                                                            std::optional<std::vector<int64_t>> only);

// {"children": [{threadId, title, state, filesChanged, branch, error, cloud}], "integrated": [...]}
Json swarm_listing_json(const SwarmChildListing& listing);
// {"merged", "conflict", "skipped", "applied", "note"}
Json swarm_integration_json(const SwarmIntegration& outcome);

}  // namespace pellakin::cloud
