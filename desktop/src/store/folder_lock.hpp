#pragma once
// One copy of the program per folder: an advisory lock on the folder itself, held for the life of
// the process. Taking it writes nothing (the folder's own descriptor is locked), so a copy that
// finds it held can end leaving the folder exactly as it was.
#include <filesystem>
#include <string>

#include "base/core/result.hpp"
#include "base/fs/fd.hpp"

namespace pellakin::desktop {

class FolderLock {
 public:
  enum class Outcome { held, busy };
  // Locks `folder`, which must exist: `held` on success, `busy` when another process holds it;
  // an error when the folder cannot be opened or locked at all.
  static Result<Outcome> take(const std::filesystem::path& folder, FolderLock& into);

  bool held() const { return bool(fd_); }

 private:
  UniqueFd fd_;
};

// What a second copy says about a folder another copy holds.
std::string already_running_sentence(const std::filesystem::path& folder);

}  // namespace pellakin::desktop
