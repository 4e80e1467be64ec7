#pragma once
// Decides for every 20 ms frame of 16 kHz audio whether it holds speech and cuts speech into
// utterances and wake-check chunks. Pure state, no threads: the listener feeds it.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "engine/src/voice/listener_events.hpp"

namespace pellakin::voice {

inline constexpr size_t kEarFrame = 320;

struct FrameFeatures {
  double level = 0;
  double crossing_rate = 0;
  bool speech_like = false;
};

FrameFeatures frame_features(const int16_t* frame);

struct SegmenterParams {
  int preroll_ms = 200;
  int hangover_ms = 400;
  int max_utterance_ms = 30'000;
  int min_speech_ms = 250;
  int start_run = 3;
  int noise_mode = 2;  // 0 never noisy, 1 always noisy, 2 decided by the latch
};

class EarSegmenter {
 public:
  explicit EarSegmenter(SegmenterParams params = {}) : params_(params) {}

  // Feeds samples; complete frames are processed at once, the rest waits.
  void push(const int16_t* samples, size_t count);
  // Drops pending samples, the pre-roll, the utterance in progress and unsent chunks.
  void reset();
  // Ends the utterance in progress as a normal end would (its chunks are discarded).
  std::optional<UtteranceEvent> flush();

  bool in_utterance() const { return current_.has_value(); }
  std::vector<WakeChunkEvent> take_chunks() { return std::exchange(chunks_, {}); }
  std::vector<UtteranceEvent> take_utterances() { return std::exchange(utterances_, {}); }
  // test counter
  double noise_floor() const { return noise_floor_; }

 private:
  struct PrerollFrame {
    std::array<int16_t, kEarFrame> samples;
    bool strong;
  };
  struct Current {
    MicSamples samples;
    std::vector<bool> strong;
    uint64_t id = 0;
    uint64_t first_frame = 0;
    uint64_t speech_frames = 0;
    uint64_t trailing = 0;
    size_t chunk_start = 0;
    bool chunk_pending = false;
    uint64_t gap = 0;
    uint64_t preceding_gap = 0;
    uint64_t strong_run = 0;
  };

  void process_frame(const int16_t* frame);
  bool decide(const FrameFeatures& features, bool candidate, bool rate_ok);
  void segment(const int16_t* frame, bool speech, bool strong);
  WakeChunkEvent make_chunk(const Current& utterance, bool last) const;
  std::optional<UtteranceEvent> end_utterance(bool continued, std::vector<WakeChunkEvent>* chunks);

  SegmenterParams params_;
  MicSamples pending_;
  // detector
  double noise_floor_ = 0.002;
  std::deque<double> levels_;
  double history_min_ = 0;
  uint64_t candidate_run_ = 0;
  uint64_t quiet_run_ = UINT32_MAX;
  uint64_t preceding_quiet_ = 0;
  bool voice_on_ = false;
  uint64_t voice_start_ = 0;
  std::deque<uint64_t> onsets_;
  bool noisy_latch_ = false;
  uint64_t latch_quiet_ = 0;
  uint64_t frame_ = 0;
  // segmenter
  std::deque<PrerollFrame> preroll_;
  uint64_t consecutive_speech_ = 0;
  std::optional<Current> current_;
  uint64_t counter_ = 0;
  std::vector<WakeChunkEvent> chunks_;
  std::vector<UtteranceEvent> utterances_;
};

}  // namespace pellakin::voice
