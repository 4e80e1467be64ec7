#pragma once
// Video projects on disk: one folder per project id under the projects root, its manifest.json
// listing the media (a copy in "media" or a reference to the user's own file), and the one
// manifest lock every read-modify-write of a manifest holds.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/core/result.hpp"

namespace pellakin::desktop::video {

// Lower-case hyphenated UUID text with a version digit 1-8 and a variant digit 8, 9, a or b.
bool is_uuid(std::string_view text);

struct VideoStore {
  std::filesystem::path root;
  std::mutex manifest_lock;  // guards no data: serialises manifest writes and project deletion
  // Told when an unreadable manifest is set aside (the app logs it).
  std::function<void(const std::string&)> on_warning;
};

struct CopyOriginal {
  std::string ext;
};
struct ReferenceOriginal {
  std::string path;
};
using Original = std::variant<CopyOriginal, ReferenceOriginal>;

struct MediaEntry {
  std::string name;
  Original original;
  std::string sha256;
  uint64_t size_bytes = 0;
  // A recording's length as it was made, kept so that a copy brought back from the Drive can be
  // told from a damaged one; absent for other media and for recordings made before it was kept.
  std::optional<uint64_t> duration_ms;
};

// Media id to entry, in byte order of the ids.
using ManifestMap = std::map<std::string, MediaEntry>;

enum class VideoPathErrorKind { invalid_id, not_on_this_mac, io };
struct VideoPathError {
  VideoPathErrorKind kind = VideoPathErrorKind::io;
  std::string detail;  // the system's text for io
};
std::string video_path_error_text(const VideoPathError& error);

template <class T>
using VideoResult = std::expected<T, VideoPathError>;

std::optional<std::filesystem::path> project_dir(const VideoStore& store, std::string_view project_id);
VideoResult<std::filesystem::path> manifest_path(const VideoStore& store, std::string_view project_id);

// A missing manifest, or one that does not read as a manifest, is an empty project.
VideoResult<ManifestMap> read_manifest(const VideoStore& store, std::string_view project_id);
// Through manifest.json.part, flushed, renamed, the folder flushed. The project folder must exist.
// A manifest that did not read is kept as manifest.json.bad before it is replaced.
VideoResult<std::monostate> write_manifest(const VideoStore& store, std::string_view project_id,
                                           const ManifestMap& media);
// Replaces an entry already under that id.
void manifest_map_insert(ManifestMap& media, std::string id, MediaEntry entry);
// read, insert, write under the manifest lock.
VideoResult<std::monostate> add_media_entry(VideoStore& store, std::string_view project_id, std::string media_id,
                                            MediaEntry entry);

VideoResult<MediaEntry> find_media_entry(const VideoStore& store, std::string_view project_id,
                                         std::string_view media_id);
// A reference's stored path, or media/<id>.<ext> for a copy; existence is not checked.
VideoResult<std::filesystem::path> media_source_path(const VideoStore& store, std::string_view project_id,
                                                     std::string_view media_id);
// media_source_path, a reference only while its file is a regular file of the size recorded
// (anything else is not the file imported): else not_on_this_mac.
VideoResult<std::filesystem::path> present_media_source_path(const VideoStore& store, std::string_view project_id,
                                                             std::string_view media_id);

// The lower-cased extension of the file name when 1-8 ASCII letters or digits, else "bin".
std::string media_extension(const std::filesystem::path& path);
// Bytes of the regular files below `folder`, links not followed; 0 when it cannot be listed.
uint64_t folder_size(const std::filesystem::path& folder);
MediaEntry clone_media_entry(const MediaEntry& entry);

// The written form of a manifest (two-space indent, no final newline).
std::string manifest_text(const ManifestMap& media);

}  // namespace pellakin::desktop::video
