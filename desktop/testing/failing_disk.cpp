#include "desktop/testing/failing_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/fs/fd.hpp"
#include "base/process/process.hpp"

namespace pellakin::desktop::testing {
namespace {

// The program's words when it did not end well, else empty.
std::string run_tool(std::vector<std::string> argv, bool one_is_fine = false) {
  process::Command command(argv.front());
  command.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  command.std_in(process::Stdio::null);
  auto ran = process::run(std::move(command));
  if (!ran) return ran.error();
  const int code = ran->status.signal == 0 ? ran->status.code : -1;
  if (code == 0 || (one_is_fine && code == 1)) return {};
  return fmt::format("{} ended with {}: {}", argv.front(), code, ran->err);
}

}  // namespace

FailingDisk::FailingDisk(const std::filesystem::path& at, std::uint64_t bytes)
    : at_(at), image_(image_dir_.path() / "disk.img") {
  if (::geteuid() != 0) {
    unavailable_ = "a loop device needs root";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(at_, ec);
  {
    UniqueFd fd(::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
      unavailable_ = fmt::format("no image file: {}", std::strerror(errno));
      return;
    }
  }
  if (unavailable_ = run_tool({"mkfs.ext4", "-q", "-F", image_.string()}); !unavailable_.empty()) return;
  mount_image();
}

FailingDisk::~FailingDisk() {
  // A lazy unmount: the loop device goes with the file system's last user.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

bool FailingDisk::mount_image() {
  // mount(8) sets the loop device up and lets it go with the file system.
  unavailable_ = run_tool({"mount", "-o", "loop,errors=remount-ro", image_.string(), at_.string()});
  mounted_ = unavailable_.empty();
  if (mounted_) ::chmod(at_.c_str(), 0700);
  return mounted_;
}

void FailingDisk::turn_read_only() {
  UniqueFd folder(::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::syncfs(folder.get());
  struct stat st {};
  if (::stat(at_.c_str(), &st) != 0) return;
  // The block device's name from its number: /sys/dev/block/MAJ:MIN leads to .../loopN.
  std::error_code ec;
  const auto device =
      std::filesystem::read_symlink(fmt::format("/sys/dev/block/{}:{}", major(st.st_dev), minor(st.st_dev)), ec);
  if (ec) return;
  UniqueFd trigger(::open(fmt::format("/sys/fs/ext4/{}/trigger_fs_error", device.filename().string()).c_str(),
                          O_WRONLY | O_CLOEXEC));
  if (trigger) (void)!::write(trigger.get(), "1", 1);
}

bool FailingDisk::repair() {
  if (mounted_ && ::umount2(at_.c_str(), MNT_DETACH) != 0) {
    unavailable_ = fmt::format("the disk could not be unmounted: {}", std::strerror(errno));
    return false;
  }
  mounted_ = false;
  // Checked and mounted as a copy: a mount namespace made meanwhile (by any program of the
  // machine) keeps the turned file system alive, and a mount of its own device would get it back.
  const auto turned = image_;
  image_ = image_dir_.path() / ("disk-" + std::to_string(++repairs_) + ".img");
  if (unavailable_ = run_tool({"cp", "--sparse=always", turned.string(), image_.string()}); !unavailable_.empty())
    return false;
  std::error_code ec;
  std::filesystem::remove(turned, ec);
  // e2fsck's 1: errors were corrected.
  if (unavailable_ = run_tool({"e2fsck", "-p", image_.string()}, true); !unavailable_.empty()) return false;
  return mount_image();
}

}  // namespace pellakin::desktop::testing
