#include "engine/src/voice/assistant_ports.hpp"

#include <cstdlib>

#include "base/core/clock.hpp"
#include "engine/src/voice/alsa_microphone.hpp"

namespace pellakin::voice {

namespace {

class WallClock : public Clock {
 public:
  int64_t now_ms() override { return now_unix_ms(); }
};

class ServerOnlySource : public MicSource {
 public:
  std::optional<MicFailure> open(MicSink) override { return MicFailure{1, kNoMicrophoneText}; }
  void stop() override {}
  void after_batch() override {}
};

class ServerOnlyMicrophone : public Microphone {
 public:
  std::unique_ptr<MicSource> new_source() override { return std::make_unique<ServerOnlySource>(); }
};

}  // namespace

std::shared_ptr<Clock> system_clock() { return std::make_shared<WallClock>(); }

std::shared_ptr<Microphone> server_only_microphone() { return std::make_shared<ServerOnlyMicrophone>(); }

std::shared_ptr<Microphone> microphone_from_environment() {
  const char* name = std::getenv("PELLAKIN_MICROPHONE");
  if (name == nullptr || *name == '\0') return server_only_microphone();
  return alsa_microphone(name);
}

}  // namespace pellakin::voice
