#include "desktop/src/video/capture/sources.hpp"

#include <algorithm>

namespace pellakin::desktop::video::capture {

Result<ShareableContent> shareable_content(ScreenCapture& screen, std::chrono::milliseconds wait) {
  OneShot<Result<ShareableContent>> answer;
  screen.shareable_content([answer](Result<ShareableContent> content) { answer.send(std::move(content)); });
  auto got = answer.wait_for(wait);
  if (!got) return fail(kScreenListSilentText);
  return std::move(*got);
}

WindowDescription describe_window(const ContentWindow& window) {
  WindowDescription out;
  out.number = window.id;
  out.title = window.title.value_or("");
  if (window.owner) {
    out.app_name = window.owner->name;
    out.bundle_id = window.owner->bundle_id;
    out.pid = static_cast<int32_t>(window.owner->pid);
  }
  return out;
}

std::vector<uint32_t> excluded_windows(const ShareableContent& content, const std::vector<uint32_t>& extra,
                                       pid_t own_pid) {
  std::vector<uint32_t> out;
  for (const auto& w : content.windows) {
    const bool hide = window_privacy(describe_window(w), static_cast<int32_t>(own_pid)) != WindowPrivacy::ordinary ||
                      std::ranges::find(extra, w.id) != extra.end();
    if (hide) out.push_back(w.id);
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace pellakin::desktop::video::capture
