#include "desktop/src/video/transcribe_runs.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "desktop/src/video/probe.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/speech/transcriber_process.hpp"

namespace pellakin::desktop::video {
namespace {

constexpr double kLongestSpeakerMedia = 9000;

Result<std::vector<speech::SpeakerTurn>> speaker_turns(const SpeakerRun& run) {
  auto report = ffprobe_json(run.ffprobe, run.file);
  if (!report) return std::unexpected(report.error());
  const double duration = parse_probe(*report).duration_seconds;
  if (!std::isfinite(duration) || duration <= 0 || duration > kLongestSpeakerMedia)
    return std::unexpected("file too long or of unknown length");
  if (!speech::diarization_models_ready(run.models_root)) return std::unexpected("speaker models missing");
  process::Command command(run.exe);
  command.args({"--video-transcribe", "--diarize", "--file", run.file, "--ffmpeg", run.ffmpeg, "--models-root",
                run.models_root, "--duration", fmt::format("{:.3f}", duration)});
  auto output = speech::run_transcriber(std::move(command), std::nullopt, speech::transcribe_run_settings().diarize_s);
  if (!output) return std::unexpected(output.error());
  auto line = speech::first_result_line(*output);
  if (!line) return std::unexpected("no result");
  auto wire = speech::read_turns_wire(*line);
  if (!wire) return std::unexpected(wire.error());
  if (!wire->ok || !wire->turns) return std::unexpected(wire->error.value_or("diarization failed"));
  return std::move(*wire->turns);
}

}  // namespace

Result<speech::TranscriptJson> video_transcribe_task(const TranscribeRun& run) {
  process::Command command(run.exe);
  command.args({"--video-transcribe", "--file", run.file, "--ffmpeg", run.ffmpeg, "--models-root", run.models_root,
                "--model", run.model});
  if (run.language) command.args({"--language", *run.language});
  auto output = speech::run_transcriber(std::move(command), std::nullopt, speech::transcribe_run_settings().transcribe_s);
  if (!output) return std::unexpected(output.error());
  auto line = speech::first_result_line(*output);
  if (!line) return std::unexpected(speech::missing_result_text(run.model));
  auto wire = speech::read_media_wire(*line);
  if (!wire) return std::unexpected("Unreadable transcriber output: " + wire.error());
  if (wire->ok && wire->transcript) return std::move(*wire->transcript);
  return std::unexpected(wire->error.value_or("Transcription failed"));
}

std::vector<speech::TranscriptWord> diarize_task(std::vector<speech::TranscriptWord> words, const SpeakerRun& run) {
  auto turns = speaker_turns(run);
  if (!turns) {
    if (run.note) run.note(fmt::format("[video] no speakers: {}", turns.error()));
    return words;
  }
  assign_speakers(words, std::move(*turns));
  return words;
}

void assign_speakers(std::vector<speech::TranscriptWord>& words, std::vector<speech::SpeakerTurn> turns) {
  if (words.empty() || turns.empty()) return;
  speech::sort_speaker_turns(turns);
  std::map<uint32_t, uint32_t> index_of;
  for (auto& turn : turns) {
    auto [at, added] = index_of.try_emplace(turn.speaker, static_cast<uint32_t>(index_of.size()));
    turn.speaker = at->second;
  }
  for (auto& word : words) {
    // Twice the midpoint against twice the turn's ends: no rounding.
    const uint64_t mid2 = word.start + word.end;
    const speech::SpeakerTurn* inside = nullptr;
    uint64_t best_overlap = 0;
    const speech::SpeakerTurn* nearest = nullptr;
    uint64_t best_distance = 0;
    for (const auto& turn : turns) {
      if (2 * turn.start <= mid2 && mid2 <= 2 * turn.end) {
        const uint64_t from = std::max(turn.start, word.start), to = std::min(turn.end, word.end);
        const uint64_t overlap = to > from ? to - from : 0;
        if (!inside || overlap > best_overlap) {
          inside = &turn;
          best_overlap = overlap;
        }
      } else {
        const uint64_t distance = 2 * turn.start > mid2 ? 2 * turn.start - mid2 : mid2 - 2 * turn.end;
        if (!nearest || distance < best_distance) {
          nearest = &turn;
          best_distance = distance;
        }
      }
    }
    word.speaker = (inside ? inside : nearest)->speaker;
  }
}

}  // namespace pellakin::desktop::video
