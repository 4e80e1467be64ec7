#pragma once
// The microphone recorder: the default input device captured on a thread of its own until it is
// told to stop, reaches its length limit or fails to write. Voice notes go straight into their
// recording folder (folder mode); dictation and the voice sample stay in memory, converted to the
// rate their user asks for (memory mode).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/platform/audio/audio_input.hpp"

namespace pellakin::desktop::voice {

// Where a voice note's samples go.
struct FolderTarget {
  std::filesystem::path data_folder;
  std::string id;
  std::optional<std::string> project_hint;
};

// The outcome of one recording; the default value is the empty outcome of a recording that
// produced nothing usable.
struct Recorded {
  std::vector<float> samples;        // memory mode: mono at the target rate; folder mode: empty
  std::optional<std::string> error;  // folder mode: the first failed write or the final flush
  float seconds = 0;
  bool hit_limit = false;
  bool silent = true;  // no sample differed from 0
};

struct RecorderResult;

struct RecorderOptions {
  std::shared_ptr<AudioInput> input;  // none: the system's (PulseAudio)
  std::chrono::milliseconds start_wait{10'000};
};

// The handle of a running recorder, held by one owner at a time. Dropping it without
// recorder_stop lets the recording end within one poll and drops its outcome.
class Recorder {
 public:
  Recorder(Recorder&&) noexcept = default;
  Recorder& operator=(Recorder&& other) noexcept;
  ~Recorder();

  // Shared with the recorder thread and the audio callback.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<uint32_t>> level;  // the bits of a float from 0 to 1
  std::shared_ptr<std::atomic<bool>> ended;      // the limit was reached or a write failed
  std::chrono::steady_clock::time_point started;

  float live_level() const;
  bool has_ended() const { return ended->load(); }

 private:
  friend Result<Recorder> start_recorder_thread(const RecorderOptions&, uint32_t, std::optional<FolderTarget>, uint32_t);
  friend Recorded recorder_stop(Recorder recorder);
  Recorder() = default;
  void let_go();

  std::thread thread_;
  std::shared_ptr<RecorderResult> result_;
};

// Waits (up to the start wait) for the microphone to start; call it from a blocking worker. In
// folder mode `target_rate` is not used. The error is the text the user sees.
Result<Recorder> start_recorder_thread(uint32_t max_seconds, std::optional<FolderTarget> target, uint32_t target_rate);
Result<Recorder> start_recorder_thread(const RecorderOptions& options, uint32_t max_seconds,
                                       std::optional<FolderTarget> target, uint32_t target_rate);

// Stops the recording and waits for its thread: its outcome (the empty one when the thread
// failed).
Recorded recorder_stop(Recorder recorder);

// The user's text for a failure of the audio input.
std::string microphone_error_text(const AudioError& error);

// Where "microphone stream error: {}" goes (the application's log, installed at setup).
void set_recorder_warning_log(std::function<void(const std::string&)> log);

}  // namespace pellakin::desktop::voice
