#include "desktop/src/video/capture/stream.hpp"

#include "desktop/src/video/capture/session_start.hpp"

namespace pellakin::desktop::video::capture {

bool StreamEventChannel::send(StreamEvent event) {
  std::lock_guard lock(mutex_);
  if (receiver_closed_) return false;
  if (event.failure() && !first_failure_) first_failure_ = event.text;
  queue_.push_back(std::move(event));
  ready_.notify_all();
  return true;
}

void StreamEventChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_closed_ = true;
  ready_.notify_all();
}

void StreamEventChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  queue_.clear();
}

std::optional<StreamEvent> StreamEventChannel::next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || sender_closed_; });
  if (queue_.empty()) return std::nullopt;
  StreamEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::optional<std::string> StreamEventChannel::first_failure() const {
  std::lock_guard lock(mutex_);
  return first_failure_;
}

CaptureStream::~CaptureStream() {
  // The stream first: it may still call the delegate while it winds down.
  stream.reset();
  if (events) events->close_receiver();
}

Result<RecordingOutputConfig> recording_output(const std::filesystem::path& file, bool hevc) {
  const std::string& text = file.native();
  if (text.empty() || text.find('\0') != std::string::npos) return fail("Bad recording file.");
  RecordingOutputConfig out;
  out.file = file;
  out.codec = hevc ? "hvc1" : "avc1";
  return out;
}

std::optional<StreamEvent> wait_capture_event(StreamEventChannel& events, std::chrono::milliseconds wait) {
  return events.next(std::chrono::steady_clock::now() + wait);
}

std::optional<Status> wait_completion(const OneShot<Status>& answer, std::chrono::milliseconds wait) {
  return answer.wait_for(wait);
}

void stop_stream_group(ScreenStream& stream, std::chrono::milliseconds wait) {
  OneShot<Status> answer;
  stream.stop([answer](Status s) { answer.send(std::move(s)); });
  (void)wait_completion(answer, wait);
}

Result<std::unique_ptr<CaptureStream>> start_sc_stream(ScreenCapture& screen, const CaptureTarget& target,
                                                       const std::filesystem::path& file, bool hevc,
                                                       const StreamWaits& waits) {
  auto out = std::make_unique<CaptureStream>();
  out->events = std::make_shared<StreamEventChannel>();
  out->delegate = std::make_shared<CaptureDelegate>(out->events);
  auto output = recording_output(file, hevc);
  if (!output) return std::unexpected(output.error());
  out->output = *output;
  out->stream = screen.create_stream(target.filter, target.config, out->delegate);
  if (!out->stream) return fail(kRecorderSilentText);
  if (auto added = out->stream->add_output(out->output); !added) return std::unexpected(added.error());
  OneShot<Status> started;
  out->stream->start([started](Status s) { started.send(std::move(s)); });
  auto answer = wait_completion(started, waits.completion);
  // Releasing `out` on these two paths ends the grabber and the part's child.
  if (!answer) return fail(kRecorderSilentText);
  if (!*answer) return std::unexpected(answer->error());
  auto first = wait_capture_event(*out->events, waits.first_event);
  if (first && first->kind == StreamEvent::Kind::recording_started) return out;
  stop_stream_group(*out->stream, waits.completion);
  if (first && first->failure()) return std::unexpected(first->text);
  return fail(kRecordingNotStartedText);
}

Status wait_recording_finished(StreamEventChannel& events, std::chrono::milliseconds step) {
  for (;;) {
    auto event = wait_capture_event(events, step);
    if (!event) return {};
    switch (event->kind) {
      case StreamEvent::Kind::recording_started:
        continue;
      case StreamEvent::Kind::recording_failed:
      case StreamEvent::Kind::stream_stopped:
        return std::unexpected(event->text);
      case StreamEvent::Kind::recording_finished:
        return {};
    }
  }
}

Status finish_capture_stream(CaptureStream& stream, const StreamWaits& waits) {
  Status part;
  const bool removed = stream.stream->remove_output().has_value();
  if (removed) part = wait_recording_finished(*stream.events, waits.finish_step);
  OneShot<Status> stopped;
  stream.stream->stop([stopped](Status s) { stopped.send(std::move(s)); });
  auto stop_answer = wait_completion(stopped, waits.completion);
  if (!removed) part = wait_recording_finished(*stream.events, waits.finish_step);
  if (!part) return part;
  if (!stop_answer) return fail(kRecorderSilentText);
  return *stop_answer;
}

}  // namespace pellakin::desktop::video::capture
