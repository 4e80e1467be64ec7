#pragma once
// The workflow rows of the command table. Arguments are read first; the bodies run on the
// blocking pool.
#include <cstdint>
#include <optional>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"
#include "engine/src/workflows/workflow_records.hpp"
#include "engine/src/workflows/workflow_save.hpp"

namespace pellakin::workflows {

// Cancels an active run and skips its open steps in one transaction, then stops or cancels its
// tasks and expires its approvals. "Unknown workflow run", "Run is not active".
Result<WorkflowRun> cancel_workflow_run_tx(core::Core& core, int64_t run_id);

Result<dispatch::BlockingJob> list_workflows_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
// The graph as it came; check_and_save_workflow reads and checks it.
inline constexpr auto save_workflow_args = dispatch::arg_fields<WorkflowSave>({
    dispatch::arg<&WorkflowSave::id>("id"),
    dispatch::arg<&WorkflowSave::name>("name", dispatch::TextUse::system),
    dispatch::arg<&WorkflowSave::enabled>("enabled"),
    dispatch::arg<&WorkflowSave::nodes>("nodes"),
    dispatch::arg<&WorkflowSave::edges>("edges"),
});
Result<dispatch::BlockingJob> save_workflow_command(const dispatch::CommandContext& ctx, WorkflowSave save);
Result<dispatch::BlockingJob> delete_workflow_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);

Result<dispatch::BlockingJob> run_workflow_command(const dispatch::CommandContext& ctx, dispatch::RunNowRequest r);
Result<dispatch::BlockingJob> list_workflow_runs_command(const dispatch::CommandContext& ctx, dispatch::IdLimitRequest r);
Result<dispatch::BlockingJob> get_workflow_run_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);
Result<dispatch::BlockingJob> cancel_workflow_run_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);

}  // namespace pellakin::workflows
