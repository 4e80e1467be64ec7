#include "engine/src/sandbox/lock_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pellakin::sandbox {

namespace {

// Ours, and nobody else may add or swap entries in it.
bool private_user_folder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 022) == 0;
}

std::optional<std::string> made_private(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!private_user_folder(folder)) return std::nullopt;
  return folder;
}

}  // namespace

std::optional<std::string> user_lock_folder(const char* xdg_runtime_dir, const std::string& tmp_root) {
  if (xdg_runtime_dir && *xdg_runtime_dir == '/' && private_user_folder(xdg_runtime_dir))
    return made_private(std::string(xdg_runtime_dir) + "/pellakin");
  return made_private(tmp_root + "/pellakin-" + std::to_string(::getuid()));
}

std::optional<std::string> user_lock_folder() { return user_lock_folder(std::getenv("XDG_RUNTIME_DIR")); }

}  // namespace pellakin::sandbox
