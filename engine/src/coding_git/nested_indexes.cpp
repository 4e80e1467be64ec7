#include "engine/src/coding_git/nested_indexes.hpp"

#include <algorithm>

#include "engine/src/coding_git/stage_changes.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::coding_git {

rt::Task<std::vector<NestedIndex>> nested_indexes_at_start(std::string folder, std::vector<std::string> leading,
                                                           std::string top_entries,
                                                           std::optional<std::vector<std::string>> git_folders) {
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
    // The nested index is read with the fixed options alone: neither listing starts a filter.
    auto flagging = flagged_index_paths(folder, {}, where);
    auto listing = index_entries(folder, {}, where);
    auto both = rt::all(std::move(flagging), std::move(listing));
    auto [flagged, entries] = co_await std::move(both);
    out.push_back({std::move(where), std::move(flagged), std::move(entries)});
  }
  co_return out;
}

rt::Task<std::vector<std::string>> check_nested_indexes(std::string folder, std::vector<NestedIndex> at_start,
                                                        int64_t since) {
  std::vector<std::string> lines;
  for (auto& n : at_start) {
    auto taking = take_back_new_flags(folder, {}, n.flagged, n.where);
    auto taken = co_await std::move(taking);
    lines.insert(lines.end(), taken.begin(), taken.end());
    auto rechecking = recheck_entries_changed_since(folder, {}, since, n.entries, n.where);
    co_await std::move(rechecking);
  }
  co_return lines;
}

}  // namespace pellakin::coding_git
