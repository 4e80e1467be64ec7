#include "engine/src/vault/vault_names.hpp"

namespace pellakin::vault {
namespace {

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool valid_secret_name(std::string_view name) {
  if (name.size() < 2 || name.size() > 40 || !upper(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!upper(c) && !digit(c) && c != '_') return false;
  }
  return true;
}

bool is_scoped_vault_name(std::string_view name) {
  if (name.size() < 12 || !name.starts_with("CV_") || name[11] != '_') return false;
  for (char c : name.substr(3, 8)) {
    if (!digit(c) && !(c >= 'A' && c <= 'F')) return false;
  }
  return valid_secret_name(name.substr(12));
}

std::optional<std::string> strip_vault_scope(std::string_view name) {
  if (!is_scoped_vault_name(name)) return std::nullopt;
  return std::string(name.substr(12));
}

std::optional<std::string> handoff_secret_name(std::string_view agent_id, std::string_view secret) {
  if (agent_id.size() < 8) return std::nullopt;
  std::string name = "CV_";
  for (char c : agent_id.substr(0, 8)) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if (!digit(c) && !(c >= 'A' && c <= 'F')) return std::nullopt;
    name += c;
  }
  name += '_';
  name += secret;
  return name;
}

}  // namespace pellakin::vault
