#include "desktop/src/window/external_links.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {
namespace {

constexpr int kMaxDownloadCounter = 999;
constexpr const char* kFallbackDownloadName = "download";

struct LastBrowserOpen {
  std::string url;
  int64_t at_ms = 0;
};
std::mutex g_last_browser_open_mutex;
std::optional<LastBrowserOpen> g_last_browser_open;

int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The last path component of the proposed name; the fallback for an empty name or one that is no
// UTF-8. A name that climbs out of its folder ("..") or ends without a file name is refused.
Result<std::string> download_name(const std::string& proposed) {
  if (proposed.empty() || !text::is_valid_utf8(proposed)) return std::string(kFallbackDownloadName);
  std::string_view rest = proposed;
  std::string_view last;
  while (true) {
    auto slash = rest.find('/');
    last = rest.substr(0, slash);
    if (last == "..") return std::unexpected(fmt::format("not a file name: {}", proposed));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (last.empty() || last == ".") return std::unexpected(fmt::format("not a file name: {}", proposed));
  return std::string(last);
}

// True when the file was made; false when something exists there; an error otherwise.
Result<bool> create_exclusive(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  return std::unexpected(fmt::format("{}: {}", path.string(), fs::errno_text(errno)));
}

}  // namespace

Status open_in_browser(Shell& shell, const std::string& url) {
  {
    std::lock_guard lock(g_last_browser_open_mutex);
    const int64_t now = wall_clock_ms();
    if (g_last_browser_open && g_last_browser_open->url == url &&
        std::max<int64_t>(0, now - g_last_browser_open->at_ms) < kBrowserRepeatMs)
      return {};
    g_last_browser_open = LastBrowserOpen{url, now};
  }
  if (!http_origin(url)) return {};
  auto ok = shell.open_external(url);
  if (!ok) log::warn(log::kApp, "open external failed: {}", ok.error());
  return ok;
}

void new_window_handler(Shell& shell, const std::string& url) { (void)open_in_browser(shell, url); }

Result<std::filesystem::path> claim_download_path(const std::filesystem::path& folder, const std::string& proposed) {
  auto name = download_name(proposed);
  if (!name) return std::unexpected(name.error());
  auto first = folder / *name;
  auto made = create_exclusive(first);
  if (!made) return std::unexpected(made.error());
  if (*made) return first;
  std::string stem = *name, extension;
  if (auto dot = name->rfind('.'); dot != std::string::npos && dot != 0) {
    stem = name->substr(0, dot);
    extension = name->substr(dot);
  }
  for (int n = 1; n <= kMaxDownloadCounter; ++n) {
    auto candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
    made = create_exclusive(candidate);
    if (!made) return std::unexpected(made.error());
    if (*made) return candidate;
  }
  return std::unexpected(fmt::format("no free name for {} in {}", *name, folder.string()));
}

std::optional<std::string> download_handler(Shell& shell, const std::string& proposed) {
  auto folder = shell.downloads_folder();
  if (!folder) {
    log::warn(log::kApp, "no downloads folder: {}", folder.error());
    return std::nullopt;
  }
  auto path = claim_download_path(*folder, proposed);
  if (!path) {
    log::warn(log::kApp, "download refused: {}", path.error());
    return std::nullopt;
  }
  return path->string();
}

void download_finished_handler(bool ok) { log::info(log::kApp, "download finished (ok: {})", ok); }

}  // namespace pellakin::desktop
