#pragma once
// Managed states of the video subsystem: the video library's root and the recording session.
#include <filesystem>
#include <mutex>

namespace pellakin::desktop::video {

// $HOME/Videos/Corvessa, or `video` in the app data folder when HOME is unset or empty.
std::filesystem::path video_root(const std::filesystem::path& app_data_dir);

struct VideoState {
  std::mutex mutex;  // guards root
  std::filesystem::path root;
};

// No recording session; the recording indicator idle.
struct CaptureSession {
  std::mutex mutex;
  bool recording = false;
};

}  // namespace pellakin::desktop::video
