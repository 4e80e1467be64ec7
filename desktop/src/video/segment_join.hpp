#pragma once
// Joining a recording's pieces into one MP4 with ffmpeg's concat reader: the video stream is
// copied, the sound encoded once (or mixed when there are two tracks).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace pellakin::desktop::video {

// The streams of an ffprobe answer whose codec_type is "audio".
std::size_t count_audio_streams(const Json& probe);
// One "file '<full path>'" line per piece; a "'" inside a path is written '\''. A piece with a
// picture end (`picture_end` of its probe) gets an "outpoint" there: a part's sound runs a little past its last picture, and
// the reader would start the next part after the longer stream, leaving a gap in the picture at
// each join.
std::string write_concat_list(const std::vector<std::filesystem::path>& pieces,
                              const std::vector<std::optional<double>>& picture_ends = {});
// ffmpeg's arguments (program name not included) that join the pieces listed in `list`.
std::vector<std::string> join_segments(const std::filesystem::path& list, const std::filesystem::path& joined,
                                       std::size_t audio_streams);

}  // namespace pellakin::desktop::video
