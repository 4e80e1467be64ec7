#pragma once
// The workspace around a turn: what the run records before it (the filter options, the "before"
// checkpoint, the git change snapshot, or a walk of a folder outside git) and, after it, what the
// run changed, with its commands, refused calls and the repositories it worked in outside the
// workspace: the task's coding report.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/coding_git/change_list.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/index_flags.hpp"
#include "engine/src/coding_git/moved_refs.hpp"
#include "engine/src/coding_git/nested_indexes.hpp"
#include "engine/src/coding_git/operations_left.hpp"
#include "engine/src/coding_git/tracking_refs.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/workspace_snapshot.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/run/task_changes.hpp"
#include "engine/src/run/task_live_record.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::task_run {

struct RunWorkspace {
  std::string folder;  // empty: the workspace folder does not exist
  std::optional<std::vector<std::string>> filters;
  std::optional<coding_git::Checkpoint> before;
  std::optional<coding_git::GitSnapshot> start;
  std::optional<pipeline::WorkspaceSnapshot> scan;  // a folder outside any work tree
  std::optional<std::string> checkpoint_note;        // why a work tree's turn gets no checkpoint
  coding_git::IndexAtStart index_at_start;  // the index's entries (stat data and flags) and file as the turn began
  // What git kept of an operation it stopped in, in the checkout's git folder as the turn began
  // (that folder's look, none where there was no repository): what the turn leaves besides is taken out.
  std::optional<coding_git::OperationState> operations_at_start;
  // A sandboxed turn's: the remote-tracking refs as it began, so that one it moves to what the
  // remote does not hold is put back.
  std::optional<coding_git::TrackingRefs> tracking_at_start;
  // And its branches and tags, so that those it moves or removes beside its own are told.
  std::optional<coding_git::BranchesAndTags> branches_at_start;
  // And the objects git reads as others (`refs/replace/`): those it makes or moves are taken back.
  std::optional<coding_git::TrackingRefs> replacements_at_start;
  std::vector<coding_git::NestedIndex> nested_indexes;  // the same of the nested repositories
  // The git folders below the folder as a sandboxed turn began: those it makes are held after it.
  std::optional<std::vector<std::string>> git_folders;
  // The folders besides it the turn's walls let it write (the agent's extra folders, the turn
  // input's): a repository born there since is the run's.
  std::vector<std::string> run_roots;
  // What the steps after the turn compare with is on the task's row until they ran.
  bool start_stored = false;
  int64_t turn_start_secs = 0;
  // A walled turn's hold on the settings stand-ins at the folder's top (sandbox::StandInsHold).
  std::shared_ptr<sandbox::StandInsHold> stand_ins;
};

rt::Task<RunWorkspace> prepare_run_workspace(core::CorePtr core, run::Task task, agent::Agent agent);

struct RunReport {
  std::optional<run::TaskChanges> changes;   // none: the task keeps no report
  std::optional<std::string> blocker_note;   // the refused calls, as one sentence
  std::string denials_meta;                  // their list, for the note's `meta`
  std::optional<std::string> checkpoint_note;  // why the turn has no checkpoint, for its chat
  std::vector<std::string> flag_notes;         // index flags the turn set and the engine took back, and
                                               // packs of objects it wrote that it took out
  std::vector<std::string> repository_notes;   // repositories the turn made whose program keys were taken out
};

// The "after" checkpoint (and pruning), the change list (for a done coding run that left none,
// the files of the commits it added), commands, refused calls and outside repositories of a
// finished turn whose final status is `status`. Never fails: what cannot be had is left out.
rt::Task<RunReport> record_run_changes(core::CorePtr core, run::Task task, agent::Agent agent, RunWorkspace workspace,
                                       run::TurnStats stats, std::string status);

// At a turn's very end, after its last walled step: the settings stand-ins the walls made at the
// top of `folder`, a folder walled runs may write, go while they hold nothing, once no other
// walled run going there holds them (`hold`, the turn's own, ends here), so the folder is as the
// user left it until the next walls.
rt::Task<void> clear_settings_stand_ins(std::string folder, std::shared_ptr<sandbox::StandInsHold> hold);

// Writes the report into the task's row.
void store_coding_report(core::Core& core, int64_t task_id, const run::TaskChanges& changes);

// The file walk's result as the report's files part: the first 200 by path, `kind` "files".
run::TaskChanges file_changes_report(const pipeline::FolderChanges& found);

}  // namespace pellakin::task_run
