#pragma once
// Addresses that leave the application go to the default browser; downloads land in the
// Downloads folder under a name of their own, never over an existing file.
#include <filesystem>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

inline constexpr int64_t kBrowserRepeatMs = 3000;

// Hands an http(s) address to the browser; the same address at most once per 3000 ms. A failure
// to open is logged and answered; an address just opened, or one that is no web address, counts
// as done.
[[nodiscard]] Status open_in_browser(Shell& shell, const std::string& url);

// A page asked for a new window: the address goes to the browser, no window is made.
void new_window_handler(Shell& shell, const std::string& url);

// The file a download is saved in, created here: the path, or none to cancel the download.
std::optional<std::string> download_handler(Shell& shell, const std::string& proposed);
void download_finished_handler(bool ok);

// Creates the first free "name", "stem (n).ext" (n up to 999) in `folder` exclusively, so
// nothing is ever replaced. Refuses a name that is no plain file name.
Result<std::filesystem::path> claim_download_path(const std::filesystem::path& folder, const std::string& proposed);

}  // namespace pellakin::desktop
