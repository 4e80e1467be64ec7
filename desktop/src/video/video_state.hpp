#pragma once
// Managed states of the video subsystem: the project store with the video locks.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "desktop/src/video/store.hpp"

namespace pellakin::desktop::video {

// $HOME/Videos/Corvessa, or `video` in the app data folder when HOME is unset or empty.
std::filesystem::path video_root(const std::filesystem::path& app_data_dir);

struct VideoState {
  // Shared so that blocking work may outlive the command that started it.
  std::shared_ptr<VideoStore> media_store = std::make_shared<VideoStore>();
  // Locks that guard no data, in the order a command takes them: one tool download at a time,
  // one heavy media job at a time, one local render at a time.
  std::mutex tool_download_lock;
  std::mutex media_job_lock;
  std::atomic<bool> render_lock{false};  // a flag: held across the whole render, awaits included
  // "{project id}/{media id}" of each restore under way.
  std::mutex restores_mutex;
  std::set<std::string> restores_in_progress;
};

}  // namespace pellakin::desktop::video
