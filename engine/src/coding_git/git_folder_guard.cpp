#include "engine/src/coding_git/git_folder_guard.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/fs/regular_file.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/git_record.hpp"

namespace pellakin::coding_git {

namespace {

namespace guardfs = std::filesystem;

std::string guard_canonical(const guardfs::path& path) {
  std::error_code ec;
  auto c = guardfs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal().string() : c.string();
}

}  // namespace

std::optional<std::string> foreign_common_folder(const std::string& folder) {
  auto record = agent::resolve_git_record(folder);
  if (!record) return std::nullopt;
  const guardfs::path git_dir = record->git_dir;
  const guardfs::path commondir = git_dir / "commondir";
  struct stat st {};
  if (::lstat(commondir.c_str(), &st) != 0) return std::nullopt;
  auto refused = [&](const std::string& named) {
    return fmt::format("The git folder of {} ({}) names {} as its repository's, which does not hold it, so git was "
                       "not run",
                       record->work_tree, git_dir.string(), named);
  };
  auto text = fs::read_regular_file_within(commondir, 4096);
  if (!text || !*text) return refused(commondir.string() + " (not a small file)");
  guardfs::path named = std::string(text::trim(**text));
  if (named.is_relative()) named = git_dir / named;
  const std::string common = guard_canonical(named);
  // A linked worktree's folder lies in its repository's "worktrees"; any other names itself.
  const bool linked = git_dir.parent_path().filename() == "worktrees";
  const std::string holder = guard_canonical(linked ? git_dir.parent_path().parent_path() : git_dir);
  if (common == holder) return std::nullopt;
  return refused(common);
}

}  // namespace pellakin::coding_git
