#pragma once
// The assistant's ports to the outside world: its clock and its microphone. The brain and the
// listener see only these interfaces, so tests drive them with scripted sources and clocks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellakin::voice {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ms() = 0;
};

// Wall-clock milliseconds since 1970.
std::shared_ptr<Clock> system_clock();

// Kind 0: a suspected missing microphone permission; 1: a microphone that could not be opened or
// failed; 2: any further failure class of a source.
struct MicFailure {
  int kind = 1;
  std::string text;
  bool operator==(const MicFailure&) const = default;
};

using MicSamples = std::vector<int16_t>;
using MicInput = std::variant<MicSamples, MicFailure>;
// Puts one batch or failure on the listener's input; callable from any thread.
using MicSink = std::function<void(MicInput)>;

class MicSource {
 public:
  virtual ~MicSource() = default;
  virtual std::optional<MicFailure> open(MicSink sink) = 0;
  virtual void stop() = 0;
  // After every batch or failure the listener has taken.
  virtual void after_batch() = 0;
};

class Microphone {
 public:
  virtual ~Microphone() = default;
  virtual std::unique_ptr<MicSource> new_source() = 0;
};

inline constexpr const char* kNoMicrophoneText = "No microphone: this is a server-only build";

// Without PELLAKIN_MICROPHONE, the server-only placeholder whose every open fails; with it, an
// ALSA capture source on that PCM name.
std::shared_ptr<Microphone> microphone_from_environment();
std::shared_ptr<Microphone> server_only_microphone();

}  // namespace pellakin::voice
