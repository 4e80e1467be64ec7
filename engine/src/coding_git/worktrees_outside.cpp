#include "engine/src/coding_git/worktrees_outside.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/fs/file_info.hpp"
#include "base/fs/regular_file.hpp"
#include "base/text/first_names.hpp"
#include "base/text/shell_word.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/tracking_refs.hpp"
#include "engine/src/rt/text_rules.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::coding_git {

namespace {

constexpr std::size_t kMostWorktreesNamed = 5;

std::optional<std::string> first_line(const std::filesystem::path& file) {
  auto text = fs::read_regular_file_within(file, 4096);
  if (!text || !*text) return std::nullopt;
  std::string line = std::move(**text);
  line.erase(std::min(line.find('\n'), line.size()));
  return line;
}

bool in_home(const std::string& path) {
  const char* home = std::getenv("HOME");
  return home && *home == '/' && sandbox::path_within(path, home);
}

// Both words come from the git folder, which the run may write: a command is offered only for a
// branch git would take and words a shell reads as themselves once quoted, that also keep the
// chat's code span whole.
bool fit_for_command(std::string_view worktree, std::string_view branch) {
  const auto plain = [](std::string_view word) {
    return std::none_of(word.begin(), word.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7f || c == '`';
    });
  };
  const std::string ref = fmt::format("refs/heads/{}", branch);
  return plain(worktree) && plain(branch) && updatable_name(ref) && valid_git_ref(branch);
}

}  // namespace

std::optional<std::string> worktrees_outside_note(const std::string& common_dir, int64_t since) {
  const std::filesystem::path records = std::filesystem::path(common_dir) / "worktrees";
  text::FirstNames named{kMostWorktreesNamed};
  std::string path_of_one, branch_of_one;
  bool all_in_home = true;
  for (const auto& name : fs::folder_names(records)) {
    const std::filesystem::path record = records / name;
    struct stat st {};
    if (::lstat(record.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_ctime < since) continue;
    // "gitdir" names the worktree's own ".git" file; git writes it as an absolute path.
    auto gitfile = first_line(record / "gitdir");
    if (!gitfile || !gitfile->starts_with('/') || ::lstat(gitfile->c_str(), &st) == 0) continue;
    const std::string worktree = std::filesystem::path(*gitfile).parent_path().string();
    std::string branch;
    if (auto head = first_line(record / "HEAD"); head && head->starts_with("ref: refs/heads/")) branch = head->substr(16);
    all_in_home = all_in_home && in_home(worktree);
    const std::size_t before = named.names.size();
    named.add(branch.empty() ? rt::shown_path(worktree)
                             : fmt::format("{} (branch {})", rt::shown_path(worktree), rt::shown_path(branch)));
    if (before == 0 && named.names.size() == 1) {
      path_of_one = worktree;
      branch_of_one = branch;
    }
  }
  if (named.names.empty()) return std::nullopt;
  const bool one = named.names.size() == 1 && named.more == 0;
  const std::string where = all_in_home ? "in the agent's own copy of the home" : "off your disk";
  std::string how = "`git worktree prune` clears what git lists";
  if (one && !branch_of_one.empty() && fit_for_command(path_of_one, branch_of_one))
    how = fmt::format("`git worktree prune && git worktree add {} {}` makes it here, on the run's commits",
                      text::shell_word(path_of_one), text::shell_word(branch_of_one));
  return fmt::format(
      "The run added {} {} outside this agent's folders, which the sandbox keeps {}: git lists {} as prunable and "
      "{} files are not on your disk ({}).",
      one ? "a worktree at" : "worktrees at", named.text(), where, one ? "it" : "them", one ? "its" : "their", how);
}

}  // namespace pellakin::coding_git
