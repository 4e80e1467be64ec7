#pragma once
// The wake check's decoder: a warm local whisper-server on the loopback address, started in the
// background, probed, warmed up and restarted with the back-off when it dies or misbehaves;
// whisper-cli decodes a clip when no server can.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/voice/assistant_ports.hpp"

namespace pellakin::voice {

inline constexpr const char* kWakePidFile = "wake-server.pid";

struct WakeSpec {
  std::filesystem::path model;
  std::string language = "auto";
  std::string child_path;
  std::filesystem::path run_folder;
  std::optional<std::string> server;
  std::optional<std::string> cli;
  bool operator==(const WakeSpec&) const = default;
};

struct WakeResult {
  std::string text;
  std::string engine;  // "server" or "cli"
  int64_t elapsed_ms = 0;
};

struct WakeShared;

class WakeEngine {
 public:
  explicit WakeEngine(std::shared_ptr<Clock> clock);
  ~WakeEngine();
  WakeEngine(const WakeEngine&) = delete;
  WakeEngine& operator=(const WakeEngine&) = delete;

  void configure(std::optional<WakeSpec> spec);
  void stop();
  // "server", "cli" or none.
  std::optional<std::string> kind();
  // The brain calls it every 250 ms.
  void tick(int64_t now_ms);
  rt::Task<Result<WakeResult>> decode(MicSamples samples, std::string prompt);

  std::optional<std::string> last_error();
  // The port of the running server, if one is held.
  std::optional<uint16_t> server_port();

 private:
  std::shared_ptr<WakeShared> shared_;
};

}  // namespace pellakin::voice
