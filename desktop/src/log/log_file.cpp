#include "desktop/src/log/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs/file_info.hpp"
#include "base/fs/files.hpp"
#include "base/fs/write_all.hpp"

namespace pellakin::desktop {
namespace {

namespace stdfs = std::filesystem;
}  // namespace

Result<UniqueFd> open_log_file(const stdfs::path& folder) {
  auto path = folder / "desktop.log";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(fs::errno_text(errno));
  (void)::fchmod(fd.get(), 0600);
  return fd;
}

LogFile LogFile::open(const std::optional<stdfs::path>& folder, int echo_fd) {
  LogFile log;
  log.echo_fd_ = echo_fd;
  if (!folder) return log;
  auto refused = [&](const std::string& cause) {
    log.failure_ = fmt::format("Corvessa cannot write its log in {}: {}.", folder->string(), cause);
    return std::move(log);
  };
  std::error_code ec;
  stdfs::create_directories(*folder, ec);
  if (ec) {
    auto cause = fs::missing_home_above(*folder);
    if (!cause) cause = fs::other_users_folder_on_the_way(*folder);
    return refused(cause ? *cause : ec.message());
  }
  (void)::chmod(folder->c_str(), 0700);
  auto fd = open_log_file(*folder);
  if (!fd) {
    // A folder or log a start as another user (root, under sudo) made.
    if (auto owner = fs::other_users_owner(*folder))
      return refused(fmt::format("it belongs to {}, not to this user", *owner));
    if (auto owner = fs::other_users_owner(*folder / "desktop.log"))
      return refused(fmt::format("{} belongs to {}, not to this user", (*folder / "desktop.log").string(), *owner));
    return refused(fd.error());
  }
  struct stat st {};
  log.written_ = ::fstat(fd->get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  log.file_ = std::move(*fd);
  log.folder_ = folder;
  return log;
}

void LogFile::rotate() {
  auto current = *folder_ / "desktop.log";
  if (::rename(current.c_str(), (*folder_ / "desktop.1.log").c_str()) != 0) {
    // desktop.log is gone when an earlier rotation renamed it but could not open a new one: the
    // open handle is desktop.1.log already, so only the new file is missing.
    if (errno != ENOENT) return;
  }
  auto fresh = open_log_file(*folder_);
  if (!fresh) return;  // tried again before the next record
  file_ = std::move(*fresh);
  written_ = 0;
}

void LogFile::write(std::string_view record) {
  (void)fs::write_all(echo_fd_, record);
  if (!folder_) return;
  if (written_ > 0 && written_ + record.size() > kLimit) rotate();
  if (!fs::write_all(file_.get(), record)) {
    file_.reset();
    folder_.reset();
    return;
  }
  written_ += record.size();
}

}  // namespace pellakin::desktop
