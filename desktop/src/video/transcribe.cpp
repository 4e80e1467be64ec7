#include "desktop/src/video/transcribe.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "base/text/utf8.hpp"
#include "desktop/src/video/diarize.hpp"
#include "desktop/src/video/transcribe_stream.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/speech/speech_engines.hpp"
#include "desktop/src/speech/speech_recognition.hpp"
#include "desktop/src/speech/speech_words.hpp"
#include "desktop/src/speech/transcribe_helpers.hpp"

namespace pellakin::desktop::video {
namespace {

constexpr std::size_t kReadBlock = speech::kSpeechRate * sizeof(float);  // 1 s of floats
constexpr uint64_t kSpeechLead = speech::kSpeechRate * 6 / 5;             // 1.2 s kept before running speech
constexpr std::size_t kFallbackLastPiece = speech::kSpeechRate / 4;       // 0.25 s

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// One run's stream state.
struct MediaRun {
  speech::RecogniseContext ctx;
  SilenceMeter meter;
  SpanMerger merger;
  std::vector<SampleSpan> spans;
  std::string carry;
  std::vector<float> kept;
  uint64_t kept_base = 0;
  std::vector<float> vad_input;
  uint64_t vad_fed = 0;
  bool in_speech = false;
  uint64_t speech_hint = 0;
  uint64_t total = 0;
  std::vector<float> fallback_samples;
  uint64_t fallback_base = 0;
  std::unique_ptr<speech::VoiceActivityDetector> vad;

  Status recognise_spans() {
    for (const auto& [start, end] : spans) {
      const uint64_t len = kept.size();
      const uint64_t s = std::min(saturating_sub(start, kept_base), len);
      const uint64_t e = std::min(saturating_sub(end, kept_base), len);
      std::span<const float> piece;
      if (e > s) piece = std::span<const float>(kept).subspan(s, e - s);
      if (auto done = speech::transcribe_span(ctx, piece, kept_base + s); !done) {
        spans.clear();
        return done;
      }
    }
    spans.clear();
    return {};
  }

  Status feed_detector(std::span<const float> fresh) {
    kept.insert(kept.end(), fresh.begin(), fresh.end());
    vad_input.insert(vad_input.end(), fresh.begin(), fresh.end());
    std::size_t fed = 0;
    while (vad_input.size() - fed >= speech::kVadWindow) {
      const uint64_t window_start = vad_fed;
      vad->accept(std::span<const float>(vad_input).subspan(fed, speech::kVadWindow));
      fed += speech::kVadWindow;
      vad_fed += speech::kVadWindow;
      auto drained_end = drain_vad_segments(*vad, merger, spans);
      if (vad->detected()) {
        if (drained_end) {
          speech_hint = saturating_sub(*drained_end, kSpeechLead);
          in_speech = true;
        } else if (!in_speech) {
          speech_hint = saturating_sub(window_start, kSpeechLead);
          in_speech = true;
        }
      } else {
        if (merger.open && vad_fed >= merger.end + merger.gap + merger.hold) {
          span_emit(merger, merger.start, merger.end, spans);
          merger.open = false;
        }
        in_speech = false;
      }
    }
    vad_input.erase(vad_input.begin(), vad_input.begin() + static_cast<std::ptrdiff_t>(fed));
    if (auto done = recognise_spans(); !done) return done;
    uint64_t keep_from = merger.open ? merger.start : std::max(saturating_sub(vad_fed, kSpeechLead), merger.emitted_end);
    if (in_speech) keep_from = std::min(keep_from, speech_hint);
    const uint64_t drop = std::min<uint64_t>(saturating_sub(keep_from, kept_base), kept.size());
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
    kept_base += drop;
    return {};
  }

  Status feed_fallback(std::span<const float> fresh) {
    fallback_samples.insert(fallback_samples.end(), fresh.begin(), fresh.end());
    while (fallback_samples.size() > speech::kSpeechChunkSamples) {
      const std::size_t n = speech::first_piece_length(fallback_samples);
      if (auto done = speech::recognise_piece(ctx, std::span<const float>(fallback_samples).first(n), fallback_base); !done)
        return done;
      fallback_samples.erase(fallback_samples.begin(), fallback_samples.begin() + static_cast<std::ptrdiff_t>(n));
      fallback_base += n;
    }
    return {};
  }

  Status finish_stream() {
    if (vad) {
      if (!vad_input.empty()) vad->accept(vad_input);
      vad_fed += vad_input.size();
      vad_input.clear();
      vad->flush();
      drain_vad_segments(*vad, merger, spans);
      if (merger.open) {
        span_emit(merger, std::min(merger.start, total), std::min(merger.end, total), spans);
        merger.open = false;
      }
      auto done = recognise_spans();
      vad.reset();
      return done;
    }
    if (fallback_samples.size() >= kFallbackLastPiece || fallback_samples.size() == total)
      return speech::recognise_piece(ctx, fallback_samples, fallback_base);
    return {};
  }
};

Result<std::unique_ptr<speech::VoiceActivityDetector>> detector_for(const std::string& data_dir) {
  const auto path = speech::silero_vad_path(data_dir);
  if (!speech::model_file_complete(path, speech::checked_record(speech::silero_vad_file())))
    return std::unexpected(std::string("no detector model"));
  return speech::load_silero_vad(path);
}

}  // namespace

Result<std::optional<std::string>> language_arg(const std::optional<std::string>& value) {
  if (!value) return std::optional<std::string>();
  const std::string_view t = text::trim(*value);
  if (t.empty() || t == "auto") return std::optional<std::string>();
  if (t.size() == 2 && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return std::optional<std::string>(std::string(t));
  return std::unexpected("invalid language");
}

process::Command ffmpeg_decode_command(const std::string& ffmpeg, const std::string& file) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(file, ec);
  const std::string path = ec ? file : absolute.string();
  process::Command command(ffmpeg);
  command.args({"-nostdin", "-hide_banner", "-loglevel", "error", "-i", "file:" + path, "-vn", "-ac", "1", "-ar",
                std::to_string(speech::kSpeechRate), "-f", "f32le", "-"});
  command.std_in(process::Stdio::null).std_out(process::Stdio::pipe);
  return command;
}

Result<MediaInput> read_media_input(const std::vector<std::string>& args) {
  auto file = speech::flag_value(args, "--file");
  if (!file) return std::unexpected("--file is required");
  auto ffmpeg = speech::flag_value(args, "--ffmpeg");
  if (!ffmpeg) return std::unexpected("--ffmpeg is required");
  auto data_dir = speech::flag_value(args, "--models-root");
  if (!data_dir) return std::unexpected("--models-root is required");
  return MediaInput{*file, *ffmpeg, *data_dir};
}

Result<speech::TranscriptJson> video_transcribe_from_args(const std::vector<std::string>& args) {
  auto input = read_media_input(args);
  if (!input) return std::unexpected(input.error());
  const auto& [file, ffmpeg, data_dir] = *input;
  auto model_id = speech::flag_value(args, "--model");
  if (!model_id) return std::unexpected("--model is required");
  auto language = language_arg(speech::flag_value(args, "--language"));
  if (!language) return std::unexpected(language.error());
  auto model = speech::find_speech_model(*model_id);
  if (!model) return std::unexpected("Unknown model");
  auto engine = speech::load_speech_engine(data_dir, *model);
  if (!engine) return std::unexpected(engine.error());

  auto command = ffmpeg_decode_command(ffmpeg, file);
  command.std_err(process::Stdio::pipe);
  auto child = command.spawn();
  if (!child) return std::unexpected("Could not start FFmpeg: " + child.error());
  if (!child->stdout_pipe()) return std::unexpected("FFmpeg gave no output");
  // ffmpeg must never block on a full error pipe: one thread drains it.
  std::packaged_task<std::string()> tail_task(
      [fd = child->stderr_pipe().release()] { return fd >= 0 ? read_stderr_tail(fd) : std::string(); });
  auto tail_text = tail_task.get_future();
  std::thread tail_thread(std::move(tail_task));

  MediaRun run{speech::RecogniseContext{**engine, *language, {}}, {}, {}, {}, {}, {}, 0, {}, 0, false, 0, 0, {}, 0, {}};
  if (auto vad = detector_for(data_dir)) run.vad = std::move(*vad);

  Status error;
  std::vector<char> buffer(kReadBlock);
  std::vector<float> fresh;
  const int out_fd = child->stdout_pipe().get();
  while (true) {
    ssize_t n = ::read(out_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::unexpected("Could not read the decoded audio: " + std::string(std::strerror(errno)));
      break;
    }
    if (n == 0) break;
    fresh.clear();
    append_f32_bytes(run.carry, std::string_view(buffer.data(), static_cast<std::size_t>(n)), fresh);
    for (float x : fresh) silence_add(run.meter, x);
    run.total += fresh.size();
    error = run.vad ? run.feed_detector(fresh) : run.feed_fallback(fresh);
    if (!error) break;
  }
  if (!error) child->kill();
  auto waited = child->wait();
  child->stdout_pipe().reset();
  if (!waited) {
    tail_thread.detach();
    return std::unexpected("FFmpeg failed: " + waited.error());
  }
  tail_thread.join();
  const std::string tail = tail_text.get();
  if (!error) return std::unexpected(error.error());
  if (!waited->success())
    return std::unexpected("FFmpeg could not read the file: " + std::string(text::trim(tail)));
  if (run.total == 0) return std::unexpected("The file has no sound.");
  if (auto done = run.finish_stream(); !done) return std::unexpected(done.error());
  engine->reset();
  speech::TranscriptJson out;
  sort_words(run.ctx.words);
  out.language = result_language(run.ctx.language);
  out.engine = model->id;
  out.words = std::move(run.ctx.words);
  out.silences = silence_finish(run.meter);
  return out;
}

int video_transcribe_helper(const std::vector<std::string>& args) {
  const int result_fd = speech::take_result_output();
  const bool diarize = std::find(args.begin(), args.end(), "--diarize") != args.end();
  std::string line;
  bool ok = false;
  try {
    if (diarize) {
      auto turns = diarize_from_args(args);
      ok = turns.has_value();
      line = speech::write_turns_wire(turns);
    } else {
      auto transcript = video_transcribe_from_args(args);
      ok = transcript.has_value();
      line = speech::write_media_wire(transcript);
    }
  } catch (...) {
    line = R"({"ok":false})";
    ok = false;
  }
  speech::write_result_line(result_fd, line);
  return ok ? 0 : 1;
}

}  // namespace pellakin::desktop::video
