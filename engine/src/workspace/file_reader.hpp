#pragma once
// The chat's file viewer: a character window of a text file, a media file as a data URL, or
// the kind and size of anything else, always from inside the chat's root.
#include <cstdint>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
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

rt::Task<dispatch::CommandReply> read_workspace_file_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::workspace
