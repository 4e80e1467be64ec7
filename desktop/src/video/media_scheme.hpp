#pragma once
// The cvmedia scheme: cvmedia://{project}/{media}[/{variant}] names a media's own file, one of
// its proxies or its thumbnails; answers carry at most 4 MiB, with byte ranges so a player can seek.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/src/video/store.hpp"

namespace pellakin::desktop::video {

inline constexpr uint64_t MEDIA_CHUNK_BYTES = 4194304;

enum class ProxyQuality { P720, P1080 };
std::optional<ProxyQuality> parse_proxy_quality(std::string_view text);
const char* proxy_quality_text(ProxyQuality quality);

struct SourceVariant {};
struct ProxyVariant {
  ProxyQuality quality = ProxyQuality::P720;
};
struct ThumbVariant {};
using MediaVariant = std::variant<SourceVariant, ProxyVariant, ThumbVariant>;

struct MediaAddress {
  std::string project_id;
  std::string media_id;
  MediaVariant variant;
};

struct MediaResponse {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// `host` without user or port; `path` without its query.
std::optional<MediaAddress> parse_media_address(std::string_view host, std::string_view path);
// Proxies and thumbnails only for media the manifest lists; existence is media_protocol's test.
std::optional<std::filesystem::path> resolve_media_file(const VideoStore& store, const MediaAddress& address);
VideoResult<std::filesystem::path> proxy_path(const VideoStore& store, std::string_view project_id,
                                              std::string_view media_id, ProxyQuality quality);
VideoResult<std::filesystem::path> thumbs_path(const VideoStore& store, std::string_view project_id,
                                               std::string_view media_id);

// By the file name's extension, any letter case; "application/octet-stream" otherwise.
std::string media_mime_type(const std::filesystem::path& path);

MediaResponse plain_status_response(uint16_t status);
// Blocking: the answer for `file` with the request's Range value.
MediaResponse media_protocol(const std::filesystem::path& file, const std::optional<std::string>& range,
                             const std::string& allow_origin);

}  // namespace pellakin::desktop::video
