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
#include "engine/src/dispatch_args/shared_requests.hpp"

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

// A change view of the chat: what it compares, and where (`repo_path`: a repository outside the
// chat's folder that one of the agent's runs changed).
struct DiffViewRequest : dispatch::AgentThreadRequest {
  DiffSource source;
  bool ignore_whitespace = false;
  std::optional<std::string> repo_path;
};
inline constexpr auto git_diff_meta_args = dispatch::arg_fields<DiffViewRequest>({
    dispatch::arg<&DiffViewRequest::agent_id, DiffViewRequest>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&DiffViewRequest::thread_id, DiffViewRequest>("thread_id"),
    dispatch::record_arg<&DiffViewRequest::source, read_diff_source>("source"),
    dispatch::arg<&DiffViewRequest::ignore_whitespace>("ignore_whitespace", dispatch::ArgNeed::optional),
    dispatch::arg<&DiffViewRequest::repo_path>("repo_path", dispatch::TextUse::system),
});
rt::Task<dispatch::CommandReply> git_diff_meta_command(dispatch::CommandContext ctx, DiffViewRequest r);

// The patch of one file of the view; a large generated file's only with `include_large`.
struct DiffFileRequest : DiffViewRequest {
  std::string path;
  bool include_large = false;
};
inline constexpr auto git_diff_file_args = dispatch::arg_fields<DiffFileRequest>({
    dispatch::arg<&DiffFileRequest::agent_id, DiffFileRequest>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&DiffFileRequest::thread_id, DiffFileRequest>("thread_id"),
    dispatch::record_arg<&DiffFileRequest::source, read_diff_source, DiffFileRequest>("source"),
    dispatch::arg<&DiffFileRequest::path>("path", dispatch::TextUse::argument),
    dispatch::arg<&DiffFileRequest::ignore_whitespace, DiffFileRequest>("ignore_whitespace", dispatch::ArgNeed::optional),
    dispatch::arg<&DiffFileRequest::include_large>("include_large", dispatch::ArgNeed::optional),
    dispatch::arg<&DiffFileRequest::repo_path, DiffFileRequest>("repo_path", dispatch::TextUse::system),
});
rt::Task<dispatch::CommandReply> git_diff_file_command(dispatch::CommandContext ctx, DiffFileRequest r);

}  // namespace pellakin::coding_git
