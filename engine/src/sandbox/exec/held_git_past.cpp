#include "engine/src/sandbox/exec/held_git_past.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/fs/fd.hpp"
#include "engine/src/sandbox/exec/caller_paths.hpp"
#include "base/fs/regular_file.hpp"

namespace pellakin::sandbox_exec {

namespace {

constexpr std::string_view kIdDigits = "0123456789abcdef";

// The git folder (one with a HEAD: a worktree's entry has no objects of its own) that `path`
// lies in as "<git folder>/<place>/<rest>", with `rest` what `fits` takes; empty where none.
template <typename Fits>
std::string git_folder_above(std::string_view path, std::string_view place, Fits fits) {
  const std::string middle = "/" + std::string(place) + "/";
  for (auto at = path.find(middle); at != std::string_view::npos; at = path.find(middle, at + 1)) {
    if (!fits(path.substr(at + middle.size()))) continue;
    std::string folder(path.substr(0, at));
    struct stat head {};
    if (!folder.empty() && ::lstat((folder + "/HEAD").c_str(), &head) == 0) return folder;
  }
  return {};
}

// The regular file `name` in `folder`, whole, up to `most` bytes; nothing where it is not one or
// is larger.
std::optional<std::string> small_regular_file(int folder, const char* name, std::size_t most) {
  UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  // A larger one is not read at all.
  if (!fd || ::fstat(fd.get(), &st) != 0 || static_cast<std::size_t>(st.st_size) > most) return std::nullopt;
  auto text = fs::plain_file_start(fd.get(), most);
  if (!text || text->size() > most) return std::nullopt;
  return text;
}

}  // namespace

bool rewrites_reflog(int from_folder, std::string_view from_name, int to_folder, std::string_view to_name,
                     std::string_view to_path) {
  if (from_name.size() != to_name.size() + 5 || !from_name.starts_with(to_name) || !from_name.ends_with(".lock") ||
      !same_object(from_folder, to_folder))
    return false;
  struct stat lock {};
  if (::fstatat(from_folder, std::string(from_name).c_str(), &lock, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(lock.st_mode))
    return false;
  const auto is_log = [](std::string_view rest) { return rest == "HEAD" || rest.starts_with("refs/"); };
  return !git_folder_above(to_path, "logs", is_log).empty();
}

bool loose_ref_also_packed(int folder, std::string_view name, std::string_view path) {
  std::string ref_name;
  const std::string git = git_folder_above(path, "refs", [&](std::string_view rest) {
    ref_name = "refs/" + std::string(rest);
    return !rest.empty();
  });
  if (git.empty()) return false;
  const auto loose = small_regular_file(folder, std::string(name).c_str(), 128);
  if (!loose) return false;
  // A commit's id and a line's end; a symbolic ref ("ref: ...") is no packed one's.
  const auto id_end = loose->find_first_not_of(kIdDigits);
  if ((id_end != 40 && id_end != 64) || loose->substr(id_end) != "\n") return false;
  UniqueFd git_folder(::open(git.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto packed = git_folder ? small_regular_file(git_folder.get(), "packed-refs", std::size_t{1} << 30) : std::nullopt;
  if (!packed) return false;
  const std::string line = loose->substr(0, id_end) + " " + ref_name + "\n";
  for (auto at = packed->find(line); at != std::string::npos; at = packed->find(line, at + 1))
    if (at == 0 || (*packed)[at - 1] == '\n') return true;
  return false;
}

}  // namespace pellakin::sandbox_exec
