#include "desktop/src/video/transcribe_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text/utf8.hpp"

namespace pellakin::desktop::video {
namespace {
constexpr std::size_t kTailChars = 600;
}

void span_add(SpanMerger& m, uint64_t seg_start, uint64_t seg_end, std::vector<SampleSpan>& spans) {
  if (seg_end <= seg_start) return;
  const uint64_t a = std::max(seg_start > m.pad ? seg_start - m.pad : 0, m.emitted_end);
  const uint64_t b = seg_end + m.pad;
  if (!m.open) {
    m.open = true;
    m.start = a;
    m.end = b;
    m.last_raw_end = seg_end;
    return;
  }
  if (a < m.end + m.gap) {
    const uint64_t new_end = std::max(m.end, b);
    if (new_end - m.start <= m.max_len) {
      m.end = new_end;
      m.last_raw_end = std::max(m.last_raw_end, seg_end);
      return;
    }
    // Too long: cut halfway between the last segment and this one.
    const uint64_t cut = std::clamp((m.last_raw_end + seg_start) / 2, m.start + 1, std::max(m.end, m.start + 1));
    span_emit(m, m.start, cut, spans);
    m.start = cut;
    m.end = std::max(b, cut + 1);
    m.last_raw_end = seg_end;
    m.open = true;
    return;
  }
  span_emit(m, m.start, m.end, spans);
  m.start = std::max(a, m.emitted_end);
  m.end = b;
  m.last_raw_end = seg_end;
  m.open = true;
}

void span_emit(SpanMerger& m, uint64_t start, uint64_t end, std::vector<SampleSpan>& spans) {
  const uint64_t s = std::max(start, m.emitted_end);
  if (end <= s) return;
  spans.emplace_back(s, end);
  m.emitted_end = end;
}

std::optional<uint64_t> drain_vad_segments(speech::VoiceActivityDetector& vad, SpanMerger& m,
                                           std::vector<SampleSpan>& spans) {
  std::optional<uint64_t> last_end;
  while (!vad.empty()) {
    auto seg = vad.take_front();
    const uint64_t start = static_cast<uint64_t>(std::max<int64_t>(seg.start, 0));
    const uint64_t end = start + static_cast<uint64_t>(std::max<int64_t>(seg.samples, 0));
    span_add(m, start, end, spans);
    last_end = end;
  }
  return last_end;
}

void silence_add(SilenceMeter& m, float sample) {
  m.sum_sq += static_cast<double>(sample) * sample;
  if (++m.n >= m.frame_len) silence_frame_end(m);
}

void silence_frame_end(SilenceMeter& m) {
  const double mean = m.sum_sq / static_cast<double>(std::max<uint64_t>(m.n, 1));
  const double level = mean > 0 ? 20.0 * std::log10(std::sqrt(mean)) : -std::numeric_limits<double>::infinity();
  const uint64_t t = m.frames * 10;
  if (level < m.threshold_db) {
    if (!m.in_silence) {
      m.in_silence = true;
      m.silence_start_ms = t;
    }
  } else if (m.in_silence) {
    silence_push(m, m.silence_start_ms, t);
    m.in_silence = false;
  }
  ++m.frames;
  m.sum_sq = 0;
  m.n = 0;
}

void silence_push(SilenceMeter& m, uint64_t start_ms, uint64_t end_ms) {
  if (end_ms > start_ms && end_ms - start_ms >= m.min_silence_ms) m.silences.push_back({start_ms, end_ms});
}

std::vector<speech::Silence> silence_finish(SilenceMeter& m) {
  if (m.n > 0) silence_frame_end(m);
  if (m.in_silence) {
    silence_push(m, m.silence_start_ms, m.frames * 10);
    m.in_silence = false;
  }
  return std::move(m.silences);
}

void append_f32_bytes(std::string& carry, std::string_view bytes, std::vector<float>& samples) {
  carry.append(bytes);
  const std::size_t whole = carry.size() / 4;
  samples.reserve(samples.size() + whole);
  for (std::size_t i = 0; i < whole; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(carry.data() + i * 4);
    uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                    static_cast<uint32_t>(p[3]) << 24;
    float v;
    std::memcpy(&v, &bits, 4);
    samples.push_back(v);
  }
  carry.erase(0, whole * 4);
}

void StderrTail::feed(std::string_view bytes) {
  if (invalid_) return;
  pending_.append(bytes);
  // Take every whole character; a character cut by the read waits for the next piece.
  std::size_t at = 0;
  while (at < pending_.size()) {
    const auto lead = static_cast<unsigned char>(pending_[at]);
    const std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0) {
      invalid_ = true;
      return;
    }
    if (at + len > pending_.size()) break;
    std::string_view ch(pending_.data() + at, len);
    if (!text::is_valid_utf8(ch)) {
      invalid_ = true;
      return;
    }
    if (ring_.size() < kTailChars) {
      ring_.emplace_back(ch);
    } else {
      ring_[next_] = std::string(ch);
      next_ = (next_ + 1) % kTailChars;
    }
    at += len;
  }
  pending_.erase(0, at);
  if (pending_.size() >= 4) invalid_ = true;
}

std::string StderrTail::text(bool read_failed) const {
  if (invalid_ || (!read_failed && !pending_.empty())) return {};
  std::string out;
  for (std::size_t i = 0; i < ring_.size(); ++i) out += ring_[(next_ + i) % ring_.size()];
  return out;
}

std::string read_stderr_tail(int fd) {
  StderrTail tail;
  char buf[4096];
  bool failed = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0;
    if (n <= 0) break;
    tail.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return tail.text(failed);
}

void sort_words(std::vector<speech::TranscriptWord>& words) {
  std::stable_sort(words.begin(), words.end(), [](const speech::TranscriptWord& a, const speech::TranscriptWord& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
}

std::string result_language(const std::optional<std::string>& language) { return language ? *language : "und"; }

}  // namespace pellakin::desktop::video
