#include "engine/src/workspace/workspace_paths.hpp"

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/relative_path.hpp"

namespace pellakin::workspace {

namespace {

struct MediaRow {
  std::string_view extension;
  MediaType type;
};

constexpr MediaRow media_rows[] = {
    {"png", {"image", "image/png"}},      {"jpg", {"image", "image/jpeg"}},  {"jpeg", {"image", "image/jpeg"}},
    {"gif", {"image", "image/gif"}},      {"webp", {"image", "image/webp"}}, {"svg", {"image", "image/svg+xml"}},
    {"bmp", {"image", "image/bmp"}},      {"mp3", {"audio", "audio/mpeg"}},  {"wav", {"audio", "audio/wav"}},
    {"ogg", {"audio", "audio/ogg"}},      {"oga", {"audio", "audio/ogg"}},   {"m4a", {"audio", "audio/mp4"}},
    {"flac", {"audio", "audio/flac"}},    {"mp4", {"video", "video/mp4"}},   {"m4v", {"video", "video/mp4"}},
    {"mov", {"video", "video/quicktime"}}, {"webm", {"video", "video/webm"}},
};

}  // namespace

Json workspace_entry_json(const WorkspaceEntry& e, std::string_view name_key) {
  Json o = Json::object();
  o[std::string(name_key)] = e.name;
  o["kind"] = std::string(e.kind);
  o["size"] = e.size ? Json(*e.size) : Json(nullptr);
  o["modifiedAt"] = e.modified_at ? Json(*e.modified_at) : Json(nullptr);
  return o;
}

bool inside_root(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

Result<std::string> resolve_workspace_path(const std::string& root, std::string_view relative) {
  if (auto ok = chat::check_relative_path(root, relative); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(root) / std::string(relative), ec);
  if (ec) return fail("File not found");
  std::string out = canonical.string();
  if (!inside_root(out, root)) return fail(std::string(outside_root_text));
  return out;
}

std::optional<MediaType> mime_by_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string extension = text::ascii_lower(text::lossy_utf8(name.substr(dot + 1)));
  for (const auto& row : media_rows) {
    if (row.extension == extension) return row.type;
  }
  return std::nullopt;
}

std::optional<int64_t> modified_millis(const struct stat& st) {
  const int64_t seconds = st.st_mtim.tv_sec;
  if (seconds < 0) return std::nullopt;
  if (seconds > std::numeric_limits<int64_t>::max() / 1000 - 1) return std::nullopt;
  return seconds * 1000 + st.st_mtim.tv_nsec / 1000000;
}

WorkspaceEntry entry_from_stat(std::string name, const struct stat& st) {
  WorkspaceEntry e;
  e.name = std::move(name);
  e.kind = S_ISDIR(st.st_mode) ? "dir" : "file";
  if (S_ISREG(st.st_mode)) e.size = static_cast<uint64_t>(st.st_size);
  e.modified_at = modified_millis(st);
  return e;
}

WorkspaceEntry missing_entry(std::string name) {
  WorkspaceEntry e;
  e.name = std::move(name);
  e.kind = "missing";
  return e;
}

std::string entry_list_json(const std::vector<WorkspaceEntry>& items, bool truncated) {
  Json list = Json::array();
  for (const auto& e : items) list.push_back(workspace_entry_json(e));
  Json o = Json::object();
  o["items"] = std::move(list);
  o["truncated"] = truncated;
  return json::write(o);
}

}  // namespace pellakin::workspace
