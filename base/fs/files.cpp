#include "base/fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/fs/fd.hpp"
#include "base/fs/regular_file.hpp"

namespace pellakin::fs {

std::string errno_text(int err) { return std::strerror(err); }

namespace {

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd, std::uint64_t max_bytes = UINT64_MAX) {
  std::string out;
  if (!read_up_to(fd, max_bytes, out)) return fail(errno_text(errno));
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  return read_all(fd.get());
}

Result<std::optional<std::string>> read_regular_file_within(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Non-blocking, so that a FIFO's open does not wait for a writer; the kind is then taken from
  // what was opened, not from an earlier look at the name.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_text(errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return failf("{} bytes, more than the {} it may hold", st.st_size, max_bytes);
  // One byte past the bound is enough to tell a file that grew since.
  auto text = read_all(fd.get(), max_bytes);
  if (!text) return std::unexpected(text.error());
  if (text->size() > max_bytes) return failf("more than the {} bytes it may hold", max_bytes);
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path) {
  return read_regular_file_within(path, UINT64_MAX);
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  auto r = read_file(path);
  if (r) return std::optional<std::string>(std::move(*r));
  if (errno == ENOENT) return std::optional<std::string>();
  return std::unexpected(r.error());
}

namespace {

Status write_through_partial(const std::filesystem::path& path, std::string_view content, int mode, bool flush) {
  std::filesystem::path partial = path;
  partial += ".partial";
  UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(errno_text(errno));
  ::fchmod(fd.get(), static_cast<mode_t>(mode));
  if (auto w = write_all(fd.get(), content); !w) {
    ::unlink(partial.c_str());
    return w;
  }
  if (flush && ::fsync(fd.get()) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return fail(errno_text(err));
  }
  fd.reset();
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(partial.c_str());
    return fail(errno_text(err));
  }
  return {};
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view content, int mode) {
  return write_through_partial(path, content, mode, true);
}

Status write_file_replacing(const std::filesystem::path& path, std::string_view content, int mode) {
  return write_through_partial(path, content, mode, false);
}

namespace {
std::atomic<uint64_t> g_state_writes{0};
}  // namespace

std::filesystem::path state_temp_path(const std::filesystem::path& path, uint64_t n) {
  auto temp = path;
  temp.replace_extension(fmt::format("tmp{}-{}", ::getpid(), n));
  return temp;
}

Status write_state_file(const std::filesystem::path& path, std::string_view content) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ec.message());
  }
  const auto temp = state_temp_path(path, g_state_writes.fetch_add(1));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text(errno));
  auto undo = [&](int err) -> Status {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(errno_text(err));
  };
  if (auto w = write_all(fd.get(), content); !w) {
    fd.reset();
    ::unlink(temp.c_str());
    return w;
  }
  while (::fsync(fd.get()) != 0)
    if (errno != EINTR) return undo(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return undo(errno);
  fd.reset();
  UniqueFd folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return {};
}

Status append_file(const std::filesystem::path& path, std::string_view content, int mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (!fd) return fail(errno_text(errno));
  return write_all(fd.get(), content);
}

Status create_dirs(const std::filesystem::path& path, int mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto r = create_dirs(path.parent_path(), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return fail(errno_text(errno));
  return {};
}

}  // namespace pellakin::fs
