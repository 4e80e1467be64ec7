#include "desktop/src/speech/voice_transcribe_mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "desktop/src/speech/pcm_stream.hpp"
#include "desktop/src/speech/speech_engines.hpp"
#include "desktop/src/speech/speech_recognition.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/speech/transcribe_helpers.hpp"
#include "desktop/src/speech/wav_file.hpp"

namespace pellakin::desktop::speech {
namespace {

constexpr std::size_t kShortestLastPiece = kSpeechRate / 4;  // 0.25 s

uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started) {
  auto d = std::chrono::steady_clock::now() - started;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Standard input as consecutive little-endian floats; one to three trailing bytes are ignored.
// Decoded as it comes, and refused once it holds more than one transcription may.
Result<std::vector<float>> read_stdin_samples() {
  std::vector<float> samples;
  std::string bytes;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EBADF) break;  // no standard input at all: no samples
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    const std::size_t whole = bytes.size() / 4 * 4;
    if (auto length = check_speech_length(samples.size() + whole / 4); !length) return std::unexpected(length.error());
    auto decoded = decode_f32_samples(std::string_view(bytes).substr(0, whole));
    samples.insert(samples.end(), decoded.begin(), decoded.end());
    bytes.erase(0, whole);
  }
  return samples;
}

// Whole 16 kHz input in one recognition.
Result<Transcript> transcribe_samples(const std::filesystem::path& data_dir, const std::string& model_id,
                                      const std::vector<float>& samples, const std::optional<std::string>& language) {
  auto model = find_speech_model(model_id);
  if (!model) return std::unexpected("Unknown model");
  const auto started = std::chrono::steady_clock::now();
  auto engine = load_speech_engine(data_dir, *model);
  if (!engine) return std::unexpected(engine.error());
  auto heard = (*engine)->transcribe(samples, language);
  if (!heard) return std::unexpected(heard.error());
  Transcript t;
  t.text = heard->text;
  t.language = heard->language ? heard->language : language;
  t.engine = model->id;
  t.audio_s = static_cast<float>(samples.size()) / static_cast<float>(kSpeechRate);
  t.elapsed_ms = elapsed_ms_since(started);
  return t;
}

// The piece loop of a recording: 16 kHz samples wait in `pending` until a 30 s piece can be cut.
struct RecordingPieces {
  SpeechRecognizer& engine;
  std::optional<std::string> language;
  std::vector<float> pending;
  std::vector<std::string> texts;

  Status recognise_text_piece(const std::vector<float>& samples) {
    auto heard = engine.transcribe(samples, language);
    if (!heard) return std::unexpected(heard.error());
    if (!language && !text::trim(heard->text).empty()) language = heard->language;
    texts.push_back(std::move(heard->text));
    return {};
  }

  Status feed_text_pieces(const std::vector<float>& samples) {
    pending.insert(pending.end(), samples.begin(), samples.end());
    while (pending.size() > kSpeechChunkSamples) {
      const std::size_t n = first_piece_length(pending);
      std::vector<float> piece(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      if (auto done = recognise_text_piece(piece); !done) return done;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return {};
  }
};

}  // namespace

std::optional<uint32_t> parse_rate(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

Result<Transcript> transcribe_recording_helper(const std::filesystem::path& data_dir, const std::string& model_id,
                                               const std::filesystem::path& pcm, uint32_t rate,
                                               const std::optional<std::string>& language) {
  auto model = find_speech_model(model_id);
  if (!model) return std::unexpected("Unknown model");
  const auto started = std::chrono::steady_clock::now();
  auto engine = load_speech_engine(data_dir, *model);
  if (!engine) return std::unexpected(engine.error());
  auto reader = open_pcm_reader(pcm);
  if (!reader) return std::unexpected("Could not read the recording: " + reader.error());
  const float audio_s = static_cast<float>(reader->samples_left()) / static_cast<float>(rate);
  Resampler resampler(rate, static_cast<uint32_t>(kSpeechRate));
  RecordingPieces run{**engine, language, {}, {}};
  uint64_t fed_total = 0;
  std::vector<float> chunk, converted;
  while (true) {
    if (auto read = reader->read_chunk(rate, chunk); !read)
      return std::unexpected("Could not read the recording: " + read.error());
    converted.clear();
    if (!chunk.empty()) {
      resampler.push(chunk, converted);
      if (auto fed = run.feed_text_pieces(converted); !fed) return std::unexpected(fed.error());
      fed_total += converted.size();
      continue;
    }
    resampler.finish(converted);
    if (auto fed = run.feed_text_pieces(converted); !fed) return std::unexpected(fed.error());
    fed_total += converted.size();
    // A short rest after a cut is too little to recognise; a short recording on its own is not.
    if (run.pending.size() >= kShortestLastPiece || run.pending.size() == fed_total) {
      std::vector<float> rest = std::move(run.pending);
      if (auto done = run.recognise_text_piece(rest); !done) return std::unexpected(done.error());
    }
    break;
  }
  Transcript t;
  t.text = join_segment_texts(std::move(run.texts));
  t.language = run.language;
  t.engine = model->id;
  t.audio_s = audio_s;
  t.elapsed_ms = elapsed_ms_since(started);
  return t;
}

Result<Transcript> transcribe_from_args(const std::vector<std::string>& args) {
  auto model = flag_value(args, "--model");
  if (!model) return std::unexpected("--model is required");
  auto data_dir = flag_value(args, "--models-root");
  if (!data_dir) return std::unexpected("--models-root is required");
  std::optional<std::string> language = flag_value(args, "--language");
  if (language && (language->empty() || *language == "auto")) language.reset();
  if (auto pcm = flag_value(args, "--pcm")) {
    auto rate_text = flag_value(args, "--rate");
    auto rate = rate_text ? parse_rate(*rate_text) : std::nullopt;
    if (!rate) return std::unexpected("--rate is required with --pcm");
    if (auto taken = check_source_rate(*rate); !taken) return std::unexpected(taken.error());
    return transcribe_recording_helper(*data_dir, *model, *pcm, *rate, language);
  }
  Result<std::vector<float>> samples = std::unexpected(std::string());
  if (auto wav = flag_value(args, "--wav")) samples = read_wav_16k_mono(*wav);
  else samples = read_stdin_samples();
  if (!samples) return std::unexpected(samples.error());
  return transcribe_samples(*data_dir, *model, *samples, language);
}

int run_voice_transcribe(const std::vector<std::string>& args) {
  const int result_fd = take_result_output();
  // Whatever happens inside, the parent gets its one line.
  Result<Transcript> outcome = std::unexpected(std::string("Transcription failed"));
  try {
    outcome = transcribe_from_args(args);
  } catch (const std::bad_alloc&) {
    outcome = std::unexpected(std::string("There was not enough memory to transcribe."));
  } catch (...) {
  }
  std::string line;
  try {
    line = write_transcript_wire(outcome);
  } catch (...) {
    line = R"({"ok":false})";
  }
  write_result_line(result_fd, line);
  return outcome ? 0 : 1;
}

}  // namespace pellakin::desktop::speech
