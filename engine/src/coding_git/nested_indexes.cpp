#include "engine/src/coding_git/nested_indexes.hpp"

#include <algorithm>

#include "engine/src/coding_git/replace_refs.hpp"
#include "engine/src/coding_git/run_written_packs.hpp"
#include "engine/src/coding_git/stage_changes.hpp"

namespace pellakin::coding_git {

rt::Task<std::vector<NestedIndex>> nested_indexes_at_start(std::string folder, std::vector<std::string> leading,
                                                           std::string top_entries,
                                                           std::optional<std::vector<std::string>> git_folders,
                                                           bool sandboxed) {
  std::vector<NestedCheckout> found;
  std::optional<std::string> plain = plain_index_listing(top_entries);
  if (!gitlink_paths(*plain).empty()) {
    auto asking = nested_checkouts(folder, leading, std::move(plain));
    auto checkouts = co_await std::move(asking);
    if (checkouts) found = std::move(*checkouts);
  }
  if (git_folders) {
    for (auto& n : nested_repositories_in(folder, *git_folders))
      if (std::none_of(found.begin(), found.end(), [&](const NestedCheckout& f) { return f.git_dir == n.git_dir; }))
        found.push_back(std::move(n));
  }
  std::vector<NestedIndex> out;
  for (auto& where : found) {
    // The nested index is read with the fixed options alone: its listing starts no filter.
    auto listing = index_entries(folder, {}, where);
    std::string entries = co_await std::move(listing);
    const std::string common_dir = where.common_dir.empty() ? where.git_dir : where.common_dir;
    OperationState operations = operation_state_in(where.git_dir, common_dir);
    std::optional<TrackingRefs> replacements;
    // A worktree's repository is one of the others' (or the top's), whose replacements are theirs.
    if (sandboxed && where.common_dir.empty()) {
      auto reading = replacements_at_start(folder, {}, common_dir);
      replacements = co_await std::move(reading);
    }
    out.push_back({std::move(where), std::move(entries), std::move(operations), std::move(replacements)});
  }
  co_return out;
}

rt::Task<std::vector<std::string>> check_nested_indexes(std::string folder, std::vector<NestedIndex> at_start,
                                                        int64_t since, std::vector<std::string> roots) {
  std::vector<std::string> lines;
  for (auto& n : at_start) {
    auto settling = settle_index_after_turn(folder, {}, since, {std::move(n.entries), std::nullopt}, n.where);
    auto settled = co_await std::move(settling);
    lines.insert(lines.end(), settled.lines.begin(), settled.lines.end());
    if (settled.pack_folder) {
      auto checking = take_out_mismatched_packs(folder, {}, std::move(*settled.pack_folder), since);
      auto packs = co_await std::move(checking);
      lines.insert(lines.end(), packs.begin(), packs.end());
    }
    // The user's own commit there would be steered as the top's Commit would.
    std::string where = " in the repository at " + n.where.path;
    std::vector<std::string> no_options;
    auto taking = take_out_operations_left(folder, no_options, std::move(n.operations), n.where, where);
    auto left = co_await std::move(taking);
    lines.insert(lines.end(), left.begin(), left.end());
    if (n.replacements) {
      const std::string common_dir = n.where.common_dir.empty() ? n.where.git_dir : n.where.common_dir;
      auto replacing = take_back_replacements(folder, {}, common_dir, std::move(*n.replacements), roots, n.where, where);
      if (auto said = co_await std::move(replacing)) lines.push_back(std::move(*said));
    }
  }
  co_return lines;
}

}  // namespace pellakin::coding_git
