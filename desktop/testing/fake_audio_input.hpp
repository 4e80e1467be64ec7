#pragma once
// Test helper: an audio input whose device, configuration and failures are scripted, and whose
// running stream is fed block by block by the test (the data callback runs on the test's thread).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/src/platform/audio/audio_input.hpp"

namespace pellakin::desktop::testing {

struct FakeAudioScript {
  bool no_device = false;
  InputConfig config{48000, 2, true, AudioSampleFormat::f32};
  std::optional<AudioError> config_error, build_error, start_error;
  bool start_hangs = false;  // start() waits until release_start()
};

class FakeAudioInput final : public AudioInput {
 public:
  explicit FakeAudioInput(FakeAudioScript script) : script_(std::move(script)) {}
  std::unique_ptr<InputDevice> default_input_device() override;

  // Blocks to the running stream; false when none runs.
  bool deliver(const std::vector<float>& interleaved);
  bool deliver_i16(const std::vector<int16_t>& interleaved);
  // A stream error of the running stream.
  bool fail_stream(const std::string& description);
  // Waits until a stream has started; false after `ms`.
  bool wait_started(int ms = 5000);
  // Waits until no stream is open; false after `ms`.
  bool wait_closed(int ms = 5000);
  void release_start();
  int streams_open();
  int starts_begun();

 private:
  friend class FakeStream;
  friend class FakeDevice;
  FakeAudioScript script_;
  std::mutex mutex_;
  std::condition_variable changed_;
  InputDataCallback data_;
  InputErrorCallback error_;
  bool running_ = false;
  bool released_ = false;
  int open_ = 0;
  int starts_ = 0;
};

}  // namespace pellakin::desktop::testing
