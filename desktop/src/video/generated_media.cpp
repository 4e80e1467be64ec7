#include "desktop/src/video/generated_media.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/core/random.hpp"
#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/files/disk_files.hpp"
#include "desktop/src/video/probe.hpp"

namespace pellakin::desktop::video {
namespace {

Status write_clip(const std::filesystem::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failf("Could not save the clip: {}", fs::errno_text(errno));
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return failf("Could not save the clip: {}", fs::errno_text(err));
    }
    at += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failf("Could not save the clip: {}", fs::errno_text(errno));
  return {};
}

VideoPathError generated_io_error(std::string text) { return {VideoPathErrorKind::io, std::move(text)}; }

}  // namespace

VideoResult<std::pair<std::string, std::filesystem::path>> new_media_path(const VideoStore& store,
                                                                          std::string_view project_id,
                                                                          std::string_view ext) {
  if (media_extension(fmt::format("x.{}", ext)) != ext) return std::unexpected(generated_io_error("bad extension"));
  auto folder = project_dir(store, project_id);
  if (!folder) return std::unexpected(VideoPathError{VideoPathErrorKind::invalid_id, {}});
  const auto media = *folder / "media";
  std::error_code ec;
  std::filesystem::create_directories(media, ec);
  if (ec) return std::unexpected(generated_io_error(ec.message()));
  auto id = uuid_v4();
  auto path = media / fmt::format("{}.part.{}", id, ext);
  return std::pair{std::move(id), std::move(path)};
}

VideoResult<MediaEntry> store_media_file(VideoStore& store, std::string_view project_id, std::string_view media_id,
                                         std::string_view ext, std::string name,
                                         std::optional<uint64_t> duration_ms) {
  if (!is_uuid(media_id)) return std::unexpected(VideoPathError{VideoPathErrorKind::invalid_id, {}});
  auto folder = project_dir(store, project_id);
  if (!folder) return std::unexpected(VideoPathError{VideoPathErrorKind::invalid_id, {}});
  const auto temp = *folder / "media" / fmt::format("{}.part.{}", media_id, ext);
  const auto stored = *folder / "media" / fmt::format("{}.{}", media_id, ext);
  struct stat st {};
  if (::stat(temp.c_str(), &st) != 0) return std::unexpected(generated_io_error(fs::errno_text(errno)));
  if (!S_ISREG(st.st_mode) || st.st_size < 1) {
    std::error_code ignored;
    if (!S_ISDIR(st.st_mode)) std::filesystem::remove(temp, ignored);
    return std::unexpected(generated_io_error("empty output"));
  }
  if (::rename(temp.c_str(), stored.c_str()) != 0) return std::unexpected(generated_io_error(fs::errno_text(errno)));
  auto digest = files::sha256_file_hex(stored);
  if (!digest) return std::unexpected(generated_io_error(digest.error()));
  MediaEntry entry{std::move(name), CopyOriginal{std::string(ext)}, std::move(*digest),
                   static_cast<uint64_t>(st.st_size), duration_ms};
  if (auto added = add_media_entry(store, project_id, std::string(media_id), clone_media_entry(entry)); !added)
    return std::unexpected(added.error());
  return entry;
}

Result<Json> add_generated_media(VideoStore& store, const std::filesystem::path& ffprobe, std::string_view project_id,
                                 std::string_view media_id, std::string_view ext, std::string name,
                                 MediaKind kind) {
  auto entry = store_media_file(store, project_id, media_id, ext, std::move(name));
  if (!entry) return fail(video_path_error_text(entry.error()));
  auto file = media_source_path(store, project_id, media_id);
  if (!file) return fail(video_path_error_text(file.error()));
  auto report = ffprobe_json(ffprobe, *file);
  if (!report) return std::unexpected(report.error());
  if (const double seconds = parse_probe(*report).duration_seconds;
      kind == MediaKind::recording && std::isfinite(seconds) && seconds > 0) {
    entry->duration_ms = static_cast<uint64_t>(std::llround(seconds * 1000.0));
    if (auto kept = add_media_entry(store, project_id, std::string(media_id), clone_media_entry(*entry)); !kept)
      return fail(video_path_error_text(kept.error()));
  }
  auto info = media_info_record(std::string(media_id), *entry, std::move(*report));
  info["url"] = media_url(project_id, media_id);
  return info;
}

std::string media_url(std::string_view project_id, std::string_view media_id, std::optional<std::string_view> segment) {
  auto url = fmt::format("cvmedia://{}/{}", text::ascii_lower(project_id), text::ascii_lower(media_id));
  if (segment) url += fmt::format("/{}", *segment);
  return url;
}

Result<Json> add_generated_clip(VideoStore& store, const std::filesystem::path& ffprobe, std::string_view project_id,
                                std::string_view ext, const std::string& bytes, std::string name) {
  auto reserved = new_media_path(store, project_id, ext);
  if (!reserved) return fail(video_path_error_text(reserved.error()));
  const auto& [media_id, temp] = *reserved;
  if (auto written = write_clip(temp, bytes); !written) return std::unexpected(written.error());
  return add_generated_media(store, ffprobe, project_id, media_id, ext, std::move(name));
}

}  // namespace pellakin::desktop::video
