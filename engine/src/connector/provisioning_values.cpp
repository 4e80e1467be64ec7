#include "engine/src/connector/provisioning_values.hpp"

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent_record/field_checks.hpp"

namespace pellakin::connector {
namespace {

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Control characters (also 127 to 159) and white space, Unicode spaces included.
bool has_control_or_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t cp = text::next_code_point(text, at);
    if (cp < 32 || (cp >= 127 && cp <= 159) || text::is_unicode_space(cp)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> effort_word(const std::optional<Json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  for (auto word : agent::kEffortWords)
    if (text == word) return text;
  return std::nullopt;
}

std::string agent_kind_word(const std::optional<Json>& value) {
  if (value && value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (text == "lead" || text == "coding") return text;
  }
  return "standard";
}

std::string access_word(const std::optional<std::string>& text, bool allow_full) {
  if (!text) return "edit";
  std::string word(text::trim(*text));
  if (word.empty() || (word == "full" && !allow_full)) return "edit";
  return word;
}

std::string identifier_chars(std::string_view text) {
  std::string out;
  for (char c : text)
    if (identifier_char(c)) out += c;
  return out;
}

bool usable_mcp_address(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  auto scheme = url.substr(0, sep);
  auto rest = url.substr(sep + 3);
  if (rest.empty() || has_control_or_space(url) || rest.find('@') != std::string_view::npos) return false;
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (scheme == "https") return !authority.empty();
  if (scheme != "http") return false;
  std::string_view host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::string connector_mcp_name(const std::optional<std::string>& server_name, std::string_view remote_id) {
  std::string prefix = identifier_chars(server_name.value_or(""));
  if (prefix.empty()) prefix = "corvessa";
  std::string id;
  for (char c : remote_id)
    if (c != '-') id += c;
  std::string suffix = text::ascii_lower(identifier_chars(id)).substr(0, 8);
  if (suffix.empty()) suffix = "agent";
  if (prefix.size() > 31 - suffix.size()) prefix.resize(31 - suffix.size());
  return prefix + "-" + suffix;
}

std::vector<std::string> texts_without(const std::vector<std::string>& texts, std::string_view drop) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (t != drop) out.push_back(t);
  return out;
}

}  // namespace pellakin::connector
