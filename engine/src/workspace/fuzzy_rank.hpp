#pragma once
// The quick-open ranking: a case-insensitive fuzzy match of what the user typed against each
// file's relative path, rewarding runs, word boundaries, hits in the file name and short paths.
// The scores reach the chat, so they are exact integers, not a heuristic of this build.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::workspace {

// One listed file, prepared once when its folder's list is built and then shared read-only.
struct FileEntry {
  std::string path;   // relative, '/' between components, as listed
  std::string lower;  // `path` fully lower-cased
  std::size_t name_start = 0;  // byte offset in `lower` just after its last '/'
  bool ascii = false;  // both texts are ASCII, so characters and bytes line up
};

struct ScoredFile {
  std::string path;
  int64_t score = 0;
  bool operator==(const ScoredFile&) const = default;
};

FileEntry make_file_entry(std::string path);

// The score of one entry for a non-empty, lower-cased needle of `needle_chars` characters, or
// nothing when the needle's characters do not all appear in order.
std::optional<int64_t> fuzzy_file_score(std::string_view needle, std::size_t needle_chars, const FileEntry& entry);

// At most `limit` (1 to 200) entries, best first; equal scores by path bytes. The query is
// trimmed and lower-cased here; an empty one ranks by depth alone.
std::vector<ScoredFile> rank_workspace_files(const std::vector<FileEntry>& files, std::string_view query,
                                             std::size_t limit);

}  // namespace pellakin::workspace
