#include "engine/src/pipeline/workspace_snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <vector>

#include "base/crypto/sha256.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::pipeline {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<std::string_view, 16> skipped_folders = {
    ".git",  ".pellakin",     "node_modules", "target",      ".next", ".nuxt", ".svelte-kit", ".turbo",
    ".cache", ".parcel-cache", "__pycache__",  ".venv",       "venv",  ".gradle", ".pnpm-store", ".yarn"};

bool skipped_folder(std::string_view name) {
  for (auto s : skipped_folders) {
    if (s == name) return true;
  }
  return false;
}

unsigned __int128 mtime_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
}

std::string link_target(const std::string& path) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) return text::lossy_utf8(std::string_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::optional<std::array<uint8_t, 32>> file_digest(const stdfs::path& file, uint64_t limit) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  crypto::Sha256 sha;
  std::array<char, 65536> buf;
  uint64_t total = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > limit) {
      ok = false;
      break;
    }
    sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return std::move(sha).finish();
}

WorkspaceSnapshot workspace_snapshot(const stdfs::path& folder, bool digests, const WalkLimits& limits) {
  const auto start = Clock::now();
  WorkspaceSnapshot snap;
  uint64_t digested = 0;
  std::vector<std::pair<std::string, std::string>> stack{{folder.string(), ""}};
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (struct dirent* item = ::readdir(d)) {
      std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      if (Clock::now() - start >= limits.walk_time || snap.entries.size() >= limits.entries) {
        ::closedir(d);
        snap.truncated = true;
        return snap;
      }
      if (!text::is_valid_utf8(name)) continue;
      std::string full = dir + "/" + std::string(name);
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) continue;
      std::string rel = prefix + std::string(name);
      SnapshotEntry entry;
      if (S_ISDIR(st.st_mode)) {
        if (!skipped_folder(name)) stack.emplace_back(full, rel + "/");
        continue;
      } else if (S_ISLNK(st.st_mode)) {
        entry.link = link_target(full);
      } else if (S_ISREG(st.st_mode)) {
        if (name == ".DS_Store") continue;
        uint64_t size = static_cast<uint64_t>(st.st_size);
        if (digests && size <= limits.digest_file && digested + size <= limits.digest_total &&
            Clock::now() - start < limits.digest_time) {
          digested += size;
          entry.digest = file_digest(full, limits.digest_file);
        }
      } else {
        continue;
      }
      entry.size = static_cast<uint64_t>(st.st_size);
      entry.mtime_ns = mtime_of(st);
      snap.entries[rel] = std::move(entry);
    }
    ::closedir(d);
  }
  return snap;
}

FolderChanges workspace_changes(const stdfs::path& folder, const WorkspaceSnapshot& before, const WalkLimits& limits) {
  WorkspaceSnapshot after = workspace_snapshot(folder, false, limits);
  const auto start = Clock::now();
  const bool cut = before.truncated || after.truncated;
  FolderChanges out;
  out.truncated = cut;
  uint64_t digested = 0;
  for (const auto& [path, now] : after.entries) {
    auto was = before.entries.find(path);
    if (was == before.entries.end()) {
      if (!cut) out.changes[path] = "added";
      continue;
    }
    const SnapshotEntry& old = was->second;
    if (old.link || now.link) {
      if (old.link && now.link && *old.link == *now.link) continue;
      out.changes[path] = "modified";
      continue;
    }
    if (old.size == now.size && old.mtime_ns == now.mtime_ns) continue;
    if (old.digest && now.size <= limits.digest_file && digested + now.size <= limits.digest_total &&
        Clock::now() - start < limits.walk_time) {
      digested += now.size;
      auto digest = file_digest(folder / path, limits.digest_file);
      if (digest && *digest == *old.digest) continue;
    }
    out.changes[path] = "modified";
  }
  if (!cut) {
    for (const auto& [path, old] : before.entries) {
      if (!after.entries.contains(path)) out.changes[path] = "deleted";
    }
  }
  return out;
}

}  // namespace pellakin::pipeline
