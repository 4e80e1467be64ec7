#pragma once
// Streaming a recording's raw samples one chunk at a time, and a rational-ratio resampler that
// keeps only the input its next outputs need.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/fs/fd.hpp"

namespace pellakin::desktop::speech {

// Headerless signed 16-bit little-endian mono samples; an odd trailing byte is never read.
class PcmReader {
 public:
  uint64_t samples_left() const { return samples_left_; }
  // Empties `out`, then appends min(samples_left, max_samples) samples scaled by 2^-15; `out`
  // stays empty at the end. A short read (the file shrank) is an error.
  Status read_chunk(std::size_t max_samples, std::vector<float>& out);

 private:
  friend Result<PcmReader> open_pcm_reader(const std::filesystem::path& path);
  UniqueFd pcm_file_;
  uint64_t samples_left_ = 0;
  std::vector<unsigned char> chunk_bytes_;
};

// The system's text on failure; anything but a regular file is refused.
Result<PcmReader> open_pcm_reader(const std::filesystem::path& path);

// The source rates the resamplers, and so the encoder and the recogniser, take: from 8 kHz
// (telephone sound, the least that still carries speech) to 384 kHz (the most a recorder writes).
// Outside them the filter or its output grows without bound. A recording is checked where it is
// born (the recorder), and again wherever a stored rate is read back.
inline constexpr uint32_t kLowestSourceRate = 8000;
inline constexpr uint32_t kHighestSourceRate = 384000;
// "unsupported sample rate {} Hz ({} to {} Hz are taken)" outside the rates above.
Status check_source_rate(uint64_t rate);

// Polyphase windowed-sinc conversion from `from_rate` to `to_rate` (both non-zero). After
// `finish` exactly floor(fed * to_rate / from_rate) samples have come out, whatever the push sizes.
class Resampler {
 public:
  Resampler(uint32_t from_rate, uint32_t to_rate);

  void push(std::span<const float> input, std::vector<float>& out);
  // Once, after the last push: the rest, with silence beyond the end. Nothing in passthrough.
  void finish(std::vector<float>& out);

  bool passthrough() const { return passthrough_; }
  std::size_t phase_count() const { return phases_.size(); }
  // test counter
  std::size_t taps_per_phase() const { return phases_.empty() ? 0 : phases_[0].size(); }
  // test counter
  std::size_t history_size() const { return history_.size(); }

 private:
  void produce(bool at_end, std::vector<float>& out);

  uint32_t from_rate_, to_rate_;
  uint32_t rate_gcd_ = 1;
  int64_t half_width_ = 0;
  std::vector<std::vector<float>> phases_;
  bool passthrough_ = false;
  std::vector<float> history_;
  uint64_t first_kept_ = 0;
  uint64_t fed_ = 0;
  uint64_t produced_ = 0;
};

}  // namespace pellakin::desktop::speech
