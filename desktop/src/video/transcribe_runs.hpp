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

struct TranscribeRun {
  std::string exe;
  std::string file;
  std::string ffmpeg;
  std::string models_root;
  std::string model;
  std::optional<std::string> language;
};
// Blocks for the whole run.
Result<speech::TranscriptJson> video_transcribe_task(const TranscribeRun& run);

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
std::vector<speech::TranscriptWord> diarize_task(std::vector<speech::TranscriptWord> words, const SpeakerRun& run);

// Speakers numbered 0, 1, … by first appearance; each word takes the turn holding its midpoint
// with the largest overlap, else the nearest turn; the earlier turn wins ties.
void assign_speakers(std::vector<speech::TranscriptWord>& words, std::vector<speech::SpeakerTurn> turns);

}  // namespace pellakin::desktop::video
