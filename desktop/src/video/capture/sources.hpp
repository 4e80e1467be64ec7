#pragma once
// What a recording can show now and which windows it must leave out: the app's own, password
// managers, private browser windows and any the caller names.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/platform/window_privacy.hpp"
#include "desktop/src/video/capture/screen_capture.hpp"

namespace pellakin::desktop::video::capture {

// The privacy rules are the platform's: its window readers apply them too.
using platform::app_name_from_wm_class;
using platform::is_browser_window;
using platform::window_privacy;
using platform::WindowDescription;
using platform::WindowPrivacy;

inline constexpr const char* kScreenListSilentText =
    "The screen list did not answer. Check screen recording in your desktop's settings.";

// The back end's content list, waiting at most `wait`; a late answer is dropped.
Result<ShareableContent> shareable_content(ScreenCapture& screen,
                                           std::chrono::milliseconds wait = std::chrono::seconds(10));

WindowDescription describe_window(const ContentWindow& window);

// Window numbers ascending and distinct: every window the privacy rules do not call ordinary,
// and every one whose number is in `extra`.
std::vector<uint32_t> excluded_windows(const ShareableContent& content, const std::vector<uint32_t>& extra,
                                       pid_t own_pid);

}  // namespace pellakin::desktop::video::capture
