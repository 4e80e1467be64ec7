#pragma once
// The web app's files from a folder on disk, and the helpers of attachment downloads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/fd.hpp"

namespace pellakin::remote {

// Put into the start page right after its <head>.
inline constexpr std::string_view server_marker = R"(<meta name="pellakin-server" content="1">)";

// Shown at / when the server has no web app.
inline constexpr std::string_view no_web_app_text =
    "Pellakin server is running. The web app is not installed here: build it (pnpm build) and start "
    "with --dist <folder>, or set PELLAKIN_DIST.\n";

// Every "%" followed by two hex digits becomes that byte; the result must be UTF-8.
std::optional<std::string> percent_decode_path(std::string_view path);

std::string insert_server_marker(std::string_view html);

// Content type by the file name's extension.
std::string_view mime_for_path(const std::filesystem::path& path);

// "public, max-age=31536000, immutable" for files whose own folder is named assets, else "no-cache".
std::string_view cache_control_for(const std::filesystem::path& path);

struct WebFile {
  std::filesystem::path path;
  std::string content;  // the start page, marked
  // Any other file, open, and its size: sent from the file in pieces, never held whole.
  std::shared_ptr<UniqueFd> file;
  uint64_t size = 0;
};

// The file a request path names inside the (canonical) web-app folder, with the start page for
// extension-less paths; nothing for traversal attempts, files outside and unreadable files.
std::optional<WebFile> web_app_file_body(const std::filesystem::path& web_root, std::string_view raw_path);

// Downloads: the attachment id of "/download/<digits>" (1 to 18 digits), the content type sent,
// and the Content-Disposition value.
std::optional<int64_t> download_attachment_id(std::string_view path);
std::string download_mime(std::string_view stored);
std::string content_disposition(std::string_view name);

}  // namespace pellakin::remote
