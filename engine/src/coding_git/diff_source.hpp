#pragma once
// What a change view of the chat compares: the uncommitted work, one run, the branch since it
// left its base, or one commit; and the revisions each stands for.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::coding_git {

struct WorkingSource {};
struct RunSource {
  uint64_t task_id = 0;
};
struct BranchSource {
  std::optional<std::string> base_ref;
};
struct CommitSource {
  std::string sha;
};
using DiffSource = std::variant<WorkingSource, RunSource, BranchSource, CommitSource>;

// The `source` value: an object tagged by `kind`; the reason of a refusal otherwise.
Result<DiffSource> read_diff_source(const Json& value);

struct DiffRange {
  std::vector<std::string> revisions;  // one (against the working tree) or two
  bool worktree = false;               // the working tree and its untracked files take part
};

// The range of a working, branch or commit source. A branch source without `baseRef` falls back
// to `default_base`, then to origin's HEAD and the usual main branch names.
rt::Task<Result<DiffRange>> resolve_diff_range(std::string folder, std::vector<std::string> leading, DiffSource source,
                                               std::optional<std::string> default_base);

// The two checkpoints of one of the agent's runs; "Unknown task", "This run has no checkpoint".
Result<DiffRange> run_diff_range(core::Core& core, const std::string& agent_id, uint64_t task_id);

// `git diff` without colour, external drivers or submodules, then `-w`, `extra` and the
// revisions; the caller appends the pathspec.
process::Command diff_command(const std::string& folder, const std::vector<std::string>& leading,
                              const std::vector<std::string>& revisions, bool ignore_whitespace,
                              const std::vector<std::string>& extra);

}  // namespace pellakin::coding_git
