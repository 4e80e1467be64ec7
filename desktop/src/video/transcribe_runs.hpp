#pragma once
// The parent's two runs of the transcriber's media mode: words from a media file, and who spoke
// when, each word then given the speaker of the turn that fits it best.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/speech/transcript_records.hpp"

namespace pellakin::desktop::video {

// Where the helper is and how long its runs and the helper-model downloads may take; test
// programs replace them.
struct TranscribeRunSettings {
  std::optional<std::filesystem::path> helper;  // none: the running executable
  uint64_t vad_download_s = 90;
  uint64_t speaker_download_s = 180;
  uint64_t transcribe_s = 10800;
  uint64_t diarize_s = 3600;
};
void set_transcribe_run_settings(TranscribeRunSettings settings);
TranscribeRunSettings transcribe_run_settings();
// The helper's path: the one set for tests, else this program's own executable.
Result<std::string> transcriber_executable();

struct TranscribeRun {
  std::string exe;
  std::string file;
  std::string ffmpeg;
  std::string models_root;
  std::string model;
  std::optional<std::string> language;
};
// Blocks for the whole run.
Result<voice::TranscriptJson> video_transcribe_task(const TranscribeRun& run);

struct SpeakerRun {
  std::string exe;
  std::string file;
  std::string ffmpeg;
  std::string ffprobe;
  std::string models_root;
  // Told why no speakers were given, as one "[video] no speakers: …" line.
  std::function<void(const std::string&)> note;
};
// The words with speakers when separation worked, else unchanged. Blocks for the whole run.
std::vector<voice::TranscriptWord> diarize_task(std::vector<voice::TranscriptWord> words, const SpeakerRun& run);

// Speakers numbered 0, 1, … by first appearance; each word takes the turn holding its midpoint
// with the largest overlap, else the nearest turn; the earlier turn wins ties.
void assign_speakers(std::vector<voice::TranscriptWord>& words, std::vector<voice::SpeakerTurn> turns);

}  // namespace pellakin::desktop::video
