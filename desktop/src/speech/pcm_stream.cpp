#include "desktop/src/speech/pcm_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>

namespace pellakin::desktop::speech {

Status check_source_rate(uint64_t rate) {
  if (rate >= kLowestSourceRate && rate <= kHighestSourceRate) return {};
  return failf("unsupported sample rate {} Hz ({} to {} Hz are taken)", rate, kLowestSourceRate, kHighestSourceRate);
}

Result<PcmReader> open_pcm_reader(const std::filesystem::path& path) {
  // Without blocking, so that a FIFO in the recording's place cannot hold the open; only a
  // regular file has a length to read by.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  PcmReader reader;
  reader.pcm_file_ = std::move(fd);
  reader.samples_left_ = static_cast<uint64_t>(st.st_size) / 2;
  return reader;
}

Status PcmReader::read_chunk(std::size_t max_samples, std::vector<float>& out) {
  out.clear();
  if (samples_left_ == 0) return {};
  const auto count = static_cast<std::size_t>(std::min<uint64_t>(samples_left_, max_samples));
  chunk_bytes_.resize(count * 2);
  std::size_t have = 0;
  while (have < chunk_bytes_.size()) {
    ssize_t n = ::read(pcm_file_.get(), chunk_bytes_.data() + have, chunk_bytes_.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("the file ended before its last sample"));
    have += static_cast<std::size_t>(n);
  }
  out.resize(count);
  const unsigned char* in = chunk_bytes_.data();
  float* samples = out.data();
  for (std::size_t i = 0; i < count; ++i) {
    auto s = static_cast<int16_t>(static_cast<uint16_t>(in[2 * i] | in[2 * i + 1] << 8));
    samples[i] = static_cast<float>(s) * (1.0f / 32768.0f);
  }
  samples_left_ -= count;
  return {};
}

Resampler::Resampler(uint32_t from_rate, uint32_t to_rate) : from_rate_(from_rate), to_rate_(to_rate) {
  rate_gcd_ = std::gcd(from_rate, to_rate);
  const double cutoff = std::min(static_cast<double>(to_rate) / from_rate, 1.0);
  const double width = std::ceil(16.0 / cutoff);
  half_width_ = width >= static_cast<double>(std::numeric_limits<int64_t>::max())
                    ? std::numeric_limits<int64_t>::max()
                    : static_cast<int64_t>(width);
  passthrough_ = from_rate == to_rate;
  if (passthrough_) return;
  const uint32_t phase_count = to_rate / rate_gcd_;
  phases_.resize(phase_count);
  for (uint32_t p = 0; p < phase_count; ++p) {
    const double frac = static_cast<double>(p) * rate_gcd_ / to_rate;
    std::vector<double> raw(static_cast<std::size_t>(2 * half_width_));
    double sum = 0;
    for (int64_t j = 0; j < 2 * half_width_; ++j) {
      const double t = frac - static_cast<double>(j + 1 - half_width_);
      const double window = 0.5 * (1 + std::cos(std::numbers::pi * t / static_cast<double>(half_width_)));
      const double x = t * cutoff;
      const double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      raw[static_cast<std::size_t>(j)] = window * sinc * cutoff;
      sum += raw[static_cast<std::size_t>(j)];
    }
    auto& taps = phases_[p];
    taps.reserve(raw.size());
    for (double r : raw) taps.push_back(static_cast<float>(r / sum));
  }
}

void Resampler::push(std::span<const float> input, std::vector<float>& out) {
  if (passthrough_) {
    out.insert(out.end(), input.begin(), input.end());
    fed_ += input.size();
    return;
  }
  history_.insert(history_.end(), input.begin(), input.end());
  fed_ += input.size();
  produce(false, out);
}

void Resampler::finish(std::vector<float>& out) {
  if (!passthrough_) produce(true, out);
}

void Resampler::produce(bool at_end, std::vector<float>& out) {
  using Wide = unsigned __int128;
  const auto end = static_cast<uint64_t>(static_cast<Wide>(fed_) * to_rate_ / from_rate_);
  const auto fed = static_cast<int64_t>(fed_);
  const auto kept = static_cast<int64_t>(first_kept_);
  while (produced_ < end) {
    const Wide pos = static_cast<Wide>(produced_) * from_rate_;
    const auto n = static_cast<int64_t>(pos / to_rate_);
    const auto phase = static_cast<std::size_t>((pos % to_rate_) / rate_gcd_);
    if (!at_end && n + half_width_ >= fed) break;
    const auto& taps = phases_[phase];
    // Taps whose input lies before the kept history or past the end count as silence.
    const int64_t first_i = n + 1 - half_width_;
    const int64_t j_from = std::max<int64_t>(0, kept - first_i);
    const int64_t j_to = std::min<int64_t>(2 * half_width_, fed - first_i);
    // Plain pointers: the sanitised test build keeps its checks on each read but makes no call
    // per tap, which was half of a recording's recognition time there.
    float value = 0;
    if (j_to > j_from) {
      const float* input = history_.data() + (first_i + j_from - kept);
      const float* tap = taps.data() + j_from;
      for (int64_t k = 0; k < j_to - j_from; ++k) value += input[k] * tap[k];
    }
    out.push_back(value);
    ++produced_;
  }
  const auto next = static_cast<int64_t>(static_cast<Wide>(produced_) * from_rate_ / to_rate_);
  const int64_t bound = std::max<int64_t>(next + 1 - half_width_, 0);
  if (bound > kept) {
    const auto drop = static_cast<std::size_t>(std::min<int64_t>(bound - kept, static_cast<int64_t>(history_.size())));
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
    first_kept_ += drop;
  }
}

}  // namespace pellakin::desktop::speech
