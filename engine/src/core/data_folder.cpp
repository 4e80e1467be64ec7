#include "engine/src/core/data_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/fs/file_info.hpp"
#include "base/text/shell_word.hpp"
#include "base/fs/files.hpp"

namespace pellakin::core {
namespace {

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> default_data_dir() {
  if (auto v = env_nonempty("PELLAKIN_DATA_DIR")) return std::filesystem::path(*v);
#ifdef __APPLE__
  if (auto home = env_nonempty("HOME")) {
    return std::filesystem::path(*home) / "Library/Application Support" / "com.pellakin.app";
  }
#else
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (auto xdg = env_nonempty("XDG_DATA_HOME"); xdg && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "com.pellakin.app";
  }
  if (auto home = env_nonempty("HOME")) return std::filesystem::path(*home) / ".local/share" / "com.pellakin.app";
#endif
  return std::nullopt;
}

std::string serve_command_for(const std::filesystem::path& data_dir) {
  if (data_dir == default_data_dir()) return "pellakin serve";
  return "pellakin serve --data-dir " + text::shell_word(data_dir.string());
}

Result<UniqueFd> lock_serve_folder(const std::filesystem::path& data_dir) {
  auto path = data_dir / "serve.lock";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return failf("Could not open {}: {}", path.string(), fs::errno_text(errno));
  while (::fchmod(fd.get(), 0600) != 0 && errno == EINTR) {
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return failf("{} {}", another_serve_text, data_dir.string());
  }
  return fd;
}

Status secure_data_folder(const std::filesystem::path& data_dir) {
  if (::chmod(data_dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Made by a start as another user (root, most often): "Operation not permitted" would not say so.
    if (auto owner = fs::other_users_owner(data_dir)) return failf("it belongs to {}, not to this user", *owner);
    return fail(fs::errno_text(err));
  }
  auto db = data_dir / "pellakin.sqlite3";
  UniqueFd fd(::open(db.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  // The folder is fine here: the file is what the user must look at. One a start as another user
  // left (root's, under `sudo -E`) is named with its owner, its write-ahead files too.
  const int err = fd ? 0 : errno;
  if (auto owner = err == EACCES ? fs::other_users_owner(db) : std::nullopt)
    return failf("{} belongs to {}, not to this user", db.string(), *owner);
  if (!fd) return failf("{}: {}", db.string(), fs::errno_text(err));
  for (const char* companion : {"-wal", "-shm"}) {
    const auto path = data_dir / ("pellakin.sqlite3" + std::string(companion));
    if (::access(path.c_str(), R_OK | W_OK) == 0 || errno != EACCES) continue;
    if (auto owner = fs::other_users_owner(path))
      return failf("{} belongs to {}, not to this user", path.string(), *owner);
  }
  return {};
}

Status prepare_data_folder(const std::filesystem::path& data_dir) {
  if (Status made = fs::create_dirs(data_dir, 0700); !made) {
    auto cause = fs::missing_home_above(data_dir);
    if (!cause) cause = fs::other_users_folder_on_the_way(data_dir);
    return failf("could not create {}: {}", data_dir.string(), cause ? *cause : made.error());
  }
  if (Status secured = secure_data_folder(data_dir); !secured) {
    return failf("cannot use {} as the data folder: {}", data_dir.string(), secured.error());
  }
  return {};
}

void sweep_transfer_leftovers(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir, ec), end;
  if (ec) return;
  std::vector<std::filesystem::path> doomed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.starts_with("export-tmp-") && !name.starts_with("import-tmp-")) continue;
    auto st = it->symlink_status(ec);
    if (ec) continue;
    if (std::filesystem::is_directory(st) || std::filesystem::is_symlink(st)) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) std::filesystem::remove_all(p, ec);
}

void remove_work_folders(const std::filesystem::path& data_dir) {
  std::error_code ec;
  for (const char* name : {"run", "hook-state", "tool-output"}) std::filesystem::remove_all(data_dir / name, ec);
}

}  // namespace pellakin::core
