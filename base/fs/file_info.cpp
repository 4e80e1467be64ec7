#include "base/fs/file_info.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace pellakin::fs {

bool tool_file_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::filesystem::path> first_existing_path(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return found->pw_name;
  return fmt::format("uid {}", uid);
}

std::optional<std::string> other_users_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return std::nullopt;
  return user_name(st.st_uid);
}

std::optional<std::string> other_users_folder_on_the_way(const std::filesystem::path& folder) {
  for (auto at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      auto owner = other_users_owner(at);
      if (!owner || ::access(at.c_str(), W_OK | X_OK) == 0) return std::nullopt;
      return fmt::format("{} belongs to {}, not to this user", at.string(), *owner);
    }
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<std::string> missing_home_above(const std::filesystem::path& folder) {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  const std::filesystem::path home_path = std::filesystem::path(home).lexically_normal();
  auto [home_end, folder_at] = std::mismatch(home_path.begin(), home_path.end(), folder.begin(), folder.end());
  // A trailing "/" of HOME leaves one empty part.
  if (home_end != home_path.end() && !(std::next(home_end) == home_path.end() && home_end->empty())) return std::nullopt;
  struct stat st {};
  if (::stat(home_path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return fmt::format("the home folder {} (HOME) is not a folder", home_path.string());
  }
  if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  return fmt::format("the home folder {} (HOME) does not exist", home_path.string());
}

}  // namespace pellakin::fs
