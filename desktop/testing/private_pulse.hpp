#pragma once
// Test helper: a private PulseAudio server with a null sink. In its first form the default source
// is "mic", fed from a FIFO, so that a test decides every frame the microphone hears; in its
// second form there is no microphone of its own (the sink's monitor is the default source, as
// silent as the sink) and the server's environment goes to the programs that should reach it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::desktop::testing {

class PrivatePulse {
 public:
  // The FIFO source's format is s16le at `rate` with `channels`; `ok()` tells whether it came up.
  explicit PrivatePulse(uint32_t rate = 48000, uint32_t channels = 2);
  // No FIFO source; the server's files live in `home`/pulse and `env()` names `home` as HOME.
  explicit PrivatePulse(const std::filesystem::path& home);
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The PULSE_SERVER value for clients.
  std::string server() const;
  // Sets PULSE_SERVER in this process (a recorder connects from here).
  void use_in_this_process() const;
  // What a program started by the test needs to reach the server.
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  void apply(process::Command& command) const;
  // Interleaved frames for the FIFO source, written whole (call it while something records: an
  // idle source does not read its FIFO).
  bool write_frames(const std::vector<int16_t>& interleaved);
  // `seconds` of every channel at `value`.
  bool write_constant(double seconds, int16_t value);
  // The source passes its FIFO on in whole blocks and a recording stream takes whole fragments,
  // so the tail of a finite write may stay in the server: up to about this many frames of it.
  static constexpr uint32_t kHeldBackFrames = 4800;
  // Ends the server: clients then find none.
  void stop();

 private:
  // Starts the server on `script` with its files in `root`; empty error when it came up.
  void start(const std::filesystem::path& root, const std::string& script);

  pellakin::testing::TempDir dir_;
  process::Child server_;
  UniqueFd fifo_;
  std::filesystem::path socket_;
  std::vector<std::pair<std::string, std::string>> env_;
  uint32_t rate_ = 48000, channels_ = 2;
  std::string error_;
};

}  // namespace pellakin::desktop::testing
