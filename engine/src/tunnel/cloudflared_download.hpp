#pragma once
// Downloading a pinned cloudflared release into DATA/tools with curl: the GitHub redirect
// checked before the transfer, the size and SHA-256 checked before the program is used.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::tunnel {

inline constexpr std::string_view cloudflared_version = "2026.10.7";

// The operating-system and processor names of this build, as the release table names them.
#if defined(__APPLE__)
inline constexpr std::string_view platform_os = "macos";
#else
inline constexpr std::string_view platform_os = "linux";
#endif
#if defined(__aarch64__)
inline constexpr std::string_view platform_arch = "aarch64";
#else
inline constexpr std::string_view platform_arch = "x86_64";
#endif

struct CloudflaredRelease {
  std::string_view os;
  std::string_view arch;
  std::string asset;
  uint64_t size = 0;
  bool archive = false;  // a .tgz holding `cloudflared`
  std::string sha256;    // lower-case hex; an empty pin matches no download
};

// The row of this build's operating system and processor, if there is one.
std::optional<CloudflaredRelease> cloudflared_release_for_platform();

struct DownloadProgress {
  std::function<bool()> is_cancelled = [] { return false; };
  std::function<void(std::optional<int32_t>)> download_process = [](std::optional<int32_t>) {};
  std::function<void(double)> progress = [](double) {};
};

// DATA/tools/cloudflared, or why not ("Could not download cloudflared: …", or "Cancelled").
// `search_path` is where curl is looked for.
Result<std::filesystem::path> cloudflared_download(const std::filesystem::path& data, const CloudflaredRelease& row,
                                                   DownloadProgress& progress, std::string_view search_path);

// `serve tunnel on`: the installed program, else a download of this computer's release
// (announced on standard error).
Result<std::string> ensure_cloudflared(const std::string& data_dir);

// Whether a redirect target may be fetched: https, GitHub's web host or a user-content host,
// port 443 at most, no user part, no white space, quotes, backslashes or control characters.
bool allowed_download_target(std::string_view target);

}  // namespace pellakin::tunnel
