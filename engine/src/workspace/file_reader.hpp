#pragma once
// The chat's file viewer: a character window of a text file, a media file as a data URL, or
// the kind and size of anything else, always from inside the chat's root.
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::workspace {

struct TextWindow {
  std::string text;
  bool truncated = false;
};

// Characters [offset, offset + limit) of the file read from its start through at most
// 4 × (offset + limit) bytes (64 MiB at most), decoded lossily.
Result<TextWindow> read_text_window(int fd, uint64_t size, uint64_t offset, uint64_t limit);

// The reply of read_workspace_file for a canonical path inside the canonical root.
Result<std::string> workspace_file_read(const std::string& root, const std::string& path, uint64_t offset,
                                        uint64_t limit);

struct ReadWorkspaceFileRequest {
  std::string agent_id;
  std::string path;
  std::optional<int64_t> offset;
  std::optional<int64_t> limit;
  std::optional<int64_t> thread_id;
};
inline constexpr auto read_workspace_file_args = dispatch::arg_fields<ReadWorkspaceFileRequest>({
    dispatch::arg<&ReadWorkspaceFileRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&ReadWorkspaceFileRequest::path>("path", dispatch::TextUse::system),
    dispatch::arg<&ReadWorkspaceFileRequest::offset>("offset"),
    dispatch::arg<&ReadWorkspaceFileRequest::limit>("limit"),
    dispatch::arg<&ReadWorkspaceFileRequest::thread_id>("thread_id"),
});
rt::Task<dispatch::CommandReply> read_workspace_file_command(dispatch::CommandContext ctx, ReadWorkspaceFileRequest r);

}  // namespace pellakin::workspace
