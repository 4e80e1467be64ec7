#include "engine/src/rt/text_rules.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/core/random.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::rt {

namespace {

bool is_control(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

bool needs_escape(std::string_view name) {
  if (name == "." || name == "..") return true;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t cp = text::next_code_point(name, pos);
    if (cp == '/' || cp == '\\' || is_control(cp)) return true;
  }
  return false;
}

}  // namespace

std::string sanitize_attachment_name(std::string_view input) {
  std::string s = redact_secrets(input);
  auto cut = s.find_last_of("/\\");
  if (cut != std::string::npos) s = s.substr(cut + 1);
  std::string kept;
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t cp = text::next_code_point(s, pos);
    if (!is_control(cp)) text::append_code_point(kept, cp);
  }
  std::string name(text::trim(kept));
  if (name.empty() || name == "." || name == "..") return "file";
  if (name.size() <= 200 && text::char_count(name) <= 120) return name;
  std::string ext;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && text::char_count(std::string_view(name).substr(dot)) <= 16) {
    ext = name.substr(dot);
    name.resize(dot);
  }
  std::size_t max_chars = 120 - text::char_count(ext);
  std::size_t max_bytes = 200 - ext.size();
  std::size_t pos = 0, chars = 0;
  while (pos < name.size() && chars < max_chars) {
    std::size_t next = pos;
    text::next_code_point(name, next);
    if (next > max_bytes) break;
    pos = next;
    ++chars;
  }
  return name.substr(0, pos) + ext;
}

std::string escape_path_chars(std::string_view name) {
  if (name.empty() || !needs_escape(name)) return std::string(name);
  return sanitize_attachment_name(name);
}

std::string shown_path(std::string_view path) {
  std::string shown = text::replace_controls(path, "?");
  if (shown.size() <= 256) return shown;
  return std::string(text::truncate_bytes(shown, 253)) + "\u2026";
}

Result<std::string> url_argument(const Json* value) {
  if (!value || !value->is_string()) return fail("url must be a string");
  return value->get<std::string>();
}

std::string new_short_id(const std::vector<std::string>& existing) {
  while (true) {
    std::string id = uuid_v4_simple().substr(0, 8);
    if (id == "f0000000" || std::find(existing.begin(), existing.end(), id) != existing.end()) continue;
    return id;
  }
}

}  // namespace pellakin::rt
