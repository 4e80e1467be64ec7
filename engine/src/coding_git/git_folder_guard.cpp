#include "engine/src/coding_git/git_folder_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include <fmt/format.h>


namespace pellakin::coding_git {

namespace {

namespace guardfs = std::filesystem;

constexpr std::string_view guard_tampered_text = "This repository's git folder was changed so that git would act outside it ({}); git was not run";

// Folders git writes files into in place (reflogs, refs, FETCH_HEAD beside them): every entry
// below them is looked at; a deeper or larger tree than any real repository has stops the walk.
constexpr int guard_walk_depth = 12;
constexpr std::size_t guard_walk_entries = 200000;

using guard_Verdict = std::variant<std::monostate, GitFolders, std::string>;

bool guard_is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool guard_exists_entry(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> guard_canonical(const guardfs::path& path) {
  std::error_code ec;
  auto c = guardfs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c.string();
}

// The first line of a small file, without its line end.
std::optional<std::string> guard_first_line(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The first link met below `folder` (the folder itself not counted), depth-first.
std::optional<std::string> guard_link_below(const std::string& folder, int depth, std::size_t& seen) {
  if (depth > guard_walk_depth) return std::nullopt;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  std::vector<std::string> subfolders;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++seen > guard_walk_entries) break;
    std::string path = folder + "/" + std::string(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) {
      found = path;
      break;
    }
    if (type == DT_DIR) subfolders.push_back(std::move(path));
  }
  ::closedir(dir);
  if (found) return found;
  for (const auto& sub : subfolders) {
    if (auto link = guard_link_below(sub, depth + 1, seen)) return link;
  }
  return std::nullopt;
}

// A link among the entries git writes in place in one git folder: its own files (HEAD, index,
// FETCH_HEAD, COMMIT_EDITMSG, ORIG_HEAD, MERGE_MSG, packed-refs, …), everything under logs/,
// refs/ and info/, and the folders objects/ writes into. Hooks are read, never written, and
// stay as the user made them.
std::optional<std::string> guard_link_in_git_folder(const std::string& git_dir) {
  DIR* dir = ::opendir(git_dir.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == "hooks") continue;
    std::string path = git_dir + "/" + std::string(name);
    if (guard_is_link(path)) {
      found = path;
      break;
    }
  }
  ::closedir(dir);
  if (found) return found;
  std::size_t seen = 0;
  for (const char* below : {"logs", "refs", "info"}) {
    if (auto link = guard_link_below(git_dir + "/" + below, 1, seen)) return link;
  }
  // objects/: the fan-out folders, pack/ and info/ (not each object, which git never rewrites).
  if (auto link = guard_link_below(git_dir + "/objects", guard_walk_depth, seen)) return link;
  return std::nullopt;
}

std::string guard_tampered(const std::string& why) { return fmt::format(fmt::runtime(guard_tampered_text), why); }

// A main repository's git folder: a real folder with no commondir of its own.
std::optional<std::string> guard_check_common(const std::string& common) {
  if (guard_exists_entry(common + "/commondir")) return guard_tampered(common + "/commondir names another folder");
  if (auto link = guard_link_in_git_folder(common)) return guard_tampered(*link + " is a link");
  return std::nullopt;
}

guard_Verdict guard_inspect(const std::string& folder) {
  auto start = guard_canonical(folder);
  if (!start) return std::monostate{};
  for (guardfs::path at = *start;; at = at.parent_path()) {
    const std::string top = at.string();
    const std::string entry = (at / ".git").string();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return guard_tampered(entry + " is a link");
      if (S_ISDIR(st.st_mode)) {
        if (auto why = guard_check_common(entry)) return *why;
        return GitFolders{entry, entry, top};
      }
      if (!S_ISREG(st.st_mode)) return std::monostate{};
      // A gitfile: "gitdir: <folder>", relative to the work tree's top.
      auto line = guard_first_line(entry);
      if (!line || !line->starts_with("gitdir: ")) return std::monostate{};
      guardfs::path named = line->substr(8);
      if (named.is_relative()) named = at / named;
      if (guard_is_link(named.lexically_normal().string())) return guard_tampered(entry + " names a link");
      auto git_dir = guard_canonical(named);
      if (!git_dir) return std::monostate{};
      const std::string commondir_file = *git_dir + "/commondir";
      if (!guard_exists_entry(commondir_file)) {
        // A git folder kept elsewhere (a submodule's, a separate one): it stands alone.
        if (auto why = guard_check_common(*git_dir)) return *why;
        return GitFolders{*git_dir, *git_dir, top};
      }
      // A linked worktree: <common>/worktrees/<name>, whose commondir names <common>.
      if (guard_is_link(commondir_file)) return guard_tampered(commondir_file + " is a link");
      auto named_common = guard_first_line(commondir_file);
      if (!named_common) return guard_tampered(commondir_file + " cannot be read");
      guardfs::path common_path = *named_common;
      if (common_path.is_relative()) common_path = guardfs::path(*git_dir) / common_path;
      auto common = guard_canonical(common_path);
      const guardfs::path worktrees = guardfs::path(*git_dir).parent_path();
      auto expected = guard_canonical(worktrees.parent_path());
      if (!common || !expected || worktrees.filename() != "worktrees" || *common != *expected)
        return guard_tampered(commondir_file + " names another folder than its repository's");
      if (guard_is_link(*common)) return guard_tampered(*common + " is a link");
      if (auto why = guard_check_common(*common)) return *why;
      if (auto link = guard_link_in_git_folder(*git_dir)) return guard_tampered(*link + " is a link");
      return GitFolders{*git_dir, *common, top};
    }
    if (at == at.root_path() || at.parent_path() == at) return std::monostate{};
  }
}

}  // namespace

std::optional<std::string> tampered_git_folder(const std::string& folder) {
  guard_Verdict v = guard_inspect(folder);
  if (auto* why = std::get_if<std::string>(&v)) return *why;
  return std::nullopt;
}

std::optional<GitFolders> sound_git_folders(const std::string& folder) {
  guard_Verdict v = guard_inspect(folder);
  if (auto* folders = std::get_if<GitFolders>(&v)) return *folders;
  return std::nullopt;
}

}  // namespace pellakin::coding_git
