#pragma once
// The microphone as the recorder sees it: the default input device, its default configuration,
// and an input stream that calls back with each block of interleaved samples until it is
// discarded. The product runs on PulseAudio; tests also script a fake.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace pellakin::desktop {

enum class AudioErrorKind { busy, not_available, permission_denied, other };

struct AudioError {
  AudioErrorKind kind = AudioErrorKind::other;
  std::string description;  // may be empty: the kind then says it
};

template <class T>
using AudioResult = std::expected<T, AudioError>;

enum class AudioSampleFormat { f32, i16, other };

struct InputConfig {
  double rate = 0;  // nominal, in hertz
  uint32_t channels = 0;
  bool linear_pcm = true;
  AudioSampleFormat format = AudioSampleFormat::f32;
};

// One block of interleaved samples in the device's format.
using InputBlock = std::variant<std::span<const float>, std::span<const int16_t>>;

// Runs on the facility's real-time thread: must never wait.
using InputDataCallback = std::function<void(const InputBlock& block)>;
// A problem on a running stream (the stream goes on or dies; the recorder only logs it).
using InputErrorCallback = std::function<void(const std::string& description)>;

class InputStream {
 public:
  // Discarding the stream stops it: no callback runs once the destructor has returned.
  virtual ~InputStream() = default;
  virtual AudioResult<void> start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual AudioResult<InputConfig> default_input_config() = 0;
  virtual AudioResult<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                       InputDataCallback data,
                                                                       InputErrorCallback error) = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // None when the system has no default input device (or no audio server at all).
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

// The system's audio input: PulseAudio, through the server PULSE_SERVER names or the session's.
std::shared_ptr<AudioInput> pulse_audio_input();

}  // namespace pellakin::desktop
