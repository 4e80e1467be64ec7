#include "desktop/src/video/media_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "base/fs/fd.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::desktop::video {
namespace {

// Unsigned decimal with an optional "+"; none for anything else or beyond 64 bits.
std::optional<uint64_t> range_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct ChosenRange {
  uint64_t start = 0, end = 0;
  uint16_t status = 200;
};
struct NoUsableRange {};
struct Unsatisfiable {};
using RangeChoice = std::variant<ChosenRange, NoUsableRange, Unsatisfiable>;

RangeChoice choose_range(std::string_view value, uint64_t size) {
  value = text::trim_ascii(value);
  if (!value.starts_with("bytes=")) return NoUsableRange{};
  value.remove_prefix(6);
  value = text::trim_ascii(value.substr(0, value.find(',')));
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return NoUsableRange{};
  const auto first = text::trim_ascii(value.substr(0, dash));
  const auto last = text::trim_ascii(value.substr(dash + 1));
  if (first.empty()) {
    auto n = range_number(last);
    if (!n) return NoUsableRange{};
    if (size == 0 || *n == 0) return Unsatisfiable{};
    return ChosenRange{size - std::min({*n, size, MEDIA_CHUNK_BYTES}), size - 1, 206};
  }
  auto start = range_number(first);
  if (!start) return NoUsableRange{};
  if (*start >= size) return Unsatisfiable{};
  uint64_t end = size - 1;
  if (!last.empty()) {
    auto given = range_number(last);
    if (!given || *given < *start) return NoUsableRange{};
    end = std::min(*given, size - 1);
  }
  end = std::min(end, *start + (MEDIA_CHUNK_BYTES - 1));
  return ChosenRange{*start, end, 206};
}

std::string lower_extension(const std::filesystem::path& path) {
  const auto name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const auto ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return {};
  return text::ascii_lower(ext);
}

}  // namespace

std::optional<ProxyQuality> parse_proxy_quality(std::string_view text) {
  if (text == "p720") return ProxyQuality::P720;
  if (text == "p1080") return ProxyQuality::P1080;
  return std::nullopt;
}

const char* proxy_quality_text(ProxyQuality quality) { return quality == ProxyQuality::P720 ? "p720" : "p1080"; }

std::optional<MediaAddress> parse_media_address(std::string_view host, std::string_view path) {
  if (!is_uuid(host)) return std::nullopt;
  while (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (!is_uuid(segments[0]) || segments.size() > 2) return std::nullopt;
  MediaAddress address{std::string(host), std::string(segments[0]), SourceVariant{}};
  if (segments.size() == 2 && !segments[1].empty()) {
    if (segments[1] == "thumbs") {
      address.variant = ThumbVariant{};
    } else if (auto quality = parse_proxy_quality(segments[1])) {
      address.variant = ProxyVariant{*quality};
    } else {
      return std::nullopt;
    }
  }
  return address;
}

VideoResult<std::filesystem::path> proxy_path(const VideoStore& store, std::string_view project_id,
                                              std::string_view media_id, ProxyQuality quality) {
  auto folder = project_dir(store, project_id);
  if (!folder || !is_uuid(media_id)) return std::unexpected(VideoPathError{VideoPathErrorKind::invalid_id, {}});
  return *folder / "proxies" / fmt::format("{}-{}.mp4", media_id, proxy_quality_text(quality));
}

VideoResult<std::filesystem::path> thumbs_path(const VideoStore& store, std::string_view project_id,
                                               std::string_view media_id) {
  auto folder = project_dir(store, project_id);
  if (!folder || !is_uuid(media_id)) return std::unexpected(VideoPathError{VideoPathErrorKind::invalid_id, {}});
  return *folder / "thumbs" / fmt::format("{}.jpg", media_id);
}

std::optional<std::filesystem::path> resolve_media_file(const VideoStore& store, const MediaAddress& address) {
  if (std::holds_alternative<SourceVariant>(address.variant)) {
    auto path = present_media_source_path(store, address.project_id, address.media_id);
    if (!path) return std::nullopt;
    return *path;
  }
  if (!find_media_entry(store, address.project_id, address.media_id)) return std::nullopt;
  auto path = std::holds_alternative<ThumbVariant>(address.variant)
                  ? thumbs_path(store, address.project_id, address.media_id)
                  : proxy_path(store, address.project_id, address.media_id,
                               std::get<ProxyVariant>(address.variant).quality);
  if (!path) return std::nullopt;
  return *path;
}

std::string media_mime_type(const std::filesystem::path& path) {
  static constexpr std::pair<const char*, const char*> kTypes[] = {
      {"mp4", "video/mp4"},   {"m4v", "video/mp4"},   {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"},
      {"webm", "video/webm"}, {"mp3", "audio/mpeg"},  {"m4a", "audio/mp4"},       {"aac", "audio/aac"},
      {"wav", "audio/wav"},   {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},     {"png", "image/png"},
      {"gif", "image/gif"},   {"webp", "image/webp"}};
  const auto ext = lower_extension(path);
  for (const auto& [key, type] : kTypes)
    if (ext == key) return type;
  return "application/octet-stream";
}

MediaResponse plain_status_response(uint16_t status) {
  return MediaResponse{status, {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}}, {}};
}

MediaResponse media_protocol(const std::filesystem::path& file, const std::optional<std::string>& range,
                             const std::string& allow_origin) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));  // a pipe must not hold the request
  struct stat st {};
  // The size comes from the file opened, so the read below is of the file measured.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return plain_status_response(404);
  const auto size = static_cast<uint64_t>(st.st_size);
  MediaResponse response;
  response.headers = {{"Accept-Ranges", "bytes"},
                      {"Content-Type", media_mime_type(file)},
                      {"Cache-Control", "no-store"},
                      {"Access-Control-Allow-Origin", allow_origin},
                      {"Vary", "Origin"}};
  RangeChoice choice = range ? choose_range(*range, size) : RangeChoice{NoUsableRange{}};
  if (std::holds_alternative<NoUsableRange>(choice)) {
    if (size == 0) {
      response.status = 200;
      response.headers.emplace_back("Content-Length", "0");
      return response;
    }
    choice = ChosenRange{0, std::min(size, MEDIA_CHUNK_BYTES) - 1,
                         static_cast<uint16_t>(size <= MEDIA_CHUNK_BYTES ? 200 : 206)};
  }
  if (std::holds_alternative<Unsatisfiable>(choice)) {
    response.status = 416;
    response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    response.headers.emplace_back("Content-Length", "0");
    return response;
  }
  const auto chosen = std::get<ChosenRange>(choice);
  const uint64_t want = chosen.end - chosen.start + 1;
  response.body.resize(want);
  uint64_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd.get(), response.body.data() + got, want - got, static_cast<off_t>(chosen.start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plain_status_response(404);
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  // A file that shrank since it was measured: no answer shorter than the range it states.
  if (got < want) return plain_status_response(404);
  response.status = chosen.status;
  if (chosen.status == 206)
    response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", chosen.start, chosen.end, size));
  response.headers.emplace_back("Content-Length", std::to_string(got));
  return response;
}

}  // namespace pellakin::desktop::video
