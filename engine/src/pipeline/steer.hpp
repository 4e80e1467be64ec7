#pragma once
// The stream-json user line written to a running `claude` program's standard input: the first
// prompt of a turn with its images, a learn turn, and a steer of a running turn. (The attachments
// of a task come from chat::load_task_attachments.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/rt/runtime.hpp"

namespace pellakin::pipeline {

struct ImageBlock {
  std::string media_type;
  std::string base64;
};

// One compact JSON object (keys in byte order) and one newline: the image blocks in order, then
// exactly one text block (present also for an empty text).
std::string steer_message_json(std::string_view text, const std::vector<ImageBlock>& images);

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the file's first bytes; else none.
std::optional<std::string> sniff_image_mime(std::string_view bytes);

// The block of a recognised image (all bytes encoded), else none.
std::optional<ImageBlock> image_block_from_bytes(std::string bytes);

// Reads the files on the blocking pool; unreadable files and non-images are left out.
rt::Task<std::string> steer_line_with_images(std::string text, std::vector<std::string> paths);

}  // namespace pellakin::pipeline
