#include "desktop/src/platform/app_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace pellakin::desktop {
namespace {

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return std::filesystem::path(value) / "app.corvessa.desktop";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / fallback / "app.corvessa.desktop";
}

}  // namespace

std::optional<std::filesystem::path> app_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> app_data_folder_for_home(const std::string& home) {
  const char* value = std::getenv("XDG_DATA_HOME");
  if (value && *value == '/') return std::filesystem::path(value) / "app.corvessa.desktop";
  if (!home.starts_with('/')) return std::nullopt;
  return std::filesystem::path(home) / ".local/share/app.corvessa.desktop";
}

std::string passwd_home_text() {
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}
std::optional<std::filesystem::path> app_log_folder() { return xdg_folder("XDG_STATE_HOME", ".local/state"); }

}  // namespace pellakin::desktop
