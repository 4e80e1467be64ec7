#include "desktop/src/video/media_import.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/random.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/files/disk_files.hpp"
#include "desktop/src/video/probe.hpp"

namespace pellakin::desktop::video {
namespace {

namespace stdfs = std::filesystem;

std::string import_file_error(const std::string& text) { return fmt::format("file error: {}", text); }

// The chosen file's last component as text; "video" when there is none.
std::string import_name(const stdfs::path& path) {
  auto name = path.filename().string();
  if (name.empty()) return "video";
  return text::lossy_utf8(name);
}

// Copies the bytes from the current offsets; false with errno set on failure.
bool copy_media_bytes(int in, int out) {
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return false;
    break;
  }
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

Result<Json> import_one_media(VideoStore& store, const std::string& project_id, bool copy, const stdfs::path& chosen,
                              const stdfs::path& ffprobe) {
  if (!project_dir(store, project_id)) return fail(video_path_error_text({VideoPathErrorKind::invalid_id, {}}));
  const auto folder = *project_dir(store, project_id);
  struct stat st {};
  if (::stat(chosen.c_str(), &st) != 0) return fail(import_file_error(fs::errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(import_file_error("not a file"));
  const auto size = static_cast<uint64_t>(st.st_size);
  const std::string media_id = uuid_v4();
  MediaEntry entry{import_name(chosen), CopyOriginal{}, {}, size};
  stdfs::path to_hash;
  std::error_code ec;
  if (copy) {
    const auto ext = media_extension(chosen);
    stdfs::create_directories(folder / "media", ec);
    if (ec) return fail(import_file_error(ec.message()));
    const auto stored = folder / "media" / fmt::format("{}.{}", media_id, ext);
    auto part = stored;
    part += ".part";
    auto copied = copy_media_file(chosen, part);
    if (copied && ::rename(part.c_str(), stored.c_str()) != 0) copied = fail(fs::errno_text(errno));
    if (!copied) {
      stdfs::remove(part, ec);
      return fail(import_file_error(copied.error()));
    }
    entry.original = CopyOriginal{ext};
    to_hash = stored;
  } else {
    auto resolved = stdfs::canonical(chosen, ec);
    if (ec) return fail(import_file_error(ec.message()));
    entry.original = ReferenceOriginal{resolved.string()};
    to_hash = resolved;
  }
  auto digest = files::sha256_file_hex(to_hash);
  if (!digest) {
    // An unlisted copy would only take space: nothing could ever name it.
    if (copy) stdfs::remove(to_hash, ec);
    return fail(import_file_error(digest.error()));
  }
  entry.sha256 = std::move(*digest);
  {
    std::lock_guard lock(store.manifest_lock);
    stdfs::create_directories(folder, ec);
    if (ec) return fail(video_path_error_text({VideoPathErrorKind::io, ec.message()}));
    auto media = read_manifest(store, project_id);
    if (!media) return fail(video_path_error_text(media.error()));
    manifest_map_insert(*media, media_id, clone_media_entry(entry));
    if (auto written = write_manifest(store, project_id, *media); !written)
      return fail(video_path_error_text(written.error()));
  }
  auto file = media_source_path(store, project_id, media_id);
  if (!file) return fail(video_path_error_text(file.error()));
  auto report = ffprobe_json(ffprobe, *file);
  if (!report) return std::unexpected(report.error());
  return media_info_record(media_id, entry, std::move(*report));
}

}  // namespace

Result<std::monostate> copy_media_file(const stdfs::path& from, const stdfs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(fs::errno_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(fs::errno_text(errno));
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return fail(fs::errno_text(errno));
  if (::ioctl(out.get(), FICLONE, in.get()) != 0 && !copy_media_bytes(in.get(), out.get()))
    return fail(fs::errno_text(errno));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  if (::close(out.release()) != 0) return fail(fs::errno_text(errno));
  return std::monostate{};
}

Result<Json> import_media_task(VideoStore& store, const std::string& project_id, bool copy,
                               const std::vector<stdfs::path>& paths, const stdfs::path& ffprobe) {
  Json items = Json::array();
  for (const auto& chosen : paths) {
    auto item = import_one_media(store, project_id, copy, chosen, ffprobe);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace pellakin::desktop::video
