#include "engine/src/coding_git/linked_ref_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/fs/beneath.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file_copy.hpp"
#include "base/fs/lexical_path.hpp"
#include "base/text/first_names.hpp"
#include "engine/src/rt/text_rules.hpp"

namespace pellakin::coding_git {

namespace {

constexpr const char* kPackedRefsName = "packed-refs";

std::atomic<unsigned> g_packed_refs_copies{0};

std::optional<std::string> real_path_of(const std::string& path) {
  char out[PATH_MAX];
  if (!::realpath(path.c_str(), out)) return std::nullopt;
  return std::string(out);
}

// The link's text, or nothing where `packed-refs` is no link.
std::optional<std::string> packed_refs_link_text(int common) {
  struct stat st {};
  if (::fstatat(common, kPackedRefsName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  char text[PATH_MAX];
  const ssize_t n = ::readlinkat(common, kPackedRefsName, text, sizeof text);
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

// `from`'s bytes in place of the link: written to a new file beside it, then renamed over the
// link itself (a rename never follows one).
bool replace_link_by_copy(int common, int from) {
  for (int tries = 0; tries < 8; ++tries) {
    const std::string name = fmt::format("packed-refs.{}-{}.copy", ::getpid(), g_packed_refs_copies.fetch_add(1));
    UniqueFd to(::openat(common, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!to && errno == EEXIST) continue;
    if (!to) return false;
    const bool copied = fs::copy_file_data(from, to.get()).has_value() && ::fsync(to.get()) == 0;
    to.reset();
    if (copied && ::renameat(common, name.c_str(), common, kPackedRefsName) == 0) return true;
    ::unlinkat(common, name.c_str(), 0);
    return false;
  }
  return false;
}

}  // namespace

bool packed_refs_linked(const std::string& common_dir) {
  struct stat st {};
  return ::lstat((common_dir + "/" + kPackedRefsName).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> settle_linked_packed_refs(const std::string& common_dir,
                                                     const std::vector<std::string>& roots, std::string_view where) {
  UniqueFd common(::open(common_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!common) return std::nullopt;
  auto target = packed_refs_link_text(common.get());
  if (!target) return std::nullopt;
  const std::string shown = rt::shown_path(*target);
  // Never a copy of what the run could not read into a place it can.
  if (UniqueFd from = open_within_roots(common_dir, *target, roots)) {
    if (replace_link_by_copy(common.get(), from.get()))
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
  UniqueFd refs(::open((common_dir + "/refs").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!refs) return std::nullopt;
  text::FirstNames taken{linkable_ref_folders.size()}, left{linkable_ref_folders.size()};
  for (const auto& folder : linked_ref_folders(common_dir)) {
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
