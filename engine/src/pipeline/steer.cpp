#include "engine/src/pipeline/steer.hpp"

#include <nlohmann/json.hpp>

#include "base/crypto/base64.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"

namespace pellakin::pipeline {

std::string steer_message_json(std::string_view text, const std::vector<ImageBlock>& images) {
  Json content = Json::array();
  for (const auto& image : images) {
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = image.media_type;
    source["data"] = image.base64;
    Json block = Json::object();
    block["type"] = "image";
    block["source"] = std::move(source);
    content.push_back(std::move(block));
  }
  Json text_block = Json::object();
  text_block["type"] = "text";
  text_block["text"] = std::string(text);
  content.push_back(std::move(text_block));

  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  Json line = Json::object();
  line["type"] = "user";
  line["message"] = std::move(message);
  line["parent_tool_use_id"] = nullptr;
  return json::write_sorted(line) + "\n";
}

std::optional<std::string> sniff_image_mime(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::optional<ImageBlock> image_block_from_bytes(std::string bytes) {
  auto mime = sniff_image_mime(bytes);
  if (!mime) return std::nullopt;
  return ImageBlock{std::move(*mime), crypto::base64_encode(bytes)};
}

rt::Task<std::string> steer_line_with_images(std::string text, std::vector<std::string> paths) {
  // Without images there is no file to read: no trip through the blocking pool.
  if (paths.empty()) co_return steer_message_json(text, {});
  // The caller waits, so the job may hold references to this frame.
  auto job = [&]() {
    std::vector<ImageBlock> images;
    for (const auto& path : paths) {
      auto bytes = fs::read_file(path);
      if (!bytes) continue;
      if (auto block = image_block_from_bytes(std::move(*bytes))) images.push_back(std::move(*block));
    }
    return steer_message_json(text, images);
  };
  auto line = co_await rt::run_blocking(std::move(job));
  // Only the pool's own failure can land here; the text still goes out then.
  if (!line) co_return steer_message_json(text, {});
  co_return std::move(*line);
}

}  // namespace pellakin::pipeline
