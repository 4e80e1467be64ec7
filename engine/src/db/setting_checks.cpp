#include "engine/src/db/setting_checks.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/text/utf8.hpp"

namespace pellakin::db {
namespace {

// The root and the system's folders, and everything below some of them.
bool is_system_place(const std::filesystem::path& folder) {
  static constexpr std::array<std::string_view, 24> exact = {
      "/",     "/bin",  "/boot",  "/dev",         "/etc",    "/home",   "/lib",          "/lib32",
      "/lib64", "/libx32", "/media", "/mnt",      "/opt",    "/proc",   "/root",         "/run",
      "/sbin", "/srv",  "/sys",   "/tmp",         "/usr",    "/var",    "/Applications", "/Users"};
  static constexpr std::array<std::string_view, 17> trees = {
      "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/sbin", "/sys", "/usr",
      "/System", "/Library", "/private", "/cores", "/Volumes"};
  const std::string s = folder.string();
  for (auto e : exact)
    if (s == e) return true;
  for (auto t : trees)
    if (s == t || (s.starts_with(t) && s.size() > t.size() && s[t.size()] == '/')) return true;
  return false;
}

constexpr std::size_t kModelNameMax = 200;
constexpr std::string_view kEfforts[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};

}  // namespace

Status check_browser_path(const std::string& path) {
  if (!path.starts_with('/')) return fail("Browser path must be an absolute path");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
    return fail("Browser path must be an executable file");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail("Browser path must not be writable by other users");
  return {};
}

Result<std::string> check_worktrees_dir(const std::string& path) {
  if (!path.starts_with('/')) return fail("Worktrees folder must be an absolute path");
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec)) return fail("Worktrees folder not found");
  if (is_system_place(canonical)) return fail("Worktrees folder must not be a system folder");
  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0 || st.st_uid != ::geteuid())
    return fail("Worktrees folder must be owned by you");
  return canonical.string();
}

Status check_model_name(std::string_view model) {
  if (model.size() > kModelNameMax) return failf("Model name is too long (at most {} bytes)", kModelNameMax);
  if (text::trim(model).starts_with('-')) return fail("Model name must not start with \"-\"");
  return {};
}

Result<std::optional<std::string>> check_effort(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.empty()) return std::optional<std::string>();
  if (std::find(std::begin(kEfforts), std::end(kEfforts), t) == std::end(kEfforts)) return fail("Invalid effort");
  return std::optional<std::string>(std::string(t));
}

bool is_time_zone_name(std::string_view tz) {
  if (tz.empty() || tz.size() > 64 || tz.find("..") != std::string_view::npos || tz.starts_with('/')) return false;
  return std::all_of(tz.begin(), tz.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
           c == '-' || c == '/';
  });
}

}  // namespace pellakin::db
