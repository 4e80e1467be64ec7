#include "engine/src/agent_record/folder_rules.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <vector>

#include "base/fs/file_info.hpp"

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

bool is_socket_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::optional<std::string> other_users_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) return std::nullopt;
  const uid_t me = ::geteuid();
  if (st.st_uid == me) return std::nullopt;
  const std::string owner = fs::user_name(st.st_uid);
  const std::string engine = fs::user_name(me);
  return fmt::format(
      "The folder {} belongs to {}, not to {} whom the engine runs as: its agent's runs cannot write there, it gets "
      "no checkpoint, and git refuses it as another user's. Run the engine as {}, or choose a folder of {}'s.",
      folder.string(), owner, engine, owner, engine);
}

}  // namespace pellakin::agent
