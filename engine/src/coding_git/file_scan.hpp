#pragma once
// The run-start look at a workspace, each step bounded so a huge or slow folder never holds a
// run back: the file snapshot (4 s) and the filter options (5 s). The root and the home folder
// are never walked.
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/pipeline/workspace_snapshot.hpp"

namespace pellakin::coding_git {

// The folder is the root of the disk or the home folder ($HOME), both compared canonically.
bool is_too_broad_folder(const std::string& folder);

// The empty snapshot marked incomplete, used whenever no walk result is at hand.
pipeline::WorkspaceSnapshot default_workspace_snapshot();

// A walk on the blocking pool; it is handed to the pool when first awaited.
using WorkspaceScan = rt::Task<Result<pipeline::WorkspaceSnapshot>>;
// The walk of the folder with content digests.
WorkspaceScan start_workspace_scan(std::string folder);
// The walk's snapshot, or nothing when 4 seconds pass first (the walk then ends on its own).
rt::Task<std::optional<pipeline::WorkspaceSnapshot>> await_workspace_scan(WorkspaceScan scan);

// The snapshot a run starts with: the default for a too broad folder or a late walk.
rt::Task<pipeline::WorkspaceSnapshot> run_start_snapshot(std::string folder);

// The filter options of the workspace, or none when they cannot be read within 5 seconds.
rt::Task<std::optional<std::vector<std::string>>> workspace_filter_options(std::string folder);
// The same bound on any pending lookup of them.
rt::Task<std::optional<std::vector<std::string>>> filter_options_within(
    rt::Task<std::optional<std::vector<std::string>>> pending);

}  // namespace pellakin::coding_git
