#pragma once
// One recording part: an ffmpeg child that reads raw frames on its standard input, records the
// sound server's tracks beside them and writes one MP4. Its progress tells when the first frame
// is in; its exit, and whether we asked for it by closing the frame pipe, tell how it ended.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"

namespace pellakin::desktop::video::capture {

inline constexpr int kCaptureFramesPerSecond = 30;

// Fragments of at most a second, the index written first: an MP4 cut short (a full disk, a
// killed child) plays up to its last whole fragment. Every recorder's output takes them.
inline constexpr const char* kCutSafeMp4Arguments[] = {"-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                                                       "-frag_duration", "1000000"};

struct PartOutputSpec {
  uint32_t grab_width = 0;  // the frames as they come, 4 bytes a pixel (B, G, R, unused)
  uint32_t grab_height = 0;
  uint32_t width = 0;  // the recorded size
  uint32_t height = 0;
  bool system_sound = false;
  bool microphone = false;
  bool hevc = false;
  std::filesystem::path file;
};

// The sound server's inputs a part records.
inline constexpr std::string_view kSystemSoundSource = "@DEFAULT_MONITOR@";
inline constexpr std::string_view kMicrophoneSource = "default";

std::vector<std::string> part_output_arguments(const PartOutputSpec& spec);
// What the user reads for the last error line of a part's child: a sound input that could not be
// opened in plain words, with the sound server's reason; any other line as ffmpeg wrote it.
std::string part_failure_text(const PartOutputSpec& spec, std::string_view line);

// How a part's child ended.
enum class PartEnd { finished, failed, stopped };
// Finished: exit 0 after we closed the pipe; failed: another exit then; stopped: an exit
// nobody asked for.
PartEnd classify_part_end(bool asked, const process::ExitStatus& status);

class PartWriter {
 public:
  struct Callbacks {
    std::function<void()> started;
    std::function<void(PartEnd, std::string)> ended;  // the last error line, else the exit
  };
  static Result<std::shared_ptr<PartWriter>> start(const std::filesystem::path& ffmpeg, const PartOutputSpec& spec,
                                                   Callbacks callbacks);
  ~PartWriter();  // a child still running is killed

  // One frame of grab_width × grab_height × 4 bytes; false once the child takes no more, or
  // took nothing for `stall` when one is given.
  bool write_frame(const uint8_t* data, std::size_t size,
                   std::optional<std::chrono::milliseconds> stall = std::nullopt);
  // Closes the frame pipe: the child writes out the part and ends.
  void finish();
  bool ended() const { return ended_.load(); }
  pid_t pid() const { return pid_; }

 private:
  PartWriter() = default;
  void watch();

  std::mutex pipe_mutex_;
  process::Child child_;
  UniqueFd frames_;
  UniqueFd progress_;
  UniqueFd errors_;
  pid_t pid_ = 0;
  Callbacks callbacks_;
  PartOutputSpec spec_;
  std::atomic<bool> asked_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> broken_{false};
  std::thread watcher_;
};

}  // namespace pellakin::desktop::video::capture
