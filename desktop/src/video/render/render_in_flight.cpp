#include "desktop/src/video/render/render_in_flight.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

namespace pellakin::desktop::video {

void renderer_group_stop(pid_t leader) {
  if (leader <= 1) return;
  ::kill(-leader, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(-leader, SIGKILL);
}

void RenderInFlight::started(pid_t renderer, std::filesystem::path pid_file) {
  std::lock_guard lock(mutex_);
  renderer_ = renderer;
  pid_file_ = std::move(pid_file);
  part_.clear();
}

void RenderInFlight::writing(std::filesystem::path part) {
  std::lock_guard lock(mutex_);
  part_ = std::move(part);
}

void RenderInFlight::finished() {
  std::lock_guard lock(mutex_);
  renderer_ = 0;
  pid_file_.clear();
  part_.clear();
}

void RenderInFlight::end_at_exit() {
  quitting_.store(true);
  std::lock_guard lock(mutex_);
  // The job has not reaped its child yet (it clears this first), so the pid is still ours.
  renderer_group_stop(renderer_);
  std::error_code ignored;
  if (!part_.empty()) std::filesystem::remove(part_, ignored);
  if (renderer_ > 1) std::filesystem::remove(pid_file_, ignored);
  renderer_ = 0;
}

}  // namespace pellakin::desktop::video
