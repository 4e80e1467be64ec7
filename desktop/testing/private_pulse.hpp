#pragma once
// Test helper: a private PulseAudio server in a temporary folder, with a null sink and a default
// source "mic" fed from a FIFO, so that a test decides every frame the microphone hears.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::desktop::testing {

class PrivatePulse {
 public:
  // The source's format is s16le at `rate` with `channels`; `ok()` tells whether it came up.
  explicit PrivatePulse(uint32_t rate = 48000, uint32_t channels = 2);
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The PULSE_SERVER value for clients.
  std::string server() const;
  // Sets PULSE_SERVER in this process (the recorder connects from here).
  void use_in_this_process() const;
  // Interleaved frames for the source, written whole (call it while something records: an idle
  // source does not read its FIFO).
  bool write_frames(const std::vector<int16_t>& interleaved);
  // `seconds` of every channel at `value`.
  bool write_constant(double seconds, int16_t value);
  // Ends the server: clients then find none.
  void stop();

 private:
  pellakin::testing::TempDir dir_;
  process::Child server_;
  UniqueFd fifo_;
  uint32_t rate_, channels_;
  std::string error_;
};

}  // namespace pellakin::desktop::testing
