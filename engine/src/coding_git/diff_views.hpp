#pragma once
// The chat's change views: the files a diff source changed, with line counts, and the patch of
// one of them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/coding_git/diff_source.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::coding_git {

inline constexpr std::size_t max_diff_files = 2000;
inline constexpr std::size_t large_generated_diff = 65536;

struct DiffMetaFile {
  std::string path;
  std::optional<std::string> old_path;
  std::string status;
  int64_t add = 0;
  int64_t del = 0;
  bool binary = false;
};

struct DiffMeta {
  std::vector<DiffMetaFile> files;
  int64_t total_add = 0;
  int64_t total_del = 0;
  bool truncated = false;
};
Json diff_meta_json(const DiffMeta& meta);

// The changed files of the range, untracked files last when the working tree takes part.
rt::Task<Result<DiffMeta>> list_changed_files(std::string folder, std::vector<std::string> leading, DiffRange range,
                                              bool ignore_whitespace);

struct FileDiff {
  std::string path;
  std::string patch;
  bool truncated = false;
  bool binary = false;
  bool large = false;
};
Json file_diff_json(const FileDiff& diff);

// Lock files, minified and generated sources, whose diffs nobody reads line by line.
bool is_generated_file(std::string_view path);

struct FileDiffOptions {
  bool ignore_whitespace = false;
  bool include_large = false;
  std::size_t limit = 262144;
};
rt::Task<Result<FileDiff>> single_file_diff(std::string folder, std::vector<std::string> leading, DiffRange range,
                                            std::string path, FileDiffOptions options);

rt::Task<dispatch::CommandReply> git_diff_meta_command(dispatch::CommandContext ctx, dispatch::Args args);
rt::Task<dispatch::CommandReply> git_diff_file_command(dispatch::CommandContext ctx, dispatch::Args args);

}  // namespace pellakin::coding_git
