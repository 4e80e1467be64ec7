#pragma once
// Checkpoints of a task: the whole working tree of the agent's repository recorded as a commit
// before and after a run, without touching the branch, the index or the files. Each commit is
// kept alive by "refs/pellakin/ck/{agent}/{task}/{before|after}"; old ones are pruned
// (checkpoint_prune.hpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/command_output.hpp"
#include "engine/src/coding_git/nested_checkouts.hpp"
#include "engine/src/coding_git/stage_changes.hpp"
#include "engine/src/core/one_shot.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// The engine's own identity on the commits it writes.
inline constexpr std::string_view engine_git_name = "Pellakin";
inline constexpr std::string_view engine_git_email = "engine@pellakin.invalid";

// git with the fixed safe options, `extra` configuration, no split index or signing, the engine
// as author and committer, and `index` as the index file when given; 20 seconds. With `nested`,
// in that nested repository of the checkout at `folder`.
rt::Task<Result<process::CommandOutput>> checkpoint_git(std::string folder, std::vector<std::string> extra,
                                                        std::vector<std::string> args,
                                                        std::optional<std::string> index = std::nullopt,
                                                        std::optional<NestedCheckout> nested = std::nullopt);

// Letters, digits and "-" kept, every other character "_"; "_" for an empty text.
std::string sanitize_ref_piece(std::string_view text);
std::string checkpoint_ref_name(std::string_view agent_id, int64_t task_id, std::string_view label);

// The path itself when absolute, else joined onto `base`.
std::filesystem::path make_absolute(const std::filesystem::path& base, std::string_view path);

// The folder that holds the private index copies: "checkpoint-index" in the data folder, 0700.
std::filesystem::path checkpoint_index_dir(const std::filesystem::path& data_dir);
// `dir` made when missing (its parents too) and set to 0700, as every folder of the data folder.
Status make_private_folder(const std::filesystem::path& dir);

// The working tree (tracked and not ignored untracked files) as a tree id, through a private
// copy of `real_index` made in `private_dir`; the repository's own index is never written.
rt::Task<Result<std::string>> snapshot_tree(std::string folder, std::vector<std::string> extra,
                                            std::string real_index, std::filesystem::path private_dir,
                                            std::optional<NestedCheckout> nested = std::nullopt);

struct Checkpoint {
  std::string commit;
  std::optional<std::string> head;  // the HEAD commit it rests on
  std::vector<UnreadFile> unread;   // files it could not read, left as the index had them
};

// What a checkpoint waits for before it looks at the tree, its step started meanwhile (where a run
// may write the folder, its walls come up beside the engine's steps that come first: the read of
// the filter options before a turn, the settling of the index and the git folder after one): the
// filter options its git takes, as create_task_checkpoint's `extra` (nothing: looked up). Its
// sender gone without sending: no checkpoint. The checkpoint's 5 seconds run from then.
using CheckpointGate = std::optional<core::OneShotReceiver<std::optional<std::vector<std::string>>>>;

// One checkpoint commit and its ref, under the repository's lock; 5 seconds in all. Then, within
// 5 seconds more, the same of each nested repository the engine reads (nested_checkouts), its
// ref of the same name in that repository: the top's checkpoint records only its commit. One
// that cannot be made is missing, which a restore tells. Both refs of each of `dropped_tasks`
// (the agent's) are deleted in the same steps, where a ref's making starts the walls anyway.
// With a `gate`, the options come through it (`extra` is not read) and nothing of the tree is
// looked at before.
rt::Task<Result<Checkpoint>> create_task_checkpoint(std::string folder, std::optional<std::vector<std::string>> extra,
                                                    std::string agent_id, int64_t task_id, std::string label,
                                                    std::filesystem::path private_dir,
                                                    std::vector<int64_t> dropped_tasks = {},
                                                    CheckpointGate gate = std::nullopt);

}  // namespace pellakin::coding_git
