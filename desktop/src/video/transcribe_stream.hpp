#pragma once
// The small stateful pieces the media transcription streams through: decoder bytes to samples,
// speech segments merged into spans of at most 30 s, silent stretches in 10 ms frames, the tail
// of the decoder's error output, and the order and language of the final words. Positions are
// samples at 16 kHz.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/src/speech/speech_engines.hpp"
#include "desktop/src/speech/transcript_records.hpp"

namespace pellakin::desktop::video {

using SampleSpan = std::pair<uint64_t, uint64_t>;  // [start, end)

struct SpanMerger {
  bool open = false;
  uint64_t start = 0;
  uint64_t end = 0;           // the pad included
  uint64_t last_raw_end = 0;  // of the last segment added, without the pad
  uint64_t pad = 3200;
  uint64_t gap = 4800;
  uint64_t max_len = 480000;
  uint64_t hold = 16000;
  uint64_t emitted_end = 0;
};

void span_add(SpanMerger& m, uint64_t seg_start, uint64_t seg_end, std::vector<SampleSpan>& spans);
void span_emit(SpanMerger& m, uint64_t start, uint64_t end, std::vector<SampleSpan>& spans);
// Every finished segment of the detector into the merger; the end (start + count) of the last
// one, if any.
std::optional<uint64_t> drain_vad_segments(speech::VoiceActivityDetector& vad, SpanMerger& m,
                                           std::vector<SampleSpan>& spans);

struct SilenceMeter {
  bool in_silence = false;
  uint64_t silence_start_ms = 0;
  std::vector<speech::Silence> silences;
  uint64_t frame_len = 160;
  uint64_t min_silence_ms = 400;
  double sum_sq = 0;
  uint64_t n = 0;
  uint64_t frames = 0;
  float threshold_db = -35.0f;
};

// Adds one sample and closes the frame when it is full.
void silence_add(SilenceMeter& m, float sample);
void silence_frame_end(SilenceMeter& m);
void silence_push(SilenceMeter& m, uint64_t start_ms, uint64_t end_ms);
std::vector<speech::Silence> silence_finish(SilenceMeter& m);

// Whole little-endian floats from `carry` + `bytes` onto `samples`; 0-3 bytes stay in `carry`.
void append_f32_bytes(std::string& carry, std::string_view bytes, std::vector<float>& samples);

// Keeps the last 600 characters of a text fed in pieces; all of it must be UTF-8, else nothing.
class StderrTail {
 public:
  void feed(std::string_view bytes);
  // After a read error the text read so far stands; at the end a cut character spoils it all.
  std::string text(bool read_failed = false) const;

 private:
  std::string pending_;  // an unfinished character
  std::vector<std::string> ring_;
  std::size_t next_ = 0;
  bool invalid_ = false;
};
// The thread body: reads `fd` to its end (or a read error), closes it, answers the tail.
std::string read_stderr_tail(int fd);

// Stable, by start then end.
void sort_words(std::vector<speech::TranscriptWord>& words);
std::string result_language(const std::optional<std::string>& language);

}  // namespace pellakin::desktop::video
