#pragma once
// The git folders the engine vouches for. They are resolved from a folder when the user chooses
// it (the workspace at creation, an extra folder) and when the engine makes a worktree, then
// kept with the agent or the thread. A run's walls and the engine's own git take these, never
// what a `.git` file or `commondir` in the tree says later: a run can write those.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::agent {

// One checkout, all canonical.
struct GitRecord {
  std::string work_tree;   // the checkout's top folder
  std::string git_dir;     // its own git folder (".git", or the folder a gitfile names)
  std::string common_dir;  // the repository's shared git folder: git_dir except in a linked worktree
  bool operator==(const GitRecord&) const = default;
};

// One chosen folder and the checkout it lay in when chosen (none: no checkout).
struct FolderGit {
  std::string folder;  // canonical
  std::optional<GitRecord> git;
  bool operator==(const FolderGit&) const = default;
};

// The checkout around `folder` as its files say now, read without running git: the nearest
// ".git" at or above it, a directory or a gitfile whose "gitdir:" names a git folder, and that
// folder's "commondir". None outside a checkout or when a named folder is not a git folder.
// Only the choosing steps trust this answer; a launch compares it with the record.
std::optional<GitRecord> resolve_git_record(const std::string& folder);

// What a run of the agent (in the thread, when one is given) may take as its git folders.
struct RecordedGit {
  // The run's working folder: the agent's workspace, or the thread's worktree when the thread
  // has one ready.
  FolderGit workspace;
  std::vector<FolderGit> extra_folders;  // in the agent's order
  // Folders with no stored record (agents and threads from before records were kept): their
  // records hold only what the engine can vouch for, as vouched_git_record says.
  std::vector<std::string> vouched;
};

// The record for a run; an unknown agent is an error, an unknown or not-ready thread leaves the
// agent's workspace as the working folder.
sqlite::Result<RecordedGit> recorded_git(sqlite::Database& db, std::string_view agent_id,
                                         std::optional<int64_t> thread_id = std::nullopt);

// The same for a run that works in `folder` (an agent copy whose workspace the run's start set
// to its thread's worktree): the agent's workspace, or the ready worktree of one of the agent's
// threads; any other folder gets no git folder (and is listed in `vouched`).
sqlite::Result<RecordedGit> recorded_git_for_folder(sqlite::Database& db, std::string_view agent_id,
                                                    const std::string& folder);

// For a folder chosen before records were kept: only a ".git" folder (not a link, not a file)
// directly inside the folder.
std::optional<GitRecord> vouched_git_record(const std::string& folder);

// Records the agent's workspace and extra folders that have no record yet (a folder recorded
// earlier keeps its record), and drops records of folders no longer chosen. Call after each
// choice of folders, with the database lock held.
sqlite::Result<void> record_agent_git(sqlite::Database& db, std::string_view agent_id);
// As record_agent_git, but `folders` are re-resolved even when recorded: the user chose them again.
sqlite::Result<void> rerecord_agent_git(sqlite::Database& db, std::string_view agent_id,
                                        const std::vector<std::string>& folders);

// Stores exactly these records for the agent's folders (a walled run's teammate takes its maker's).
sqlite::Result<void> store_agent_git(sqlite::Database& db, std::string_view agent_id,
                                     const std::vector<FolderGit>& folders);

// Records the worktree the engine just made for the thread (its worktree_path). The record is
// kept only when the worktree's common git folder is the one recorded for the agent's workspace;
// otherwise the thread records no git folder.
sqlite::Result<void> record_thread_git(sqlite::Database& db, int64_t thread_id);

// The stored forms (agents.git_record, threads.worktree_git).
std::string folder_gits_text(const std::vector<FolderGit>& folders);
std::vector<FolderGit> folder_gits_from_text(std::string_view text);
std::string git_record_text(const GitRecord& record);
std::optional<GitRecord> git_record_from_text(std::string_view text);

}  // namespace pellakin::agent
