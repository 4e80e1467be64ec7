#pragma once
// The render under way, as the program's exit sees it: the renderer's process group and the part
// file of the result being fetched, so that a quit ends the renderer with the program and leaves
// nothing half-made in the project.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>

namespace pellakin::desktop::video {

// SIGTERM to the group, 300 ms, then SIGKILL; pids 0 and 1 are never signalled.
void renderer_group_stop(pid_t leader);

class RenderInFlight {
 public:
  void started(pid_t renderer, std::filesystem::path pid_file);
  void writing(std::filesystem::path part);
  // Before the job reaps its renderer: from here on the exit leaves it to the job.
  void finished();
  // True once the program is quitting: the fetch stops at its next piece.
  bool quitting() const { return quitting_.load(); }
  // At exit: the renderer's group stopped, the part file and render.pid removed.
  void end_at_exit();

 private:
  std::mutex mutex_;
  std::atomic<bool> quitting_{false};
  pid_t renderer_ = 0;
  std::filesystem::path pid_file_;
  std::filesystem::path part_;
};

}  // namespace pellakin::desktop::video
