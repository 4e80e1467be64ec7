#pragma once
// The assistant's handles made when the engine opens: its speaker (espeak-ng and aplay found on
// the child search path), the wake check, the microphone factory, the hotkey placeholder, the
// transcriber and the clock.
#include <memory>
#include <string>

#include "engine/src/core/core.hpp"
#include "engine/src/voice/assistant_ports.hpp"
#include "engine/src/voice/speaker.hpp"
#include "engine/src/voice/wake_server.hpp"

namespace pellakin::voice {

inline constexpr const char* kChimeFile = "chime.wav";
inline constexpr const char* kNoHotkeyText = "The hotkey service is not available";

// This build has no key monitor: registering answers its error, and no key is ever registered.
class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  virtual Status register_key(const std::string&, std::function<void(bool released)>) { return fail(kNoHotkeyText); }
  virtual void unregister() {}
  virtual bool registered() { return false; }
};

// A 16 kHz mono clip to text through the configured speech engine.
class Transcriber {
 public:
  explicit Transcriber(std::weak_ptr<core::Core> core) : core_(std::move(core)) {}
  rt::Task<Result<std::string>> transcribe(MicSamples samples);

 private:
  std::weak_ptr<core::Core> core_;
};

struct AssistantHandles {
  std::string say_program;
  std::shared_ptr<Speaker> speaker;
  std::shared_ptr<WakeEngine> wake;
  std::shared_ptr<Microphone> microphone;
  std::shared_ptr<HotkeyService> hotkey;
  std::shared_ptr<Transcriber> transcriber;
  std::shared_ptr<Clock> clock;
};

void init_assistant_handles(core::Core& core);

}  // namespace pellakin::voice
