#pragma once
// What a media file holds, from ffprobe's JSON report: duration, sound, frame rate and size of
// its first video stream; and the media record the video commands answer with.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/video/store.hpp"

namespace pellakin::desktop::video {

struct ProbeFacts {
  std::optional<double> fps;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  double duration_seconds = 0;
  bool has_audio = false;
};

// ffprobe's whole report. Blocks until ffprobe ends.
Result<Json> ffprobe_json(const std::filesystem::path& ffprobe, const std::filesystem::path& file);
// Whether an ffprobe_json error says ffprobe ran and found no media it could read in the file
// (not that ffprobe could not be run).
bool probe_refused_file(std::string_view error);
// Never fails: missing parts give the defaults.
ProbeFacts parse_probe(const Json& report);
// Where a file's picture ends: its first video stream's duration in seconds, when above 0.
std::optional<double> picture_end(const Json& report);
// "30000/1001" -> 29.97 (three decimals); nothing for 0/0 or unreadable text.
std::optional<double> parse_frame_rate(std::string_view text);
// {"mediaId","name","sha256","sizeBytes","durationSeconds","hasAudio","fps","width","height","probe"}
Json media_info_record(const std::string& media_id, const MediaEntry& entry, Json report);
// Trimmed, then its last n characters.
std::string text_tail(std::string_view text, std::size_t n);

}  // namespace pellakin::desktop::video
