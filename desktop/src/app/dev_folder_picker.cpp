#include "desktop/src/app/dev_folder_picker.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text/utf8.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/tray/engine_controls.hpp"
#include "desktop/src/window/native_dialogs.hpp"
#include "desktop/src/platform/app_folders.hpp"
#include "desktop/src/runner/engine_env.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"

namespace pellakin::desktop {
namespace {

namespace stdfs = std::filesystem;

// An absolute path's components, none for any other path or one with "." or "..".
std::optional<std::vector<std::string>> dev_folder_components(const stdfs::path& path) {
  const std::string text = path.string();
  if (!text.starts_with('/') || !text::is_valid_utf8(text)) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    std::string p = part.string();
    if (p.empty()) continue;  // a trailing "/"
    if (p == "." || p == "..") return std::nullopt;
    parts.push_back(std::move(p));
  }
  return parts;
}

// `inner` equals `outer` or lies inside it.
bool components_within(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  if (inner.size() < outer.size()) return false;
  for (size_t i = 0; i < outer.size(); ++i)
    if (inner[i] != outer[i]) return false;
  return true;
}

bool same_word_ignoring_case(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool is_system_folder(const std::string& first) {
  for (auto name : {"System", "usr",  "bin",   "sbin",  "etc",  "var",  "private", "Applications", "boot", "dev",
                    "lib",    "lib32", "lib64", "libx32", "proc", "root", "run",     "snap",         "srv",  "sys"})
    if (same_word_ignoring_case(first, name)) return true;
  return false;
}

// Folders holding whole disks, with the most components such a folder has: /Volumes/Disk,
// /mnt/disk, /media/disk and /media/<user>/<disk>.
bool is_disk_folder(const std::vector<std::string>& parts) {
  const std::string& first = parts.front();
  if (same_word_ignoring_case(first, "Volumes") || first == "mnt") return parts.size() <= 2;
  if (first == "media") return parts.size() <= 3;
  return false;
}

stdfs::path canonical_or_given(const stdfs::path& p) {
  std::error_code ec;
  auto resolved = stdfs::canonical(p, ec);
  return ec ? p : resolved;
}

// Resolved components of each folder; the root and unusable paths are left out.
std::vector<std::vector<std::string>> component_lists(const std::vector<stdfs::path>& folders) {
  std::vector<std::vector<std::string>> out;
  for (const auto& f : folders)
    if (auto parts = dev_folder_components(canonical_or_given(f)); parts && !parts->empty()) out.push_back(*parts);
  return out;
}


std::string folder_display_name(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  auto cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  return name.size() > 100 ? name.substr(0, 100) : name;
}

stdfs::path user_home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return home;
  return passwd_home_text();
}

void pick_dev_folder(Shell& shell, stdfs::path home, std::optional<stdfs::path> data_dir,
                     std::shared_ptr<runner::EngineSupervisor> supervisor, bool asked) {
  auto chosen = ask_folder_dialog(
      shell, asked ? "Corvessa asks: add a project folder for Dev" : "Add a project folder for Dev", home.string());
  if (chosen) {
    if (auto refusal = dev_folder_refusal(*chosen, home, data_dir)) {
      log::info(log::kApp, "agents: Dev's folder refused ({})", dev_folder_refusal_name(*refusal));
      show_warning_dialog(shell, "This folder cannot be used", dev_folder_refusal_text(*refusal));
    } else {
      std::error_code ec;
      const std::string folder = stdfs::canonical(*chosen, ec).string();
      Json line = Json::object();
      line["dev_folder_add"] = folder;
      line["type"] = "set";
      bool sent = supervisor->send_set_line(json::write_sorted(line) + "\n", runner::SetKind::DevFolder);
      log::info("corvessa_desktop_lib::runner::supervisor", "engine: project folder \"{}\" added (sent: {})",
                folder_display_name(folder), sent);
      if (!sent)
        show_warning_dialog(shell, "The folder was not set",
                            [](Shell& s) { return agents_not_running_text(s, "choose the folder again"); });
    }
  }
  g_dev_folder_picker_open = false;
}

}  // namespace

const char* dev_folder_refusal_name(DevFolderRefusal r) {
  static constexpr const char* kNames[] = {"NotAPlainPath", "WholeDisk", "Home",   "Library",
                                           "Hidden",        "NotAFolder", "System", "AppData"};
  return kNames[static_cast<int>(r)];
}

const char* dev_folder_refusal_text(DevFolderRefusal r) {
  static constexpr const char* kTexts[] = {
      "This folder's location cannot be used. Choose another folder.",
      "Dev cannot work on the whole disk. Choose one project folder.",
      "Dev cannot work in your whole home folder. Choose one folder inside it, like a project folder.",
      "Dev cannot work in the Library folder: apps keep their settings and data there. Choose a project folder.",
      "Dev cannot work in a hidden folder of your home folder: these hold settings and keys. Choose a project folder.",
      "This folder no longer exists. Choose another folder.",
      "Dev cannot work in a folder of the system or of your apps. Choose a project folder.",
      "Dev cannot work in the folder where Corvessa keeps its own data. Choose a project folder.",
  };
  return kTexts[static_cast<int>(r)];
}

DevFolderSurroundings dev_folder_surroundings() {
  DevFolderSurroundings around;
  auto env = runner::engine_env_filter(environ);
  const std::string& path = env["PATH"];
  for (std::size_t start = 0; start <= path.size();) {
    auto colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.starts_with('/')) around.program_folders.emplace_back(dir);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // The account list is read by one thread at a time (getpwent keeps its place globally).
  static std::mutex accounts_mutex;
  std::lock_guard lock(accounts_mutex);
  ::setpwent();
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  while (::getpwent_r(&entry, buffer, sizeof buffer, &found) == 0 && found) {
    if (found->pw_uid == ::getuid() || !found->pw_dir || found->pw_dir[0] != '/') continue;
    struct stat st {};
    // A shared folder such as /tmp given as an account's home is nobody's home.
    if (::stat(found->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX)) continue;
    around.other_homes.emplace_back(found->pw_dir);
  }
  ::endpwent();
  return around;
}

std::optional<DevFolderRefusal> classify_dev_folder(const stdfs::path& canonical, const stdfs::path& home,
                                                    const std::optional<stdfs::path>& data_dir,
                                                    const DevFolderSurroundings& around) {
  auto parts = dev_folder_components(canonical);
  if (!parts) return DevFolderRefusal::NotAPlainPath;
  if (parts->empty()) return DevFolderRefusal::WholeDisk;
  auto home_parts = dev_folder_components(home);
  if (!home_parts || home_parts->empty()) return DevFolderRefusal::NotAPlainPath;
  if (components_within(*home_parts, *parts)) return DevFolderRefusal::Home;
  // The folder of all home folders, like the one that holds this account's.
  if (parts->size() == 1 && (*parts)[0] == "home") return DevFolderRefusal::Home;
  if (data_dir) {
    auto data_parts = dev_folder_components(*data_dir);
    if (data_parts && !data_parts->empty() &&
        (components_within(*parts, *data_parts) || components_within(*data_parts, *parts)))
      return DevFolderRefusal::AppData;
  }
  for (const auto& program : component_lists(around.program_folders))
    if (components_within(*parts, program) || components_within(program, *parts)) return DevFolderRefusal::System;
  for (const auto& other : component_lists(around.other_homes))
    if (!components_within(*home_parts, other) && components_within(*parts, other)) return DevFolderRefusal::System;
  if (parts->size() >= 2 && (*parts)[0] == "opt" && ((*parts)[1] == "homebrew" || (*parts)[1] == "local"))
    return DevFolderRefusal::System;
  if (components_within(*parts, *home_parts)) {
    const std::string& below = (*parts)[home_parts->size()];
    if (same_word_ignoring_case(below, "Library")) return DevFolderRefusal::Library;
    if (below.starts_with('.')) return DevFolderRefusal::Hidden;
    return std::nullopt;
  }
  if (is_system_folder(parts->front())) return DevFolderRefusal::System;
  if (is_disk_folder(*parts)) return DevFolderRefusal::WholeDisk;
  return std::nullopt;
}

std::optional<DevFolderRefusal> dev_folder_refusal(const stdfs::path& chosen, const stdfs::path& home,
                                                   const std::optional<stdfs::path>& data_dir,
                                                   const DevFolderSurroundings& around) {
  std::error_code ec;
  const auto folder = stdfs::canonical(chosen, ec);
  if (ec || !stdfs::is_directory(folder, ec)) return DevFolderRefusal::NotAFolder;
  std::optional<stdfs::path> data;
  if (data_dir) data = canonical_or_given(*data_dir);
  return classify_dev_folder(folder, canonical_or_given(home), data, around);
}

std::optional<DevFolderRefusal> dev_folder_refusal(const stdfs::path& chosen, const stdfs::path& home,
                                                   const std::optional<stdfs::path>& data_dir) {
  return dev_folder_refusal(chosen, home, data_dir, dev_folder_surroundings());
}

void open_dev_folder_picker(Shell& shell, bool asked) {
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  stdfs::path home = user_home_folder();
  if (!supervisor || home.empty()) return;
  std::optional<stdfs::path> data_dir;
  if (auto app = shell.managed().get<AppState>()) data_dir = app->data_dir;
  if (g_dev_folder_picker_open.exchange(true)) return;
  Shell* target = &shell;
  std::thread([target, home, data_dir, supervisor, asked] { pick_dev_folder(*target, home, data_dir, supervisor, asked); })
      .detach();
}

}  // namespace pellakin::desktop
