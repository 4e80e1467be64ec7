#pragma once
// Test helper: a screen recorder that answers as a script says — or never — so every wait and
// text of the capture layer can be reached without a display.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/video/capture/screen_capture.hpp"

namespace pellakin::desktop::testing {

struct ScreenScript {
  // None: the content list never answers.
  std::optional<Result<video::capture::ShareableContent>> content;
  std::optional<std::string> add_output_error;
  bool start_answers = true;
  std::optional<std::string> start_error;
  // What the stream reports once started: nothing at all when false.
  bool reports_started = true;
  std::optional<std::string> first_event_failure;  // a failed recording instead of a start
  bool stop_answers = true;
  bool output_finishes = true;  // an output removed or stopped reports its end
  double scale = 1.0;
};

struct ScreenRecord {
  std::mutex mutex;
  int streams_made = 0;
  std::atomic<int> streams_alive{0};
  int stops = 0;
  std::vector<std::string> outputs;
  std::vector<std::vector<uint32_t>> filters;
  std::vector<std::shared_ptr<video::capture::CaptureDelegate>> delegates;
};

class ScriptedStream final : public video::capture::ScreenStream {
 public:
  ScriptedStream(const ScreenScript& script, std::shared_ptr<ScreenRecord> record,
                 std::shared_ptr<video::capture::CaptureDelegate> delegate)
      : script_(script), record_(std::move(record)), delegate_(std::move(delegate)) {
    ++record_->streams_alive;
  }
  ~ScriptedStream() override { --record_->streams_alive; }

  Status add_output(const video::capture::RecordingOutputConfig& output) override {
    if (script_.add_output_error) return std::unexpected(*script_.add_output_error);
    std::lock_guard lock(record_->mutex);
    record_->outputs.push_back(output.file.string() + " " + output.codec);
    has_output_ = true;
    return {};
  }
  Status remove_output() override {
    if (!has_output_) return std::unexpected(std::string("no output"));
    has_output_ = false;
    if (script_.output_finishes) delegate_->recording_did_finish();
    return {};
  }
  void start(video::capture::Completion done) override {
    if (!script_.start_answers) return;
    if (script_.start_error) return done(std::unexpected(*script_.start_error));
    done({});
    if (script_.first_event_failure)
      delegate_->recording_did_fail(*script_.first_event_failure);
    else if (script_.reports_started)
      delegate_->recording_did_start();
  }
  void stop(video::capture::Completion done) override {
    {
      std::lock_guard lock(record_->mutex);
      ++record_->stops;
    }
    if (has_output_ && script_.output_finishes) delegate_->recording_did_finish();
    has_output_ = false;
    if (script_.stop_answers) done({});
  }
  void update_filter(const video::capture::ContentFilter& filter, video::capture::Completion done) override {
    {
      std::lock_guard lock(record_->mutex);
      record_->filters.push_back(filter.excluded);
    }
    done({});
  }

 private:
  ScreenScript script_;
  std::shared_ptr<ScreenRecord> record_;
  std::shared_ptr<video::capture::CaptureDelegate> delegate_;
  bool has_output_ = false;
};

class ScriptedScreenCapture final : public video::capture::ScreenCapture {
 public:
  ScreenScript script;
  std::shared_ptr<ScreenRecord> record = std::make_shared<ScreenRecord>();

  void shareable_content(std::function<void(Result<video::capture::ShareableContent>)> done) override {
    if (script.content) done(*script.content);
  }
  double point_pixel_scale(const video::capture::ContentFilter&) override { return script.scale; }
  std::unique_ptr<video::capture::ScreenStream> create_stream(
      const video::capture::ContentFilter&, const video::capture::StreamConfiguration&,
      std::shared_ptr<video::capture::CaptureDelegate> delegate) override {
    {
      std::lock_guard lock(record->mutex);
      ++record->streams_made;
      record->delegates.push_back(delegate);
    }
    return std::make_unique<ScriptedStream>(script, record, std::move(delegate));
  }
};

}  // namespace pellakin::desktop::testing
