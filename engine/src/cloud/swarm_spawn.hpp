#pragma once
// Starting parallel jobs from a run in a worktree thread: the checks and limits, one new thread
// and one `swarm_children` row per job, then each job's start on its own task.
#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/cloud/swarm_request.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::cloud {

inline constexpr int64_t max_jobs_per_call = 6;
inline constexpr int64_t max_unfinished_jobs = 12;
inline constexpr std::size_t max_job_prompt_chars = 12000;
inline constexpr std::size_t max_job_title_chars = 80;

// {"jobs": [{threadId, title}], "notes": [...]}, or the refusal; nothing is written before the
// request passed every check.
rt::Task<Result<Json>> spawn_swarm_jobs(core::CorePtr core, SwarmSpawn request);

}  // namespace pellakin::cloud
