#pragma once
// The layer a recording stands on: what the screen offers, and a stream that grabs a rectangle
// and hands its frames to one recording output at a time. The platform's back end answers
// through completions and a delegate on its own threads; both only send, so a waiting reader
// with a deadline never depends on the back end answering at all.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/video/capture/recording_log.hpp"
#include "desktop/src/video/capture/sck.hpp"

namespace pellakin::desktop::video::capture {

struct StreamEvent {
  enum class Kind { recording_started, recording_failed, recording_finished, stream_stopped };
  Kind kind = Kind::recording_started;
  std::string text;  // the failure's text for recording_failed and stream_stopped
  bool failure() const { return kind == Kind::recording_failed || kind == Kind::stream_stopped; }
};

// An unbounded queue of one stream's events. Its one reader fans out: every event stays queued
// for the waiters (a finish, a part switch), and the first failure is also noted aside, so a
// status poll reads it without taking an event a waiter needs.
class StreamEventChannel {
 public:
  // False when the receiving end is gone (the event is dropped).
  bool send(StreamEvent event);
  void close_sender();
  void close_receiver();
  // The oldest queued event, waiting until `deadline`; none at the deadline or once the sending
  // end is gone and the queue is empty.
  std::optional<StreamEvent> next(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> first_failure() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<StreamEvent> queue_;
  std::optional<std::string> first_failure_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// The recording output's and the stream's delegate: holds the sending end of one channel and
// drops it with itself. Its methods never block.
class CaptureDelegate {
 public:
  explicit CaptureDelegate(std::shared_ptr<StreamEventChannel> channel) : channel_(std::move(channel)) {}
  ~CaptureDelegate() { channel_->close_sender(); }
  CaptureDelegate(const CaptureDelegate&) = delete;
  CaptureDelegate& operator=(const CaptureDelegate&) = delete;

  void recording_did_start() { channel_->send({StreamEvent::Kind::recording_started, {}}); }
  void recording_did_fail(std::string text) { channel_->send({StreamEvent::Kind::recording_failed, std::move(text)}); }
  void recording_did_finish() { channel_->send({StreamEvent::Kind::recording_finished, {}}); }
  void stream_did_stop(std::string text) { channel_->send({StreamEvent::Kind::stream_stopped, std::move(text)}); }

 private:
  std::shared_ptr<StreamEventChannel> channel_;
};

// One answer, sent at most once from any thread and read with a deadline. Copies share it.
template <class T>
class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}
  void send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->value) return;
    state_->value = std::move(value);
    state_->ready.notify_all();
  }
  std::optional<T> wait_for(std::chrono::milliseconds wait) const {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, wait, [&] { return state_->value.has_value(); });
    return state_->value;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

// A completion handler: success or the failure's text, called at most once, on any thread.
using Completion = std::function<void(Status)>;

// What the picture holds.
struct ContentFilter {
  std::optional<uint32_t> window;   // a window source: that window alone
  std::optional<uint32_t> display;  // a display or area source
  CaptureRect frame;                // the window's or display's frame when the filter was made
  std::vector<uint32_t> excluded;   // windows painted out of a display's picture
};

struct StreamConfiguration {
  uint32_t width = 0;  // output pixels
  uint32_t height = 0;
  std::optional<CaptureRect> source_rect;  // an area, in display points
  bool shows_cursor = false;
  int queue_depth = 6;
  bool captures_audio = false;
  bool excludes_current_process_audio = true;
  bool capture_microphone = false;
};

struct RecordingOutputConfig {
  std::filesystem::path file;
  std::string codec = "avc1";  // "hvc1" for HEVC
  std::string file_type = "public.mpeg-4";
};

class ScreenStream {
 public:
  virtual ~ScreenStream() = default;  // releasing a stream ends its grabber and its outputs
  virtual Status add_output(const RecordingOutputConfig& output) = 0;
  virtual Status remove_output() = 0;
  virtual void start(Completion done) = 0;
  virtual void stop(Completion done) = 0;
  virtual void update_filter(const ContentFilter& filter, Completion done) = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual void shareable_content(std::function<void(Result<ShareableContent>)> done) = 0;
  // Pixels per point of what a filter shows.
  virtual double point_pixel_scale(const ContentFilter&) { return 1.0; }
  virtual std::unique_ptr<ScreenStream> create_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                                      std::shared_ptr<CaptureDelegate> delegate) = 0;
};

}  // namespace pellakin::desktop::video::capture
