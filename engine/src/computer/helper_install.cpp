#include "engine/src/computer/helper_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "base/core/hex.hpp"
#include "base/core/random.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/fd.hpp"
#include "engine/src/computer/child_runner.hpp"
#include "engine/src/computer/real_computer.hpp"
#include "engine/src/computer/step_timings.hpp"

namespace pellakin::computer {
namespace {

namespace sfs = std::filesystem;

bool is_regular_no_follow(const sfs::path& path) {
  std::error_code ec;
  return sfs::symlink_status(path, ec).type() == sfs::file_type::regular;
}

Status make_executable(const sfs::path& path) {
  std::error_code ec;
  sfs::permissions(path, static_cast<sfs::perms>(0755), sfs::perm_options::replace, ec);
  if (ec) return fail(io_error_to_string(ec));
  return {};
}

// A fresh copy from the engine's own folder, renamed over the target only when it matches.
Result<sfs::path> install_from_bundle(const sfs::path& source, const sfs::path& target, std::string_view name,
                                      const std::vector<std::string>& digests) {
  const sfs::path temp = target.parent_path() / ("." + std::string(name) + "." + uuid_v4());
  auto failed = [&](std::string text) -> Result<sfs::path> {
    std::error_code ignored;
    sfs::remove(temp, ignored);
    return fail(std::move(text));
  };
  std::error_code ec;
  sfs::copy_file(source, temp, sfs::copy_options::overwrite_existing, ec);
  if (ec) return failed(io_error_to_string(ec));
  if (auto r = make_executable(temp); !r) return failed(r.error());
  // A copy that came with a download's quarantine mark would be refused by macOS.
  (void)::removexattr(temp.c_str(), "user.com.apple.quarantine");
  if (!file_matches_pin(temp, digests)) return failed(std::string(kHelperIntegrityFailed));
  sfs::rename(temp, target, ec);
  if (ec) return failed(io_error_to_string(ec));
  return target;
}

}  // namespace

Status ensure_private_dir(const sfs::path& folder) {
  std::error_code ec;
  sfs::create_directories(folder, ec);
  if (ec) return fail(io_error_to_string(ec));
  sfs::permissions(folder, sfs::perms::owner_all, sfs::perm_options::replace, ec);
  if (ec) return fail(io_error_to_string(ec));
  return {};
}

std::optional<FileFingerprint> file_fingerprint(const sfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileFingerprint{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                         static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                         static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

bool file_matches_pin(const sfs::path& path, const std::vector<std::string>& digests) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  crypto::Sha256 state;
  std::string piece(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    state.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  const std::string hex = hex_lower(crypto::digest_bytes(std::move(state).finish()));
  for (const auto& digest : digests) {
    if (digest == hex) return true;
  }
  return false;
}

Result<sfs::path> check_helper_pin(RealComputer& computer, std::string_view name, const sfs::path& bin,
                                   const std::vector<std::string>& digests) {
  const sfs::path target = bin / name;
  if (is_regular_no_follow(target) && file_matches_pin(target, digests)) {
    if (auto r = make_executable(target); !r) return std::unexpected(r.error());
    return target;
  }
  const auto& bundle = computer.setup().bundle_binaries;
  if (bundle && is_regular_no_follow(*bundle / name)) return install_from_bundle(*bundle / name, target, name, digests);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return fail(std::string(kHelperIntegrityFailed));
  return fail(std::string(kHelperNotInstalled));
}

Result<HelperCheck> ensure_helper(RealComputer& computer) {
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(computer.helper_lock);
  if (computer.helper_check) {
    const HelperCheck& cached = *computer.helper_check;
    if (file_fingerprint(cached.launcher) == cached.launcher_print &&
        file_fingerprint(cached.macos_helper) == cached.macos_helper_print) {
      record_step_timing("helper_check", start);
      return cached;
    }
    computer.helper_check.reset();
  }
  auto checked = [&]() -> Result<HelperCheck> {
    const auto& pins = computer.setup().pins;
    if (!pins) return fail(std::string(kHelperNotInstalled));
    const sfs::path& folder = computer.setup().computer_dir;
    if (auto r = ensure_private_dir(folder); !r) return std::unexpected(r.error());
    if (auto r = ensure_private_dir(folder / "bin"); !r) return std::unexpected(r.error());
    auto launcher = check_helper_pin(computer, kLauncherName, folder / "bin", pins->launcher_digests);
    if (!launcher) return std::unexpected(launcher.error());
    auto worker = check_helper_pin(computer, kMacosHelperName, folder / "bin", pins->macos_helper_digests);
    if (!worker) return std::unexpected(worker.error());
    auto launcher_print = file_fingerprint(*launcher);
    auto worker_print = file_fingerprint(*worker);
    if (!launcher_print || !worker_print) return fail(std::string(kHelperNotInstalled));
    return HelperCheck{*launcher, *worker, *launcher_print, *worker_print};
  }();
  record_step_timing("helper_hash", start);
  if (checked) computer.helper_check = *checked;
  return checked;
}

}  // namespace pellakin::computer
