#include "engine/src/voice/ear_segmenter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pellakin::voice {

namespace {

constexpr double kEarMinLevel = 0.008;
constexpr size_t kChunkSamples = 24'000;
constexpr uint64_t kOnsetMemoryFrames = 3'000;

// Cosine and sine rows of the 100..950 Hz bins (k = 2..19 of a 320-sample frame).
struct SpeechBandTable {
  static constexpr int kFirst = 2, kLast = 19;
  std::array<std::array<double, kEarFrame>, kLast - kFirst + 1> cos{}, sin{};
  SpeechBandTable() {
    for (int k = kFirst; k <= kLast; ++k)
      for (size_t i = 0; i < kEarFrame; ++i) {
        const double angle = 2 * std::numbers::pi * k * static_cast<double>(i) / kEarFrame;
        cos[k - kFirst][i] = std::cos(angle);
        sin[k - kFirst][i] = std::sin(angle);
      }
  }
};

const SpeechBandTable& speech_band_table() {
  static const SpeechBandTable table;
  return table;
}

bool speech_like(const int16_t* frame) {
  double mean = 0;
  for (size_t i = 0; i < kEarFrame; ++i) mean += frame[i];
  mean /= kEarFrame;
  std::array<double, kEarFrame> z;
  double energy = 0, alternating = 0;
  for (size_t i = 0; i < kEarFrame; ++i) {
    z[i] = (frame[i] - mean) / 32768.0;
    energy += z[i] * z[i];
    alternating += (i % 2 == 0) ? z[i] : -z[i];
  }
  if (energy <= 1e-12) return false;
  double best = -1e300;
  for (size_t lag = 40; lag <= 199; ++lag) {
    double sum = 0;
    for (size_t i = 0; i + lag < kEarFrame; ++i) sum += z[i] * z[i + lag];
    best = std::max(best, sum);
  }
  if (best / energy < 0.3) return false;
  const auto& table = speech_band_table();
  double band = 0;
  for (size_t row = 0; row < table.cos.size(); ++row) {
    double c = 0, s = 0;
    for (size_t i = 0; i < kEarFrame; ++i) {
      c += z[i] * table.cos[row][i];
      s += z[i] * table.sin[row][i];
    }
    band += c * c + s * s;
  }
  const double power = (kEarFrame * energy + alternating * alternating) / 2;
  return std::min(band / power, 1.0) >= 0.25;
}

}  // namespace

FrameFeatures frame_features(const int16_t* frame) {
  FrameFeatures out;
  double squares = 0;
  size_t crossings = 0;
  for (size_t i = 0; i < kEarFrame; ++i) {
    const double y = frame[i] / 32768.0;
    squares += y * y;
    if (i > 0 && ((frame[i] < 0) != (frame[i - 1] < 0))) ++crossings;
  }
  out.level = std::sqrt(squares / kEarFrame);
  out.crossing_rate = static_cast<double>(crossings) / kEarFrame;
  out.speech_like = speech_like(frame);
  return out;
}

void EarSegmenter::push(const int16_t* samples, size_t count) {
  pending_.insert(pending_.end(), samples, samples + count);
  size_t used = 0;
  while (pending_.size() - used >= kEarFrame) {
    process_frame(pending_.data() + used);
    used += kEarFrame;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

void EarSegmenter::reset() {
  pending_.clear();
  consecutive_speech_ = 0;
  preroll_.clear();
  current_.reset();
  chunks_.clear();
}

void EarSegmenter::process_frame(const int16_t* frame) {
  const FrameFeatures features = frame_features(frame);
  const bool rate_ok = features.crossing_rate >= 0.01 && features.crossing_rate <= 0.46;
  const bool candidate = features.level > std::max(3 * noise_floor_, kEarMinLevel) && rate_ok;
  levels_.push_back(features.level);
  if (levels_.size() > 100) levels_.pop_front();
  if (levels_.size() == 100) history_min_ = *std::min_element(levels_.begin(), levels_.end());
  const bool strong = features.level > kEarMinLevel && features.speech_like;
  const bool speech = decide(features, candidate, rate_ok);
  segment(frame, speech, strong);
  ++frame_;
}

bool EarSegmenter::decide(const FrameFeatures& features, bool candidate, bool rate_ok) {
  if (candidate) {
    if (candidate_run_ == 0) preceding_quiet_ = quiet_run_;
    ++candidate_run_;
    if (candidate_run_ == 3 && preceding_quiet_ >= 20) onsets_.push_back(frame_);
    if (!voice_on_) {
      voice_on_ = true;
      voice_start_ = frame_;
    }
    quiet_run_ = 0;
  } else {
    candidate_run_ = 0;
    ++quiet_run_;
    if (quiet_run_ > 14) voice_on_ = false;
  }
  while (!onsets_.empty() && frame_ - onsets_.front() > kOnsetMemoryFrames) onsets_.pop_front();

  if (onsets_.size() >= 8 || (voice_on_ && (frame_ - voice_start_) * 20 >= 8'000) || history_min_ > 0.0056) {
    noisy_latch_ = true;
    latch_quiet_ = 0;
  } else if (noisy_latch_) {
    if (history_min_ > 0 && history_min_ < 0.0032 && onsets_.size() <= 3) {
      ++latch_quiet_;
      if (latch_quiet_ * 20 >= 10'000) {
        noisy_latch_ = false;
        latch_quiet_ = 0;
      }
    } else {
      latch_quiet_ = 0;
    }
  }
  const bool noisy = params_.noise_mode == 0 ? false : params_.noise_mode == 1 ? true : noisy_latch_;
  const bool speech = noisy ? (features.speech_like && rate_ok &&
                               features.level > std::max(1.5 * noise_floor_, kEarMinLevel))
                            : candidate;
  if (!speech) {
    if (features.level < noise_floor_)
      noise_floor_ += (features.level - noise_floor_) * 0.2;
    else
      noise_floor_ += (std::min(features.level, 2 * noise_floor_) - noise_floor_) * 0.005;
    noise_floor_ = std::max(noise_floor_, 0.0001);
  }
  return speech;
}

WakeChunkEvent EarSegmenter::make_chunk(const Current& utterance, bool last) const {
  WakeChunkEvent chunk;
  const size_t end = std::min(utterance.samples.size(), utterance.chunk_start + kChunkSamples);
  chunk.samples.assign(utterance.samples.begin() + static_cast<std::ptrdiff_t>(utterance.chunk_start),
                       utterance.samples.begin() + static_cast<std::ptrdiff_t>(end));
  chunk.id = utterance.id;
  chunk.offset = utterance.chunk_start;
  const size_t first = utterance.chunk_start / kEarFrame;
  const size_t stop = std::min((end + kEarFrame - 1) / kEarFrame, utterance.strong.size());
  size_t strong = 0;
  for (size_t i = first; i < stop; ++i) strong += utterance.strong[i] ? 1 : 0;
  chunk.voiced_ms = static_cast<int64_t>(strong) * 20;
  chunk.end_ms = static_cast<int64_t>(frame_ + 1) * 20;
  chunk.last = last;
  return chunk;
}

std::optional<UtteranceEvent> EarSegmenter::end_utterance(bool continued, std::vector<WakeChunkEvent>* chunks) {
  preroll_.clear();
  consecutive_speech_ = 0;
  Current done = std::move(*current_);
  current_.reset();
  if (continued) {
    current_.emplace();
    current_->id = ++counter_;
    current_->first_frame = frame_ + 1;
  }
  if (static_cast<int64_t>(done.speech_frames) * 20 < params_.min_speech_ms) return std::nullopt;
  if (!done.chunk_pending && done.chunk_start < done.samples.size() && chunks)
    chunks->push_back(make_chunk(done, !continued));
  UtteranceEvent out;
  out.id = done.id;
  out.start_ms = static_cast<int64_t>(done.first_frame) * 20;
  out.length_ms = static_cast<int64_t>(done.speech_frames) * 20;
  out.continued = continued;
  out.samples = std::move(done.samples);
  return out;
}

std::optional<UtteranceEvent> EarSegmenter::flush() {
  preroll_.clear();
  if (!current_) return std::nullopt;
  return end_utterance(false, nullptr);
}

void EarSegmenter::segment(const int16_t* frame, bool speech, bool strong) {
  const size_t preroll_frames = static_cast<size_t>(params_.preroll_ms / 20 + params_.start_run);
  const uint64_t hangover_frames = static_cast<uint64_t>(params_.hangover_ms / 20);
  const size_t max_samples = static_cast<size_t>(params_.max_utterance_ms) * 16;
  if (!current_) {
    PrerollFrame entry{{}, strong};
    std::copy(frame, frame + kEarFrame, entry.samples.begin());
    preroll_.push_back(entry);
    if (preroll_.size() > preroll_frames) preroll_.pop_front();
    consecutive_speech_ = speech ? consecutive_speech_ + 1 : 0;
    if (consecutive_speech_ >= static_cast<uint64_t>(params_.start_run)) {
      Current& utterance = current_.emplace();
      for (const auto& pre : preroll_) {
        utterance.samples.insert(utterance.samples.end(), pre.samples.begin(), pre.samples.end());
        utterance.strong.push_back(pre.strong);
      }
      utterance.id = ++counter_;
      utterance.first_frame = frame_ + 1 - preroll_.size();
      utterance.speech_frames = static_cast<uint64_t>(params_.start_run);
      utterance.strong_run = static_cast<uint64_t>(params_.start_run);
      preroll_.clear();
      consecutive_speech_ = 0;
    }
    return;
  }
  Current& utterance = *current_;
  utterance.samples.insert(utterance.samples.end(), frame, frame + kEarFrame);
  utterance.strong.push_back(strong);
  if (speech) {
    ++utterance.speech_frames;
    utterance.trailing = 0;
  } else {
    ++utterance.trailing;
  }
  if (utterance.trailing < hangover_frames) {
    bool run_reached = false;
    if (speech && strong) {
      if (utterance.strong_run == 0) utterance.preceding_gap = utterance.gap;
      ++utterance.strong_run;
      run_reached = utterance.strong_run == 3;
      utterance.gap = 0;
    } else {
      utterance.strong_run = 0;
      ++utterance.gap;
    }
    if (!utterance.chunk_pending && utterance.samples.size() >= utterance.chunk_start + kChunkSamples) {
      chunks_.push_back(make_chunk(utterance, false));
      utterance.chunk_pending = true;
      utterance.gap = 0;
      utterance.preceding_gap = 0;
    }
    if (utterance.chunk_pending && run_reached && utterance.preceding_gap >= 15 &&
        utterance.samples.size() >= utterance.chunk_start + kChunkSamples) {
      const size_t back = 13 * kEarFrame;
      utterance.chunk_start = utterance.samples.size() > back ? utterance.samples.size() - back : 0;
      utterance.chunk_pending = false;
    }
  }
  const bool at_max = utterance.samples.size() >= max_samples;
  if (utterance.trailing >= hangover_frames || at_max) {
    const bool continued = at_max && utterance.trailing < hangover_frames;
    if (auto done = end_utterance(continued, &chunks_)) utterances_.push_back(std::move(*done));
  }
}

}  // namespace pellakin::voice
