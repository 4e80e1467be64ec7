#include "engine/src/coding_git/operations_left.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/fs/beneath.hpp"
#include "base/fs/fd.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_runner.hpp"

namespace pellakin::coding_git {

namespace {

struct Operation {
  std::string_view what;    // "a merge"
  std::string_view effect;  // what git would have done with it at the user's Commit, or empty
  std::vector<std::string_view> names;
};

// Git's own names, per-worktree all of them. A merge's autostash is apart: git puts it into the
// files at the next commit whether or not a merge goes on.
const std::array<Operation, 6>& operations() {
  static const std::array<Operation, 6> all = {{
      {"a merge", ": your Commit would have been a merge with the commit it names, its history joining your branch",
       {"MERGE_HEAD", "MERGE_MODE", "MERGE_MSG"}},
      {"a cherry-pick", ": git refuses a Commit of chosen files amid one", {"CHERRY_PICK_HEAD"}},
      {"a revert", "", {"REVERT_HEAD"}},
      {"a series of cherry-picks or reverts", "", {"sequencer"}},
      {"a rebase", ": undoing it would move your branch to the commit its files name", {"rebase-merge", "rebase-apply"}},
      {"a bisect", "",
       {"BISECT_START", "BISECT_LOG", "BISECT_NAMES", "BISECT_TERMS", "BISECT_EXPECTED_REV", "BISECT_ANCESTORS_OK",
        "BISECT_FIRST_PARENT", "BISECT_HEAD", "BISECT_RUN"}},
  }};
  return all;
}

constexpr std::string_view kAutostash = "MERGE_AUTOSTASH";

bool present(int dir, std::string_view name) {
  struct stat st {};
  return ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The object id a plain file `name` holds on its first line, or empty.
std::string object_id_in(int dir, std::string_view name) {
  UniqueFd fd(::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  char buf[128];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return {};
  const std::string_view line = text::trim(std::string_view(buf, static_cast<std::size_t>(n)));
  const bool hex = std::all_of(line.begin(), line.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  return hex && (line.size() == 40 || line.size() == 64) ? std::string(line) : std::string();
}

}  // namespace

std::vector<std::string> operation_state_in(const std::string& git_dir) {
  std::vector<std::string> out;
  UniqueFd dir(::open(git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return out;
  for (const auto& op : operations())
    for (const auto name : op.names)
      if (present(dir.get(), name)) out.emplace_back(name);
  if (present(dir.get(), kAutostash)) out.emplace_back(kAutostash);
  return out;
}

rt::Task<std::vector<std::string>> take_out_operations_left(std::string folder, std::vector<std::string> leading,
                                                            std::string git_dir, std::vector<std::string> at_start) {
  std::vector<std::string> lines;
  // Opened without following a link: what is taken out is taken out of this folder only.
  UniqueFd dir(::open(git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) co_return lines;
  auto new_here = [&](std::string_view name) {
    return present(dir.get(), name) && std::find(at_start.begin(), at_start.end(), name) == at_start.end();
  };
  for (const auto& op : operations()) {
    std::vector<std::string> taken;
    for (const auto name : op.names)
      if (new_here(name) && fs::remove_tree_beneath(dir.get(), std::string(name)) == 0) taken.emplace_back(name);
    if (taken.empty()) continue;
    lines.push_back(fmt::format("The run left git amid {} ({}), which the app does not show{}; it was taken out, the "
                                "files and the index as the run left them.",
                                op.what, fmt::join(taken, ", "), op.effect));
  }
  if (new_here(kAutostash)) {
    // What a run's `merge --autostash` set aside may hold the user's own changes: kept where the
    // user finds it, never put into the files by a later commit.
    const std::string stash = object_id_in(dir.get(), kAutostash);
    bool kept = false;
    if (!stash.empty()) {
      std::vector<std::string> args = {"stash", "store", "-q", "-m", "autostash a run left", stash};
      auto stored = co_await git_output(folder, leading, std::move(args));
      kept = stored && stored->success();
    }
    if (fs::remove_tree_beneath(dir.get(), std::string(kAutostash)) == 0)
      lines.push_back(kept ? "The run left changes for git to put into the files at your next Commit (MERGE_AUTOSTASH); "
                             "they were kept in git's stash list instead (`git stash list`)."
                           : "The run left changes for git to put into the files at your next Commit (MERGE_AUTOSTASH) "
                             "that git could not keep in its stash list; they were taken out.");
  }
  co_return lines;
}

}  // namespace pellakin::coding_git
