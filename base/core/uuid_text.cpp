#include "base/core/uuid_text.hpp"

namespace pellakin {
namespace {

bool uuid_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_hyphenated_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? t[i] != '-' : !uuid_hex_digit(t[i])) return false;
  }
  return true;
}

bool is_uuid_text(std::string_view t) {
  if (t.size() == 32) {
    for (char c : t)
      if (!uuid_hex_digit(c)) return false;
    return true;
  }
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return is_hyphenated_uuid(t.substr(1, 36));
  if (t.starts_with("urn:uuid:")) return is_hyphenated_uuid(t.substr(9));
  return is_hyphenated_uuid(t);
}

std::optional<std::string> canonical_uuid(std::string_view t) {
  if (!is_uuid_text(t)) return std::nullopt;
  if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
  std::string out;
  out.reserve(36);
  for (char c : t) {
    if (!uuid_hex_digit(c)) continue;
    if (out.size() == 8 || out.size() == 13 || out.size() == 18 || out.size() == 23) out.push_back('-');
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace pellakin
