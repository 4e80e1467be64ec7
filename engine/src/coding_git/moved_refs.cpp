#include "engine/src/coding_git/moved_refs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/text/first_names.hpp"
#include "base/text/shell_word.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_output.hpp"

namespace pellakin::coding_git {

namespace {

constexpr std::string_view kBranchPrefix = "refs/heads/";
constexpr std::string_view kTagPrefix = "refs/tags/";
// Named in the chat's sentence; the rest are counted.
constexpr std::size_t kMostMovedNamed = 3;
// Long enough that git takes it for one object in any repository a person keeps.
constexpr std::size_t kShownIdLength = 12;

const std::vector<std::string_view>& branches_and_tags() {
  static const std::vector<std::string_view> prefixes = {kBranchPrefix, kTagPrefix};
  return prefixes;
}

// The full ref of the branch HEAD names in `git_dir`, or empty.
std::string head_ref(const std::string& git_dir) {
  const auto branch = checked_out_branch(git_dir);
  return branch ? fmt::format("{}{}", kBranchPrefix, *branch) : std::string();
}

// The branches the repository's checkouts but the one of `git_dir` have out: the main checkout's
// and each linked worktree's (at most `kMostCheckouts` of them).
constexpr std::size_t kMostCheckouts = 1000;
std::vector<std::string> checked_out_elsewhere(const std::string& git_dir, const std::string& common_dir) {
  std::vector<std::string> out;
  const auto add = [&](const std::string& dir) {
    if (dir == git_dir) return;
    if (auto ref = head_ref(dir); !ref.empty()) out.push_back(std::move(ref));
  };
  add(common_dir);
  std::error_code ec;
  std::size_t seen = 0;
  for (std::filesystem::directory_iterator it(std::filesystem::path(common_dir) / "worktrees", ec), end;
       !ec && it != end && seen < kMostCheckouts; it.increment(ec), ++seen)
    if (it->is_directory(ec) && !it->is_symlink(ec)) add(it->path().string());
  return out;
}

// Whether git writes a branch or tag of `common_dir` where it names it: `refs/`, `refs/heads/` and
// `refs/tags/` real folders (a run may have left a link for one).
bool refs_folders_plain(const std::string& common_dir) {
  for (const char* folder : {"refs", "refs/heads", "refs/tags"}) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(std::filesystem::path(common_dir) / folder, ec);
    if (ec || st.type() != std::filesystem::file_type::directory) return false;
  }
  return true;
}

// "the branch feature (removed; it was at 1a2b3c4d5e6f, `git update-ref refs/heads/feature <full id> ""`
// brings it back)", "the tag v1.0 (moved from 5d6e7f8a9b0c)"; none for a name unfit to show. The
// command takes the full id, since git reads a short one as a ref's name first (a run may name a
// ref of its own so), and refuses to overwrite a ref made again since. None where writing the ref
// would go through a link the run left above it.
std::optional<std::string> told_ref(std::string_view ref, const std::string& old, bool removed, bool writable) {
  const bool branch = ref.starts_with(kBranchPrefix);
  const std::string_view kind = branch ? "branch" : "tag";
  const std::string_view name = ref.substr(branch ? kBranchPrefix.size() : kTagPrefix.size());
  // A leading "-" would make the command's name an option.
  if (!updatable_name(ref) || !valid_git_ref(name)) return std::nullopt;
  if (!full_object_id(old)) return fmt::format("the {} {} ({})", kind, name, removed ? "removed" : "changed");
  const std::string_view id = std::string_view(old).substr(0, kShownIdLength);
  if (!removed) return fmt::format("the {} {} (moved from {})", kind, name, id);
  if (!writable) return fmt::format("the {} {} (removed; it was at {})", kind, name, id);
  return fmt::format("the {} {} (removed; it was at {}, `git update-ref {} {} \"\"` brings it back)", kind, name, id,
                     text::shell_word(ref), old);
}

}  // namespace

rt::Task<std::optional<BranchesAndTags>> branches_and_tags_at_start(std::string folder,
                                                                    std::vector<std::string> leading,
                                                                    std::string git_dir, std::string common_dir) {
  auto reading = refs_at_start(std::move(folder), std::move(leading), common_dir, branches_and_tags());
  auto refs = co_await std::move(reading);
  if (!refs) co_return std::nullopt;
  auto heading = rt::run_blocking([&] {
    return BranchesAndTags{{}, head_ref(git_dir), checked_out_elsewhere(git_dir, common_dir), stash_list_in(common_dir)};
  });
  auto head = co_await std::move(heading);
  if (!head) co_return BranchesAndTags{std::move(*refs), {}, {}, {}};
  head->refs = std::move(*refs);
  co_return std::move(*head);
}

std::optional<std::string> moved_refs_sentence(const TrackingRefs& at_start, const TrackingRefs& now,
                                               const std::vector<std::string>& own,
                                               const std::vector<std::string>& elsewhere, bool commands) {
  text::FirstNames listed{kMostMovedNamed};
  for (const auto& [ref, old] : at_start) {
    const auto left = now.find(ref);
    const bool removed = left == now.end();
    // The run's own branch is its work to move, not to take away with its reflog.
    if (!removed && (left->second == old || std::ranges::find(own, ref) != own.end())) continue;
    if (std::ranges::find(elsewhere, ref) != elsewhere.end()) continue;
    if (auto told = told_ref(ref, old, removed, commands && !below_what_run_left(now, ref))) listed.add(*told);
    else ++listed.more;
  }
  if (listed.names.empty() && listed.more == 0) return std::nullopt;
  if (listed.names.empty())
    return fmt::format("This run moved or removed {} you had, under {} the chat does not show.",
                       listed.more == 1 ? "a branch or tag" : fmt::format("{} branches or tags", listed.more),
                       listed.more == 1 ? "a name" : "names");
  const bool one = listed.names.size() == 1 && listed.more == 0;
  return fmt::format("This run moved or removed {} you had: {}.", one ? "a ref" : "refs", listed.text());
}

namespace {

// What the after-turn look reads, in one go off the runtime's threads.
struct RefsAfterTurn {
  std::optional<RefsRead> refs;
  std::string head;
  std::vector<std::string> elsewhere;
  bool plain = false;
  std::optional<StashList> stash;
};

std::optional<std::string> moved_branches_and_tags(const RefsAfterTurn& read, BranchesAndTags at_start) {
  if (!read.refs) return std::nullopt;
  // Past the cut a ref is unread, not gone.
  if (read.refs->cut)
    return fmt::format(
        "This run left more than {} branches and tags, more than the engine reads, so those it moved or removed are "
        "not named here.",
        most_tracking_refs);
  std::vector<std::string> own = {at_start.head, read.head};
  std::erase(own, std::string());
  std::vector<std::string> elsewhere = std::move(at_start.elsewhere);
  elsewhere.insert(elsewhere.end(), read.elsewhere.begin(), read.elsewhere.end());
  return moved_refs_sentence(at_start.refs, read.refs->refs, own, elsewhere, read.plain);
}

}  // namespace

rt::Task<std::optional<std::string>> moved_refs_note(std::string git_dir, std::string common_dir,
                                                     BranchesAndTags at_start) {
  auto reading = rt::run_blocking([&] {
    return RefsAfterTurn{refs_below(common_dir, branches_and_tags()), head_ref(git_dir),
                         checked_out_elsewhere(git_dir, common_dir), refs_folders_plain(common_dir),
                         stash_list_in(common_dir)};
  });
  auto read = co_await std::move(reading);
  if (!read) co_return std::nullopt;
  std::optional<std::string> dropped;
  if (at_start.stash && read->stash) dropped = dropped_stash_sentence(*at_start.stash, *read->stash);
  auto moved = moved_branches_and_tags(*read, std::move(at_start));
  if (moved && dropped) co_return *moved + " " + *dropped;
  co_return moved ? moved : dropped;
}

}  // namespace pellakin::coding_git
