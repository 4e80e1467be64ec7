#include "engine/src/coding_git/linked_ref_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "base/fs/beneath.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file_copy.hpp"
#include "base/fs/lexical_path.hpp"
#include "base/fs/regular_file.hpp"
#include "base/fs/write_all.hpp"
#include "base/text/first_names.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/tracking_refs.hpp"
#include "engine/src/rt/text_rules.hpp"

namespace pellakin::coding_git {

namespace {

constexpr const char* kPackedRefsName = "packed-refs";

constexpr const char* kHeadName = "HEAD";
constexpr const char* kRefsName = "refs";
constexpr std::size_t kMostCopiedHeadBytes = 4096;
// The ref folders a repository is laid out with, made again in place of a linked `refs`.
constexpr std::array<const char*, 2> kRefsLayout = {"refs/heads", "refs/tags"};

std::atomic<unsigned> g_link_copies{0};

std::optional<std::string> real_path_of(const std::string& path) {
  char out[PATH_MAX];
  if (!::realpath(path.c_str(), out)) return std::nullopt;
  return std::string(out);
}

// The link's text, or nothing where `name` in the folder `at` is no link.
std::optional<std::string> link_text(int at, const char* name) {
  struct stat st {};
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  char text[PATH_MAX];
  const ssize_t n = ::readlinkat(at, name, text, sizeof text);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) return std::string();
  return std::string(text, static_cast<std::size_t>(n));
}

// The plain file `target` names (taken from `common_dir`, as the system takes a relative link),
// opened below the root holding it with no link followed on the way; nothing where no root holds
// it so.
UniqueFd open_within_roots(const std::string& common_dir, const std::string& target,
                           const std::vector<std::string>& roots) {
  if (target.empty()) return {};
  auto base = real_path_of(common_dir);
  if (!base) return {};
  const std::string path = fs::normalize_path(target.starts_with('/') ? target : *base + "/" + target);
  // A root holding the home holds the files the walls hide in it too.
  const char* home_env = ::getenv("HOME");
  const auto home = real_path_of(home_env && *home_env ? home_env : "/");
  for (const auto& root : roots) {
    auto top = real_path_of(root);
    if (!top || *top == "/" || (home && fs::path_under_root(*home, *top)) || path == *top ||
        !fs::path_under_root(path, *top))
      continue;
    UniqueFd folder(::open(top->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) continue;
    auto file = fs::open_beneath(folder.get(), std::string_view(path).substr(top->size() + 1),
                                 {.flags = O_RDONLY | O_NONBLOCK});
    struct stat st {};
    if (file && ::fstat(file->get(), &st) == 0 && S_ISREG(st.st_mode)) return std::move(*file);
  }
  return {};
}

// The file `link` in the folder `at` made plain by `write` (which fills the new file): written
// to a new file beside it, then renamed over the link itself (a rename never follows one).
template <typename Write>
bool replace_link(int at, const char* link, Write write) {
  for (int tries = 0; tries < 8; ++tries) {
    const std::string name = fmt::format("{}.{}-{}.copy", link, ::getpid(), g_link_copies.fetch_add(1));
    UniqueFd to(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!to && errno == EEXIST) continue;
    if (!to) return false;
    const bool copied = write(to.get()) && ::fsync(to.get()) == 0;
    to.reset();
    if (copied && ::renameat(at, name.c_str(), at, link) == 0) return true;
    ::unlinkat(at, name.c_str(), 0);
    return false;
  }
  return false;
}

bool replace_link_by_copy(int at, const char* link, int from) {
  return replace_link(at, link, [&](int to) { return fs::copy_file_data(from, to).has_value(); });
}

bool replace_link_by_text(int at, const char* link, std::string_view text) {
  return replace_link(at, link, [&](int to) { return fs::write_all(to, text); });
}

// Whether git takes the link text `text` at HEAD for a branch it names (refs.c reads any other
// through the link).
bool names_ref(std::string_view text) { return text.starts_with("refs/") && updatable_name(text); }

}  // namespace

bool packed_refs_linked(const std::string& common_dir) {
  struct stat st {};
  return ::lstat((common_dir + "/" + kPackedRefsName).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> settle_linked_packed_refs(const std::string& common_dir,
                                                     const std::vector<std::string>& roots, std::string_view where) {
  UniqueFd common(::open(common_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!common) return std::nullopt;
  auto target = link_text(common.get(), kPackedRefsName);
  if (!target) return std::nullopt;
  const std::string shown = rt::shown_path(*target);
  // Never a copy of what the run could not read into a place it can.
  if (UniqueFd from = open_within_roots(common_dir, *target, roots)) {
    if (replace_link_by_copy(common.get(), kPackedRefsName, from.get()))
      return fmt::format("This run made git's packed-refs{} a link to {}: made a plain file again.", where, shown);
    // Its refs stay where git reads them, in a folder of the run's.
    return fmt::format("This run made git's packed-refs{} a link to {}, which could not be made a plain file again: "
                       "replace the link by a copy of that file yourself.",
                       where, shown);
  }
  if (::unlinkat(common.get(), kPackedRefsName, 0) == 0)
    return fmt::format("This run made git's packed-refs{} a link to {}: taken out.", where, shown);
  return fmt::format("This run made git's packed-refs{} a link to {}, which could not be taken out: remove it yourself.",
                     where, shown);
}

std::optional<std::string> head_link_read_through(const std::string& git_dir) {
  UniqueFd git(::open(git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto text = git ? link_text(git.get(), kHeadName) : std::nullopt;
  if (!text || names_ref(*text)) return std::nullopt;
  return text;
}

std::optional<std::string> settle_linked_head(const std::string& git_dir, const std::vector<std::string>& roots,
                                              std::string_view at_start, std::string_view where) {
  UniqueFd git(::open(git_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto target = git ? link_text(git.get(), kHeadName) : std::nullopt;
  if (!target || names_ref(*target)) return std::nullopt;
  const std::string shown = rt::shown_path(*target);
  // A copy only of what git reads as a HEAD: with any other, git would see no repository and
  // the steps after this one none of the run's refs.
  const auto a_head = [](std::string_view value) {
    return full_object_id(value) || (value.starts_with("ref: ") && names_ref(value.substr(5)));
  };
  if (UniqueFd from = open_within_roots(git_dir, *target, roots)) {
    auto text = fs::plain_file_start(from.get(), kMostCopiedHeadBytes);
    if (text && text->size() <= kMostCopiedHeadBytes && a_head(loose_ref_value(*text)) &&
        replace_link_by_text(git.get(), kHeadName, *text))
      return fmt::format("This run made git's HEAD{} a link to {}: made a plain file again.", where, shown);
  }
  // What git read there was the run's choice or another's file: HEAD as the user had it.
  const bool known = a_head(at_start);
  if (known && replace_link_by_text(git.get(), kHeadName, std::string(at_start) + "\n"))
    return fmt::format("This run made git's HEAD{} a link to {}: set back to {} as the turn began.", where, shown,
                       at_start.starts_with("ref: ") ? std::string(at_start.substr(5)) : std::string(at_start.substr(0, 12)));
  return fmt::format("This run made git's HEAD{} a link to {}, which could not be made a plain file again: remove "
                     "the link and write \"ref: refs/heads/<your branch>\" into a new HEAD yourself.",
                     where, shown);
}

bool refs_folder_linked(const std::string& common_dir) {
  struct stat st {};
  return ::lstat((common_dir + "/" + kRefsName).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> linked_ref_folders(const std::string& common_dir) {
  std::vector<std::string> out;
  UniqueFd refs(::open((common_dir + "/refs").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!refs) return out;
  for (std::string_view folder : linkable_ref_folders) {
    const std::string name(folder.substr(5));
    struct stat st {};
    if (::fstatat(refs.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      out.emplace_back(folder);
  }
  return out;
}

std::optional<std::string> take_out_ref_folder_links(const std::string& common_dir,
                                                     const std::vector<std::string>& at_start,
                                                     std::string_view where) {
  text::FirstNames taken{linkable_ref_folders.size() + 1}, left{linkable_ref_folders.size() + 1};
  // `refs` itself first: what it held is the run's folder's, and git finds no repository
  // without one (an empty one, as git lays it out, in its place).
  UniqueFd common(::open(common_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (common && refs_folder_linked(common_dir) && std::ranges::find(at_start, kRefsName) == at_start.end()) {
    const bool out = ::unlinkat(common.get(), kRefsName, 0) == 0;
    if (out) {
      (void)::mkdirat(common.get(), kRefsName, 0777);
      for (const char* folder : kRefsLayout) (void)::mkdirat(common.get(), folder, 0777);
    }
    (out ? taken : left).add(kRefsName);
  }
  UniqueFd refs(::open((common_dir + "/refs").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (const auto& folder : refs ? linked_ref_folders(common_dir) : std::vector<std::string>{}) {
    if (std::ranges::find(at_start, folder) != at_start.end()) continue;
    const std::string name = folder.substr(5);
    const bool out = ::unlinkat(refs.get(), name.c_str(), 0) == 0;
    // An empty folder in its place, as git lays a repository out.
    if (out) ::mkdirat(refs.get(), name.c_str(), 0777);
    (out ? taken : left).add(folder);
  }
  std::string out;
  if (!taken.names.empty())
    out = fmt::format("This run made git's {}{} {}: taken out.", taken.text(), where,
                      taken.names.size() == 1 ? "a link" : "links");
  if (!left.names.empty())
    out += fmt::format("{}This run made git's {}{} {}, which could not be taken out: remove {} yourself.",
                       out.empty() ? "" : " ", left.text(), where, left.names.size() == 1 ? "a link" : "links",
                       left.names.size() == 1 ? "it" : "them");
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace pellakin::coding_git
