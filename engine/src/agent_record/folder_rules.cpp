#include "engine/src/agent_record/folder_rules.hpp"

#include <array>
#include <string_view>

namespace pellakin::agent {

bool is_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.lexically_normal();
  auto f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

std::filesystem::path canonical_or_written(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  return ec ? path : real;
}

std::filesystem::path weakly_canonical_or_written(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

bool is_system_folder(const std::filesystem::path& canonical) {
  // The folders themselves and everything below them.
  static constexpr std::array<std::string_view, 13> whole = {"/bin", "/sbin", "/usr", "/etc",   "/dev",
                                                             "/proc", "/sys", "/boot", "/lib", "/lib64",
                                                             "/System", "/private/etc", "/private/var/db"};
  // Only the folders themselves: users keep their work below them.
  static constexpr std::array<std::string_view, 10> only = {"/",     "/Library", "/private", "/var",   "/opt",
                                                            "/Users", "/home",   "/tmp",     "/Volumes", "/Applications"};
  auto p = canonical.lexically_normal();
  std::string text = p.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  for (auto f : only) {
    if (text == f) return true;
  }
  for (auto f : whole) {
    if (is_inside_folder(text, std::filesystem::path(f))) return true;
  }
  return false;
}

}  // namespace pellakin::agent
