#pragma once
// The engine's own files in a repository's git folder for one press (a commit's message, its
// chosen paths, an index of them): the git folder is the run's to change, so each is written
// without following a link there and removed the same way.
#include <string>
#include <utility>

#include "base/core/result.hpp"

namespace pellakin::coding_git {

// A file of the git folder that goes with the value.
class GitFolderFile {
 public:
  explicit GitFolderFile(std::string path) : path_(std::move(path)) {}
  GitFolderFile(GitFolderFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  GitFolderFile(const GitFolderFile&) = delete;
  GitFolderFile& operator=(const GitFolderFile&) = delete;
  GitFolderFile& operator=(GitFolderFile&&) = delete;
  ~GitFolderFile();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Removes `path` (whatever stands there), never through a link in its place.
void remove_from_git_folder(const std::string& path);

// `text` as the new file `path` (what stood there removed first), made 0600 and never through a
// link; `what` names it in the sentence of a failure.
Result<void> write_git_folder_file(const std::string& path, std::string_view text, std::string_view what);

}  // namespace pellakin::coding_git
