#pragma once
// A running capture of one recording: the back end's stream, the output writing the current part
// and the delegate, with the blocking, deadline-bound steps the session takes on them.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "desktop/src/video/capture/screen_capture.hpp"

namespace pellakin::desktop::video::capture {

inline constexpr const char* kRecorderSilentText = "The screen recorder did not answer.";
inline constexpr const char* kRecordingNotStartedText = "The recording did not start.";

// How long each step waits; tests shorten them.
struct StreamWaits {
  std::chrono::milliseconds completion{std::chrono::seconds(10)};
  std::chrono::milliseconds first_event{std::chrono::seconds(10)};
  std::chrono::milliseconds finish_step{std::chrono::seconds(10)};
};

struct CaptureTarget;

struct CaptureStream {
  std::shared_ptr<StreamEventChannel> events;
  std::unique_ptr<ScreenStream> stream;
  RecordingOutputConfig output;
  std::shared_ptr<CaptureDelegate> delegate;

  CaptureStream() = default;
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;
  ~CaptureStream();
};

// "Bad recording file." for an empty path or one holding a NUL byte.
Result<RecordingOutputConfig> recording_output(const std::filesystem::path& file, bool hevc);

// A stream whose recording has started into `file`. A start that is not answered in time
// releases the stream, which ends its grabber and output child.
Result<std::unique_ptr<CaptureStream>> start_sc_stream(ScreenCapture& screen, const CaptureTarget& target,
                                                       const std::filesystem::path& file, bool hevc,
                                                       const StreamWaits& waits = {});

// Stops the stream and waits for its answer; what it answers is dropped. Releases nothing.
void stop_stream_group(ScreenStream& stream, std::chrono::milliseconds wait = std::chrono::seconds(10));

std::optional<StreamEvent> wait_capture_event(StreamEventChannel& events, std::chrono::milliseconds wait);
// Success, a failure's text, or none when nothing came in time.
std::optional<Status> wait_completion(const OneShot<Status>& answer, std::chrono::milliseconds wait);

// Until the current part is written: the text of a failure, success on its end, on a silent
// step or a closed channel. A stream that stopped by itself ends the wait with its text, since
// no end of the part will follow.
Status wait_recording_finished(StreamEventChannel& events, std::chrono::milliseconds step);

// Ends the current part and the stream: the part's failure text, else the stop's.
Status finish_capture_stream(CaptureStream& stream, const StreamWaits& waits = {});

}  // namespace pellakin::desktop::video::capture
