#include "desktop/src/video/frame.hpp"

#include <fmt/format.h>

#include "desktop/src/video/store.hpp"
#include "desktop/src/video/video_state.hpp"

namespace pellakin::desktop::video {

Status check_project_media_ids(std::string_view project_id, const std::optional<std::string>& media_id) {
  if (!is_uuid(project_id) || (media_id && !is_uuid(*media_id))) return fail("invalid id");
  return {};
}

uint64_t next_video_task_id() {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

std::string panicked_text(uint64_t task_id, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("task {} panicked with message {}", task_id, json::write(Json(std::string(e.what()))));
  } catch (...) {
    return fmt::format("task {} panicked", task_id);
  }
}

rt::Task<Result<ToolPaths>> ensure_ffmpeg_off_runtime(uint64_t task_id, std::filesystem::path data_dir,
                                                      std::shared_ptr<VideoState> video) {
  auto find = [data_dir = std::move(data_dir), video]() { return ensure_ffmpeg(data_dir, *video); };
  auto finding = video_blocking(task_id, std::move(find));
  co_return co_await std::move(finding);
}

}  // namespace pellakin::desktop::video
