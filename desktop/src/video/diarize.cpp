#include "desktop/src/video/diarize.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "desktop/src/video/transcribe.hpp"
#include "desktop/src/video/transcribe_stream.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/speech/speech_engines.hpp"
#include "desktop/src/speech/speech_recognition.hpp"
#include "desktop/src/speech/transcribe_helpers.hpp"

namespace pellakin::desktop::video {
namespace {
constexpr double kLongestDuration = 9000;  // 2.5 hours
constexpr std::size_t kDiarizeReadBlock = 64000;
constexpr const char* kModelsMissing = "speaker models missing";
}  // namespace

std::optional<double> parse_duration(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ||
      text.find_first_of("xX") != std::string::npos)
    return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

uint64_t sample_cap(double duration) {
  const double cap = std::ceil((duration + 1.0) * static_cast<double>(speech::kSpeechRate));
  if (!(cap < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return cap <= 0 ? 0 : static_cast<uint64_t>(cap);
}

Result<std::vector<speech::SpeakerTurn>> diarize_from_args(const std::vector<std::string>& args) {
  auto input = read_media_input(args);
  if (!input) return std::unexpected(input.error());
  const auto& [file, ffmpeg, data_dir] = *input;
  auto duration_text = speech::flag_value(args, "--duration");
  auto duration = duration_text ? parse_duration(*duration_text) : std::nullopt;
  if (!duration) return std::unexpected("--duration is required");
  if (!std::isfinite(*duration) || *duration <= 0 || *duration > kLongestDuration)
    return std::unexpected("file too long or of unknown length");
  const uint64_t cap = sample_cap(*duration);
  if (!speech::diarization_models_ready(data_dir)) return std::unexpected(kModelsMissing);
  auto diarizer = speech::load_speaker_diarizer(speech::segmentation_model_path(data_dir),
                                               speech::embedding_model_path(data_dir));
  if (!diarizer) return std::unexpected(kModelsMissing);
  if ((*diarizer)->sample_rate() != static_cast<int>(speech::kSpeechRate)) return std::unexpected(kModelsMissing);

  auto command = ffmpeg_decode_command(ffmpeg, file);
  command.std_err(process::Stdio::null);
  auto child = command.spawn();
  if (!child) return std::unexpected("Could not start FFmpeg: " + child.error());
  if (!child->stdout_pipe()) return std::unexpected("FFmpeg gave no output");

  std::vector<float> samples;
  try {
    samples.reserve(cap);
  } catch (const std::exception&) {
    child->kill();
    (void)child->wait();
    return std::unexpected("not enough memory for the sound of this file");
  }
  Status read_error;
  bool capped = false;
  std::string carry;
  std::vector<char> buffer(kDiarizeReadBlock);
  const int out_fd = child->stdout_pipe().get();
  while (true) {
    ssize_t n = ::read(out_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = std::unexpected(std::string(std::strerror(errno)));
      child->kill();
      break;
    }
    if (n == 0) break;
    // Only the bytes still needed up to the cap, counting an unfinished sample already held.
    const uint64_t wanted_bytes = (cap - samples.size()) * 4 - carry.size();
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), wanted_bytes));
    append_f32_bytes(carry, std::string_view(buffer.data(), take), samples);
    if (samples.size() >= cap) {
      capped = true;
      child->kill();
      break;
    }
  }
  auto waited = child->wait();
  child->stdout_pipe().reset();
  if (!waited) return std::unexpected(waited.error());
  if (!read_error) return std::unexpected(read_error.error());
  if (samples.empty() || !(capped || waited->success())) return std::unexpected("FFmpeg could not read the file");
  auto segments = (*diarizer)->process(samples);
  if (!segments) return std::unexpected("diarization failed");
  return speech::segments_to_turns(*segments);
}

}  // namespace pellakin::desktop::video
