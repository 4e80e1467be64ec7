#pragma once
// Managed states of the video subsystem: the project store with the video locks.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/async/async_lock.hpp"
#include "desktop/src/video/render/render_in_flight.hpp"
#include "desktop/src/video/render_file_server.hpp"
#include "desktop/src/video/store.hpp"

namespace pellakin::desktop::video {

// $HOME/Videos/Corvessa, or `video` in the app data folder when HOME is unset or empty.
std::filesystem::path video_root(const std::filesystem::path& app_data_dir);

struct VideoState {
  // Shared so that blocking work may outlive the command that started it.
  std::shared_ptr<VideoStore> media_store = std::make_shared<VideoStore>();
  // Locks that guard no data, in the order a command takes them: one tool download at a time,
  // one heavy media job at a time (proxy, clean voice, faces, project deletion: its waiters are
  // suspended tasks), one local render at a time.
  std::mutex tool_download_lock;
  async::AsyncLock media_job_lock;
  std::atomic<bool> render_lock{false};  // a flag: held across the whole render, awaits included
  // The render under way, for the program's exit to end with it.
  std::shared_ptr<RenderInFlight> render_in_flight = std::make_shared<RenderInFlight>();
  // "{project id}/{media id}" of each restore under way.
  std::mutex restores_mutex;
  std::set<std::string> restores_in_progress;
  // The loopback server the main window's player reads project media from; none when it could not start.
  std::optional<FileServerHandle> player_server;
};

// Gives the media job lock back when it goes; made right after `co_await media_job_lock.lock()`.
class MediaJobHold {
 public:
  explicit MediaJobHold(VideoState& state) : state_(&state) {}
  MediaJobHold(const MediaJobHold&) = delete;
  MediaJobHold& operator=(const MediaJobHold&) = delete;
  ~MediaJobHold() { state_->media_job_lock.unlock(); }

 private:
  VideoState* state_;
};

}  // namespace pellakin::desktop::video
