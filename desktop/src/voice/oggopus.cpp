#include "desktop/src/voice/oggopus.hpp"

#include <fcntl.h>
#include <opus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/core/random.hpp"
#include "base/fs/fd.hpp"
#include "desktop/src/voice/ogg_pages.hpp"
#include "desktop/src/speech/pcm_stream.hpp"

namespace pellakin::desktop::voice {
namespace {

constexpr uint32_t kOpusRate = 48000;
constexpr std::size_t kOpusFrame = 960;
constexpr int kOpusMaxPacket = 4000;
constexpr uint64_t kOpusPacketsPerPage = 50;
constexpr std::size_t kOggWriteBuffer = 8192;

std::string prepare_failure(const std::string& why) { return "Could not prepare the audio: " + why; }

struct OpusEncoderFree {
  void operator()(OpusEncoder* st) const { std::free(st); }
};
using OpusEncoderOwned = std::unique_ptr<OpusEncoder, OpusEncoderFree>;

Result<OpusEncoderOwned> make_voice_encoder() {
  const int size = opus_encoder_get_size(1);
  if (size <= 0) return fail(opus_error_text(OPUS_INTERNAL_ERROR));
  OpusEncoderOwned st(static_cast<OpusEncoder*>(std::malloc(static_cast<std::size_t>(size))));
  if (!st) return fail(opus_error_text(OPUS_ALLOC_FAIL));
  if (int rc = opus_encoder_init(st.get(), kOpusRate, 1, OPUS_APPLICATION_AUDIO); rc != OPUS_OK)
    return fail(opus_error_text(rc));
  if (int rc = opus_encoder_ctl(st.get(), OPUS_SET_BITRATE(48000)); rc != OPUS_OK) return fail(opus_error_text(rc));
  if (int rc = opus_encoder_ctl(st.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)); rc != OPUS_OK)
    return fail(opus_error_text(rc));
  return st;
}

// The temporary file, written through a fixed buffer.
class OggTempFile {
 public:
  Status open(const std::filesystem::path& path) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_) return fail(std::strerror(errno));
    (void)::fchmod(fd_.get(), 0600);
    buffer_.reserve(kOggWriteBuffer);
    return {};
  }
  Status write(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kOggWriteBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      if (buffer_.size() == kOggWriteBuffer)
        if (auto flushed = flush(); !flushed) return flushed;
    }
    return {};
  }
  Status flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      ssize_t n = ::write(fd_.get(), buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return {};
  }
  Status sync_and_close() {
    if (::fsync(fd_.get()) != 0) return fail(std::strerror(errno));
    if (::close(fd_.release()) != 0) return fail(std::strerror(errno));
    return {};
  }

 private:
  UniqueFd fd_;
  std::vector<unsigned char> buffer_;
};

std::vector<unsigned char> opus_head_packet(uint16_t pre_skip, uint32_t rate) {
  std::vector<unsigned char> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
  append_le(head, pre_skip, 2);
  append_le(head, rate, 4);
  append_le(head, 0, 2);
  head.push_back(0);
  return head;
}

std::vector<unsigned char> opus_tags_packet() {
  static constexpr std::string_view vendor = "Corvessa Desktop";
  std::vector<unsigned char> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  append_le(tags, vendor.size(), 4);
  tags.insert(tags.end(), vendor.begin(), vendor.end());
  append_le(tags, 0, 4);
  return tags;
}

// The last four bytes of a fresh random UUID.
uint32_t random_stream_serial() {
  const std::string uuid = uuid_v4();
  return static_cast<uint32_t>(std::strtoul(uuid.substr(uuid.size() - 8).c_str(), nullptr, 16));
}

}  // namespace

std::string opus_error_text(int code) {
  switch (code) {
    case -1: return "One or more invalid/out of range arguments";
    case -2: return "Not enough bytes allocated in the buffer";
    case -3: return "An internal error was detected";
    case -4: return "The compressed data passed is corrupted";
    case -5: return "Invalid/unsupported request number";
    case -6: return "An encoder or decoder structure is invalid or already freed";
    case -7: return "Memory allocation has failed";
    default: return "Unknown error";
  }
}

Status encode_ogg_opus(const std::filesystem::path& pcm, const std::filesystem::path& ogg, uint32_t rate) {
  auto reader = speech::open_pcm_reader(pcm);
  if (!reader) return std::unexpected(prepare_failure(reader.error()));
  const uint64_t samples = reader->samples_left();
  if (samples == 0 || rate == 0) return std::unexpected(std::string("The recording is empty"));
  // The rate comes from the recording's meta.json: a damaged one must not size the resampler.
  if (auto taken = speech::check_source_rate(rate); !taken) return std::unexpected(prepare_failure(taken.error()));
  const uint64_t output_samples = samples * kOpusRate / rate;
  speech::Resampler resampler(rate, kOpusRate);

  auto encoder = make_voice_encoder();
  if (!encoder) return std::unexpected("Opus encoder: " + encoder.error());
  opus_int32 lookahead = 0;
  if (int rc = opus_encoder_ctl(encoder->get(), OPUS_GET_LOOKAHEAD(&lookahead)); rc != OPUS_OK)
    return std::unexpected("Opus encoder: " + opus_error_text(rc));
  if (lookahead < 0) return std::unexpected(std::string("Opus encoder: Unknown error"));
  const auto pre_skip = static_cast<uint16_t>(lookahead);

  auto tmp = ogg;
  tmp.replace_extension("ogg.tmp");
  OggTempFile file;
  if (auto opened = file.open(tmp); !opened) return std::unexpected(prepare_failure(opened.error()));
  OggPageWriter pages(random_stream_serial(), [&file](std::span<const unsigned char> page) { return file.write(page); });
  const auto head = opus_head_packet(pre_skip, rate);
  const auto tags = opus_tags_packet();
  for (const auto* header : {&head, &tags}) {
    Status written = pages.add_packet(*header, 0);
    if (written) written = pages.close_page();
    if (!written) return std::unexpected(prepare_failure(written.error()));
  }

  const uint64_t total = output_samples + pre_skip;
  const uint64_t last_packet = std::max<uint64_t>((total + kOpusFrame - 1) / kOpusFrame, 1);
  std::vector<float> waiting;
  std::size_t taken = 0;
  std::vector<float> chunk;
  bool exhausted = false;
  std::vector<float> frame(kOpusFrame);
  std::vector<unsigned char> packet(kOpusMaxPacket);
  for (uint64_t i = 1; i <= last_packet; ++i) {
    while (waiting.size() - taken < kOpusFrame && !exhausted) {
      waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(taken));
      taken = 0;
      if (auto read = reader->read_chunk(rate, chunk); !read) return std::unexpected(prepare_failure(read.error()));
      if (chunk.empty()) {
        exhausted = true;
        resampler.finish(waiting);
      } else {
        resampler.push(chunk, waiting);
      }
    }
    const std::size_t n = std::min(kOpusFrame, waiting.size() - taken);
    std::copy_n(waiting.begin() + static_cast<std::ptrdiff_t>(taken), n, frame.begin());
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(n), frame.end(), 0.0f);
    taken += n;
    const opus_int32 bytes =
        opus_encode_float(encoder->get(), frame.data(), static_cast<int>(kOpusFrame), packet.data(), kOpusMaxPacket);
    if (bytes < 0) return std::unexpected("Opus encoder: " + opus_error_text(bytes));
    const bool last = i == last_packet;
    Status written = pages.add_packet(std::span(packet.data(), static_cast<std::size_t>(bytes)),
                                      static_cast<int64_t>(last ? total : i * kOpusFrame));
    if (written && (last || i % kOpusPacketsPerPage == 0)) written = pages.close_page(last);
    if (!written) return std::unexpected(prepare_failure(written.error()));
  }

  if (auto flushed = file.flush(); !flushed) return std::unexpected(prepare_failure(flushed.error()));
  if (auto synced = file.sync_and_close(); !synced) return std::unexpected(prepare_failure(synced.error()));
  std::error_code ec;
  std::filesystem::rename(tmp, ogg, ec);
  if (ec) return std::unexpected(prepare_failure(ec.message()));
  return {};
}

}  // namespace pellakin::desktop::voice
