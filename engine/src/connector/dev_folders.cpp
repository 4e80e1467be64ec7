#include "engine/src/connector/dev_folders.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::connector {
namespace {

bool is_lower_hex_id(const std::string& id) {
  if (id.size() != 8) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A path component as text; the root shows as "/".
std::string component_text(const std::filesystem::path& part) {
  if (part == "/") return "/";
  return text::lossy_utf8(part.native());
}

std::string display_path(const std::filesystem::path& path, const std::filesystem::path& home) {
  std::vector<std::filesystem::path> parts(path.begin(), path.end());
  std::vector<std::filesystem::path> home_parts(home.begin(), home.end());
  // A trailing separator leaves an empty last component; it names nothing.
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  while (!home_parts.empty() && home_parts.back().empty()) home_parts.pop_back();
  bool under_home = !home_parts.empty() && parts.size() >= home_parts.size() &&
                    std::equal(home_parts.begin(), home_parts.end(), parts.begin());
  std::string shown;
  if (under_home) {
    std::filesystem::path rest;
    for (std::size_t i = home_parts.size(); i < parts.size(); ++i) rest /= parts[i];
    shown = "~/" + text::lossy_utf8(rest.native());
  } else {
    std::size_t from = parts.size() > 2 ? parts.size() - 2 : 0;
    std::string joined;
    for (std::size_t i = from; i < parts.size(); ++i) {
      if (i > from) joined += '/';
      joined += component_text(parts[i]);
    }
    shown = "\u2026/" + joined;
  }
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < shown.size() && kept < 200;) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(shown, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) continue;
    out.append(shown, start, pos - start);
    ++kept;
  }
  return out;
}

// The label names the folder's chat, whose title is one line: the line separators go too.
bool is_label_control(char32_t cp) { return text::is_control_or_line_break(cp); }

}  // namespace

std::string path_label_80(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  std::string raw = text::lossy_utf8(name.native());
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < raw.size() && kept < 80;) {
    char32_t cp = text::next_code_point(raw, pos);
    if (is_label_control(cp)) continue;
    text::append_code_point(out, cp);
    ++kept;
  }
  return out;
}

std::optional<DevFolder> dev_folder_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto path = value.find("path");
  if (id == value.end() || !id->is_string() || path == value.end() || !path->is_string()) return std::nullopt;
  DevFolder f{id->get<std::string>(), path->get<std::string>()};
  if (!is_lower_hex_id(f.id) || f.path.empty()) return std::nullopt;
  return f;
}

std::vector<DevFolder> dev_folders(core::Core& core) {
  auto [list, single] = core.with_db([&](sqlite::Database& db) {
    auto read = [&](std::string_view key) -> std::optional<std::string> {
      auto v = db::read_setting(db, key);
      return v ? *v : std::nullopt;
    };
    return std::pair{read("connector.devFolders"), read("connector.devFolder")};
  });
  std::vector<DevFolder> out;
  if (list) {
    if (auto parsed = json::parse(*list); parsed && parsed->is_array()) {
      for (const auto& e : *parsed) {
        if (out.size() >= 20) break;
        if (auto f = dev_folder_from_json(e)) out.push_back(std::move(*f));
      }
      return out;
    }
  }
  if (single && !single->empty()) out.push_back({"f0000000", *single});
  return out;
}

std::optional<std::string> thread_dev_folder_id(core::Core& core, int64_t thread_id) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
    auto v = db.query_value<std::optional<std::string>>("SELECT dev_folder_id FROM threads WHERE id = ?1", thread_id);
    if (!v || !*v) return std::nullopt;
    return **v;
  });
}

std::optional<chat::Thread> find_thread(core::Core& core, bool wanted, int64_t thread_id) {
  if (!wanted) return std::nullopt;
  return core.with_db([&](sqlite::Database& db) -> std::optional<chat::Thread> {
    auto t = chat::load_thread(db, thread_id);
    return t ? *t : std::nullopt;
  });
}

bool worktree_ready(const chat::Thread& thread) {
  return thread.workspace_state == "ready" && thread.worktree_path.has_value();
}

std::string choose_thread_path(std::string_view workspace, const std::optional<chat::Thread>& thread) {
  if (thread && worktree_ready(*thread)) return *thread->worktree_path;
  return std::string(workspace);
}

std::filesystem::path canonical_home_folder() {
  const char* set = std::getenv("HOME");
  const char* home = set && *set ? set : "/var/empty";
  std::error_code ec;
  auto canonical = std::filesystem::canonical(home, ec);
  return ec ? std::filesystem::path(home) : canonical;
}

std::vector<Json> dev_folder_entries(const std::vector<DevFolder>& folders, const std::filesystem::path& home) {
  std::vector<Json> out;
  for (const auto& f : folders) {
    Json entry = Json::object();
    entry["id"] = f.id;
    entry["name"] = path_label_80(f.path);
    entry["path"] = display_path(f.path, home);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace pellakin::connector
