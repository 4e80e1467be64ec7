#pragma once
// Reading git's machine outputs: porcelain v2 status (-z, with branch headers) and numstat (-z).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellakin::coding_git {

struct PorcelainEntry {
  std::string path;                      // raw (quoting is off)
  std::optional<std::string> orig_path;  // source of a rename or copy
  char x = ' ';                          // staged status; git's "." reads as a space
  char y = ' ';                          // work-tree status
  bool unmerged = false;
};

struct PorcelainStatus {
  std::optional<std::string> oid;  // absent before the first commit
  std::optional<std::string> head; // absent when detached
  bool detached = false;
  std::optional<std::string> upstream;
  int64_t ahead = 0;
  int64_t behind = 0;
  std::vector<PorcelainEntry> entries;
};

struct NumstatEntry {
  std::string path;                     // the new path of a rename
  std::optional<std::string> old_path;
  int64_t added = 0;
  int64_t removed = 0;
  bool binary = false;
};

// Output of `git status --porcelain=v2 --branch -z`.
PorcelainStatus parse_status_porcelain_v2(std::string_view text);

// Output of `git diff --numstat -z`.
std::vector<NumstatEntry> changed_files_from_numstat(std::string_view text);

// The added-line count of an untracked file and whether it looks binary: (1, false) for a link
// (its own text, never what it leads to); (0, false) for anything else that is not a readable
// regular file of at most 1 MiB; (0, true) when one of its first 8000 bytes is NUL; else its
// lines, a last line without a line feed included.
std::pair<int64_t, bool> count_text_lines(const std::string& path);

}  // namespace pellakin::coding_git
