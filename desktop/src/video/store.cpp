#include "desktop/src/video/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::desktop::video {
namespace {

namespace fields = json::fields;

VideoPathError io_error(std::string detail) { return {VideoPathErrorKind::io, std::move(detail)}; }
VideoPathError invalid_id_error() { return {VideoPathErrorKind::invalid_id, {}}; }

Result<Original> read_original(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "internally tagged enum Original"));
  auto kind = v.find("kind");
  if (kind == v.end()) return fail("missing field `kind`");
  if (!kind->is_string()) return fail(json::invalid_type(*kind, "a string"));
  const auto& tag = kind->get_ref<const std::string&>();
  auto text_member = [&](const char* key, std::string& into) -> Status {
    auto it = v.find(key);
    if (it == v.end()) return failf("missing field `{}`", key);
    return fields::read_text(*it, into);
  };
  if (tag == "copy") {
    CopyOriginal copy;
    if (auto r = text_member("ext", copy.ext); !r) return std::unexpected(r.error());
    return copy;
  }
  if (tag == "reference") {
    ReferenceOriginal ref;
    if (auto r = text_member("path", ref.path); !r) return std::unexpected(r.error());
    return ref;
  }
  return failf("unknown variant `{}`, expected `copy` or `reference`", tag);
}

Json original_json(const MediaEntry& entry) {
  return std::visit(
      [](const auto& o) -> Json {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, CopyOriginal>) return Json{{"kind", "copy"}, {"ext", o.ext}};
        else return Json{{"kind", "reference"}, {"path", o.path}};
      },
      entry.original);
}

// A manifest entry, read and written by one list; a recording's length is left out when unknown.
constexpr record::Field<MediaEntry> media_entry_fields[] = {
    record::Field<MediaEntry>{"name", &MediaEntry::name}.must(),
    record::Field<MediaEntry>{"original", &original_json}
        .read_with(record::reads<&MediaEntry::original, read_original>)
        .must(),
    record::Field<MediaEntry>{"sha256", &MediaEntry::sha256}.must(),
    record::Field<MediaEntry>{"sizeBytes", &MediaEntry::size_bytes}.must(),
    record::Field<MediaEntry>{"durationMs", &MediaEntry::duration_ms}.or_left_out(),
};

// The manifest's media, or the reader's complaint.
Result<ManifestMap> parse_manifest(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(json::invalid_type(*doc, "struct Manifest"));
  ManifestMap media;
  auto it = doc->find("media");
  if (it == doc->end()) return media;
  if (!it->is_object()) return fail(json::invalid_type(*it, "a map"));
  for (const auto& [id, value] : it->items()) {
    auto entry = record::read_record<MediaEntry>("MediaEntry", value, media_entry_fields);
    if (!entry) return fail(entry.error());
    media.insert_or_assign(id, std::move(*entry));
  }
  return media;
}

Json entry_json(const MediaEntry& entry) { return record::to_json<MediaEntry>(entry, media_entry_fields); }

Status write_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fs::errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A manifest that no longer reads is moved aside so that the next write does not lose it.
void set_aside_unreadable(const VideoStore& store, const std::filesystem::path& path) {
  auto bytes = fs::read_file_if_exists(path);
  if (!bytes || !*bytes || parse_manifest(**bytes)) return;
  auto bad = path;
  bad += ".bad";
  if (::rename(path.c_str(), bad.c_str()) == 0 && store.on_warning)
    store.on_warning(fmt::format("video: unreadable manifest kept as {}", bad.string()));
}

}  // namespace

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c < '1' || c > '8') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string video_path_error_text(const VideoPathError& error) {
  switch (error.kind) {
    case VideoPathErrorKind::invalid_id: return "invalid video id";
    case VideoPathErrorKind::not_on_this_mac: return "This file is not on this computer";
    case VideoPathErrorKind::io: return fmt::format("file error: {}", error.detail);
  }
  return {};
}

std::optional<std::filesystem::path> project_dir(const VideoStore& store, std::string_view project_id) {
  if (!is_uuid(project_id)) return std::nullopt;
  return store.root / std::string(project_id);
}

VideoResult<std::filesystem::path> manifest_path(const VideoStore& store, std::string_view project_id) {
  auto dir = project_dir(store, project_id);
  if (!dir) return std::unexpected(invalid_id_error());
  return *dir / "manifest.json";
}

VideoResult<ManifestMap> read_manifest(const VideoStore& store, std::string_view project_id) {
  auto path = manifest_path(store, project_id);
  if (!path) return std::unexpected(path.error());
  auto bytes = fs::read_file_if_exists(*path);
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  if (!*bytes) return ManifestMap{};
  auto media = parse_manifest(**bytes);
  return media ? std::move(*media) : ManifestMap{};
}

std::string manifest_text(const ManifestMap& media) {
  Json items = Json::object();
  for (const auto& [id, entry] : media) items[id] = entry_json(entry);
  return json::write_pretty(Json{{"media", std::move(items)}});
}

VideoResult<std::monostate> write_manifest(const VideoStore& store, std::string_view project_id,
                                           const ManifestMap& media) {
  auto path = manifest_path(store, project_id);
  if (!path) return std::unexpected(path.error());
  auto temp = *path;
  temp.replace_extension("json.part");
  const auto text = manifest_text(media);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(io_error(fs::errno_text(errno)));
  if (auto w = write_all_bytes(fd.get(), text); !w) return std::unexpected(io_error(w.error()));
  while (::fsync(fd.get()) != 0)
    if (errno != EINTR) return std::unexpected(io_error(fs::errno_text(errno)));
  fd.reset();
  set_aside_unreadable(store, *path);
  if (::rename(temp.c_str(), path->c_str()) != 0) return std::unexpected(io_error(fs::errno_text(errno)));
  UniqueFd folder(::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return std::monostate{};
}

void manifest_map_insert(ManifestMap& media, std::string id, MediaEntry entry) {
  media.insert_or_assign(std::move(id), std::move(entry));
}

VideoResult<std::monostate> add_media_entry(VideoStore& store, std::string_view project_id, std::string media_id,
                                            MediaEntry entry) {
  std::lock_guard lock(store.manifest_lock);
  auto media = read_manifest(store, project_id);
  if (!media) return std::unexpected(media.error());
  manifest_map_insert(*media, std::move(media_id), std::move(entry));
  return write_manifest(store, project_id, *media);
}

VideoResult<MediaEntry> find_media_entry(const VideoStore& store, std::string_view project_id,
                                         std::string_view media_id) {
  if (!is_uuid(media_id)) return std::unexpected(invalid_id_error());
  auto media = read_manifest(store, project_id);
  if (!media) return std::unexpected(media.error());
  auto it = media->find(std::string(media_id));
  if (it == media->end()) return std::unexpected(VideoPathError{VideoPathErrorKind::not_on_this_mac, {}});
  return clone_media_entry(it->second);
}

VideoResult<std::filesystem::path> media_source_path(const VideoStore& store, std::string_view project_id,
                                                     std::string_view media_id) {
  auto entry = find_media_entry(store, project_id, media_id);
  if (!entry) return std::unexpected(entry.error());
  if (const auto* ref = std::get_if<ReferenceOriginal>(&entry->original)) return std::filesystem::path(ref->path);
  const auto& copy = std::get<CopyOriginal>(entry->original);
  auto ext = media_extension("x." + copy.ext);
  return *project_dir(store, project_id) / "media" / fmt::format("{}.{}", media_id, ext);
}

VideoResult<std::filesystem::path> present_media_source_path(const VideoStore& store, std::string_view project_id,
                                                             std::string_view media_id) {
  auto entry = find_media_entry(store, project_id, media_id);
  if (!entry) return std::unexpected(entry.error());
  const auto* ref = std::get_if<ReferenceOriginal>(&entry->original);
  if (!ref) return media_source_path(store, project_id, media_id);
  std::error_code ec;
  const bool regular = std::filesystem::is_regular_file(ref->path, ec);
  const auto size = regular ? std::filesystem::file_size(ref->path, ec) : 0;
  if (!regular || ec || size != entry->size_bytes)
    return std::unexpected(VideoPathError{VideoPathErrorKind::not_on_this_mac, {}});
  return std::filesystem::path(ref->path);
}

std::string media_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  auto dot = name.rfind('.');
  std::string ext;
  if (dot != std::string::npos && dot != 0) ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) ext.clear();
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool ok = !ext.empty() && ext.size() <= 8;
  for (char c : ext) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
  return ok ? ext : "bin";
}

uint64_t folder_size(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  uint64_t total = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto status = it->symlink_status(ec);
    if (ec) continue;
    if (std::filesystem::is_directory(status)) {
      total += folder_size(it->path());
    } else if (std::filesystem::is_regular_file(status)) {
      auto size = it->file_size(ec);
      if (!ec) total += size;
    }
  }
  return total;
}

MediaEntry clone_media_entry(const MediaEntry& entry) { return entry; }

}  // namespace pellakin::desktop::video
