#include "desktop/testing/fake_audio_input.hpp"

#include <chrono>

namespace pellakin::desktop::testing {

class FakeStream final : public InputStream {
 public:
  FakeStream(FakeAudioInput& owner, InputDataCallback data, InputErrorCallback error)
      : owner_(owner), data_(std::move(data)), error_(std::move(error)) {
    std::lock_guard lock(owner_.mutex_);
    ++owner_.open_;
    owner_.changed_.notify_all();
  }
  ~FakeStream() override {
    std::lock_guard lock(owner_.mutex_);
    if (started_) {
      owner_.running_ = false;
      owner_.data_ = nullptr;
      owner_.error_ = nullptr;
    }
    --owner_.open_;
    owner_.changed_.notify_all();
  }
  AudioResult<void> start() override {
    std::unique_lock lock(owner_.mutex_);
    ++owner_.starts_;
    owner_.changed_.notify_all();
    if (owner_.script_.start_hangs) owner_.changed_.wait(lock, [&] { return owner_.released_; });
    if (owner_.script_.start_error) return std::unexpected(*owner_.script_.start_error);
    started_ = true;
    owner_.running_ = true;
    owner_.data_ = data_;
    owner_.error_ = error_;
    owner_.changed_.notify_all();
    return {};
  }

 private:
  FakeAudioInput& owner_;
  InputDataCallback data_;
  InputErrorCallback error_;
  bool started_ = false;
};

class FakeDevice final : public InputDevice {
 public:
  explicit FakeDevice(FakeAudioInput& owner) : owner_(owner) {}
  AudioResult<InputConfig> default_input_config() override {
    if (owner_.script_.config_error) return std::unexpected(*owner_.script_.config_error);
    return owner_.script_.config;
  }
  AudioResult<std::unique_ptr<InputStream>> build_input_stream(const InputConfig&, InputDataCallback data,
                                                               InputErrorCallback error) override {
    if (owner_.script_.build_error) return std::unexpected(*owner_.script_.build_error);
    return std::make_unique<FakeStream>(owner_, std::move(data), std::move(error));
  }

 private:
  FakeAudioInput& owner_;
};

std::unique_ptr<InputDevice> FakeAudioInput::default_input_device() {
  if (script_.no_device) return nullptr;
  return std::make_unique<FakeDevice>(*this);
}

bool FakeAudioInput::deliver(const std::vector<float>& interleaved) {
  std::lock_guard lock(mutex_);
  if (!running_ || !data_) return false;
  data_(InputBlock(std::span<const float>(interleaved)));
  return true;
}

bool FakeAudioInput::deliver_i16(const std::vector<int16_t>& interleaved) {
  std::lock_guard lock(mutex_);
  if (!running_ || !data_) return false;
  data_(InputBlock(std::span<const int16_t>(interleaved)));
  return true;
}

bool FakeAudioInput::fail_stream(const std::string& description) {
  std::lock_guard lock(mutex_);
  if (!running_ || !error_) return false;
  error_(description);
  return true;
}

bool FakeAudioInput::wait_started(int ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return running_; });
}

bool FakeAudioInput::wait_closed(int ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return open_ == 0; });
}

void FakeAudioInput::release_start() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

int FakeAudioInput::streams_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

int FakeAudioInput::starts_begun() {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace pellakin::desktop::testing
