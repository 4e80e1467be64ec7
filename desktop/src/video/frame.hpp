#pragma once
// What every video command shares: the id check before any path is built, and blocking work
// that answers one result (a failure that escapes it becomes the task's "panicked" text).
#include <atomic>
#include <filesystem>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/src/video/tools.hpp"

namespace pellakin::desktop::video {

// "invalid id" unless the project id, and the media id when one is given, are lower-case UUIDs.
Status check_project_media_ids(std::string_view project_id, const std::optional<std::string>& media_id);

// A fresh non-zero number for each command task.
uint64_t next_video_task_id();
// "task {n} panicked with message \"{what}\"" (or "task {n} panicked").
std::string panicked_text(uint64_t task_id, std::exception_ptr failure);

// Runs `job` (returning Result<T>) on the blocking pool; a throw becomes panicked_text.
template <class F>
auto video_blocking(uint64_t task_id, F job) -> rt::Task<std::invoke_result_t<F>> {
  using Out = std::invoke_result_t<F>;
  auto guarded = [task_id, job = std::move(job)]() mutable -> Out {
    try {
      return job();
    } catch (...) {
      return std::unexpected(panicked_text(task_id, std::current_exception()));
    }
  };
  auto ran = rt::run_blocking(std::move(guarded));
  co_return co_await std::move(ran);
}

struct VideoState;
// ensure_ffmpeg on the blocking pool: the command's task only waits, and holds no video lock.
rt::Task<Result<ToolPaths>> ensure_ffmpeg_off_runtime(uint64_t task_id, std::filesystem::path data_dir,
                                                      std::shared_ptr<VideoState> video);

}  // namespace pellakin::desktop::video
