#include "desktop/src/files/disk_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include "base/crypto/sha256.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file_info.hpp"
#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::desktop::files {

namespace {

// The path itself or its nearest existing ancestor; none when nothing of it exists.
std::optional<std::string> nearest_existing(const std::filesystem::path& path) {
  std::string at = path.string();
  if (at.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0) {
    // A relative path of which nothing exists ends at an empty parent instead of looping.
    std::string parent = std::filesystem::path(at).parent_path().string();
    if (parent.empty() || parent == at) return std::nullopt;
    at = std::move(parent);
  }
  return at;
}

}  // namespace

uint64_t free_disk_bytes(const std::filesystem::path& path) {
  const auto at = nearest_existing(path);
  if (!at) return 0;
  struct statvfs vfs {};
  if (::statvfs(at->c_str(), &vfs) != 0) return 0;
  uint64_t blocks = vfs.f_bavail, fragment = vfs.f_frsize;
  if (fragment != 0 && blocks > std::numeric_limits<uint64_t>::max() / fragment)
    return std::numeric_limits<uint64_t>::max();
  return blocks * fragment;
}

bool disk_read_only(const std::filesystem::path& path) {
  const auto at = nearest_existing(path);
  if (!at) return false;
  // A file without a name, gone with its descriptor: the disk is asked for a write and keeps none.
  if (UniqueFd probe(::open(at->c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)); probe) return false;
  if (errno == EROFS) return true;
  // A file system without such files, or a folder this user may not write, still tells a mount's flag.
  struct statvfs vfs {};
  return ::statvfs(at->c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(fs::errno_text(errno));
  crypto::Sha256 digest;
  std::string buffer(1 << 20, '\0');
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fs::errno_text(errno));
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  auto bytes = std::move(digest).finish();
  std::string hex;
  for (uint8_t b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

uint64_t restored_bytes(const std::filesystem::path& folder, const std::vector<RestorePiece>& pieces) {
  uint64_t total = 0;
  for (const auto& piece : pieces) {
    auto size = fs::regular_file_size(folder / fmt::format("part-{:04}.mp4", piece.index));
    if (size) total += std::min(*size, piece.expected_size);
  }
  return total;
}

std::optional<std::string> entry_name_text(const std::filesystem::directory_entry& entry) {
  std::string name = entry.path().filename().native();
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace pellakin::desktop::files
