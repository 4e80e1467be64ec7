#include "engine/src/coding_git/operations_left.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "base/fs/beneath.hpp"
#include "base/fs/fd.hpp"
#include "base/text/length_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/locks_left.hpp"
#include "engine/src/coding_git/shallow_cuts.hpp"
#include "engine/src/sandbox/operation_state_names.hpp"

namespace pellakin::coding_git {

namespace {

using sandbox::GitOperation;

struct Operation {
  GitOperation operation;   // its names: git's own, per-worktree all of them
  std::string_view what;    // "a merge"
  std::string_view effect;  // what git would have done with it at the user's Commit, or empty
};

// A chat line each; the autostash is apart.
constexpr Operation kOperationsLeft[] = {
    {GitOperation::merge, "a merge",
     ": your Commit would have been a merge with the commit it names, its history joining your branch"},
    {GitOperation::cherry_pick, "a cherry-pick", ": git refuses a Commit of chosen files amid one"},
    {GitOperation::revert, "a revert", ""},
    {GitOperation::sequence, "a series of cherry-picks or reverts", ""},
    {GitOperation::rebase, "a rebase", ": undoing it would move your branch to the commit its files name"},
    {GitOperation::bisect, "a bisect", ""},
};

constexpr std::string_view kAutostash =
    std::ranges::find(sandbox::kOperationStateNames, GitOperation::autostash, &sandbox::OperationStateName::operation)->name;
// The repository's record of conflict resolutions: where the folder is there and the
// configuration says nothing, git reuses them in every merge, cherry-pick and rebase.
constexpr std::string_view kResolutions = "rr-cache";

bool present(int dir, std::string_view name) {
  struct stat st {};
  return ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The first line of the plain file `name` in `dir`, trimmed, or empty.
std::string first_line(int dir, std::string_view name) {
  const std::string text = git_file_start(dir, name, 4096).value_or(std::string());
  const std::string_view view = text;
  return std::string(text::trim(view.substr(0, view.find('\n'))));
}

// The object id a plain file `name` holds on its first line, or empty.
std::string object_id_in(int dir, std::string_view name) {
  const std::string line = first_line(dir, name);
  return full_object_id(line) ? line : std::string();
}

UniqueFd open_folder(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The git folder `path` as it is after a turn: below the workspace `folder` walked without
// following a link anywhere on the way (a run may have put one in place of a nested
// repository's folder, which would send the take-outs into another repository), elsewhere
// without following one in its last part.
UniqueFd open_git_folder_after(const std::string& folder, const std::string& path) {
  const std::filesystem::path relative = std::filesystem::path(path).lexically_relative(folder);
  if (relative.empty() || *relative.begin() == "..") return open_folder(path);
  const std::string below = relative == "." ? std::string() : relative.string();
  auto opened = fs::open_below_path(folder, below, fs::BeneathOptions{O_RDONLY | O_DIRECTORY});
  return opened ? std::move(*opened) : UniqueFd();
}

// The entries of the folder `name` in `dir`, opened without following a link.
std::vector<std::string> entries_of(int dir, std::string_view name) {
  std::vector<std::string> out;
  const int fd = ::openat(dir, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(listing);
  return out;
}

std::string resolution_entry(std::string_view id) { return fmt::format("{}/{}", kResolutions, id); }

}  // namespace

std::string operation_state_bytes(const OperationState& state) {
  std::string out;
  for (std::string_view field : {std::string_view(state.git_dir), std::string_view(state.common_dir),
                                 std::string_view(state.shallow)})
    text::append_length_field(out, field);
  for (const auto& name : state.names) text::append_length_field(out, name);
  return out;
}

std::optional<OperationState> operation_state_of(std::string_view bytes) {
  OperationState out;
  auto git_dir = text::take_length_field(bytes);
  auto common_dir = git_dir ? text::take_length_field(bytes) : std::nullopt;
  auto shallow = common_dir ? text::take_length_field(bytes) : std::nullopt;
  if (!shallow || git_dir->empty() || common_dir->empty()) return std::nullopt;
  out.git_dir = std::move(*git_dir);
  out.common_dir = std::move(*common_dir);
  out.shallow = std::move(*shallow);
  while (!bytes.empty()) {
    auto name = text::take_length_field(bytes);
    if (!name) return std::nullopt;
    out.names.push_back(std::move(*name));
  }
  return out;
}

OperationState operation_state_in(const std::string& git_dir, std::string common_dir) {
  OperationState out{git_dir, std::move(common_dir), {}};
  UniqueFd dir = open_folder(git_dir);
  if (!dir) return out;
  if (out.common_dir.empty()) {
    // As git finds it now: what the folder's `commondir` names, or the folder itself.
    const std::string named = first_line(dir.get(), "commondir");
    std::filesystem::path common = named.empty() ? std::filesystem::path(git_dir) : std::filesystem::path(named);
    if (common.is_relative()) common = std::filesystem::path(git_dir) / common;
    out.common_dir = common.lexically_normal().string();
    while (out.common_dir.size() > 1 && out.common_dir.back() == '/') out.common_dir.pop_back();
  }
  for (const auto& state : sandbox::kOperationStateNames)
    if (present(dir.get(), state.name)) out.names.emplace_back(state.name);
  UniqueFd common = open_folder(out.common_dir);
  if (common) out.shallow = shallow_list_at(common.get());
  for (auto& lock : locks_present(dir.get(), common.get(), first_line(dir.get(), "HEAD")))
    out.names.push_back(std::move(lock));
  if (common && present(common.get(), kResolutions)) {
    out.names.emplace_back(kResolutions);
    for (const auto& id : entries_of(common.get(), kResolutions)) out.names.push_back(resolution_entry(id));
  }
  return out;
}

rt::Task<std::vector<std::string>> take_out_operations_left(std::string folder, std::vector<std::string> leading,
                                                            OperationState at_start, std::optional<NestedCheckout> nested,
                                                            std::string where) {
  std::vector<std::string> lines;
  const std::vector<std::string>& before = at_start.names;
  auto was_there = [&](std::string_view name) { return std::find(before.begin(), before.end(), name) != before.end(); };
  // The repository's record, in the common folder fixed as the turn began (never one a
  // `commondir` the run wrote names now).
  UniqueFd common = open_git_folder_after(folder, at_start.common_dir);
  if (common && present(common.get(), kResolutions)) {
    if (!was_there(kResolutions)) {
      if (fs::remove_tree_beneath(common.get(), std::string(kResolutions)) == 0)
        lines.push_back(fmt::format("The run made git's record of conflict resolutions (rr-cache){}, which turns git's "
                                    "reuse of them on in your own merges, cherry-picks and rebases; it was taken out.",
                                    where));
    } else if (auto record = fs::open_folder_beneath(common.get(), kResolutions, false)) {
      std::size_t taken = 0;
      for (const auto& id : entries_of(common.get(), kResolutions))
        if (!was_there(resolution_entry(id)) && fs::remove_tree_beneath(record->get(), id) == 0) ++taken;
      if (taken > 0)
        lines.push_back(fmt::format("The run recorded {} resolution{} of conflicts in git's record (rr-cache){}, which "
                                    "your own merges would have reused; {} taken out.",
                                    taken, taken == 1 ? "" : "s", where, taken == 1 ? "it was" : "they were"));
    }
  }
  UniqueFd for_cuts(common ? ::fcntl(common.get(), F_DUPFD_CLOEXEC, 0) : -1);
  auto cutting =
      take_out_shallow_cuts(folder, leading, std::move(for_cuts), std::move(at_start.shallow), nested, where);
  auto cuts = co_await std::move(cutting);
  lines.insert(lines.end(), cuts.begin(), cuts.end());
  // Opened without following a link: what is taken out is taken out of this folder only.
  UniqueFd dir = open_git_folder_after(folder, at_start.git_dir);
  if (!dir) co_return lines;
  for (auto& line : locks_left_lines(dir.get(), common.get(), before, at_start.git_dir, at_start.common_dir,
                                     first_line(dir.get(), "HEAD"), where))
    lines.push_back(std::move(line));
  auto new_here = [&](std::string_view name) { return present(dir.get(), name) && !was_there(name); };
  for (const auto& op : kOperationsLeft) {
    std::vector<std::string> taken;
    for (const auto& state : sandbox::kOperationStateNames)
      if (state.operation == op.operation && new_here(state.name) &&
          fs::remove_tree_beneath(dir.get(), std::string(state.name)) == 0)
        taken.emplace_back(state.name);
    if (taken.empty()) continue;
    lines.push_back(fmt::format("The run left git{} amid {} ({}), which the app does not show{}; it was taken out, the "
                                "files and the index as the run left them.",
                                where, op.what, fmt::join(taken, ", "), op.effect));
  }
  if (new_here(kAutostash)) {
    // What a run's `merge --autostash` set aside may hold the user's own changes: kept where the
    // user finds it, never put into the files by a later commit.
    const std::string stash = object_id_in(dir.get(), kAutostash);
    bool kept = false;
    if (!stash.empty()) {
      std::vector<std::string> args = {"stash", "store", "-q", "-m", "autostash a run left", stash};
      auto storing = nested ? nested_git_output(folder, *nested, leading, std::move(args))
                            : git_output(folder, leading, std::move(args));
      auto stored = co_await std::move(storing);
      kept = stored && stored->success();
    }
    if (fs::remove_tree_beneath(dir.get(), std::string(kAutostash)) == 0)
      lines.push_back(kept ? fmt::format("The run left changes for git{} to put into the files at your next Commit "
                                         "(MERGE_AUTOSTASH); they were kept in git's stash list instead (`git stash list`).",
                                         where)
                           : fmt::format("The run left changes for git{} to put into the files at your next Commit "
                                         "(MERGE_AUTOSTASH) that git could not keep in its stash list; they were taken out.",
                                         where));
  }
  co_return lines;
}

}  // namespace pellakin::coding_git
