#include "desktop/src/video/segment_join.hpp"

#include <fmt/format.h>

namespace pellakin::desktop::video {

std::size_t count_audio_streams(const Json& probe) {
  std::size_t count = 0;
  auto streams = probe.is_object() ? probe.find("streams") : probe.end();
  if (!probe.is_object() || streams == probe.end() || !streams->is_array()) return 0;
  for (const auto& stream : *streams)
    if (stream.is_object() && stream.value("codec_type", Json(nullptr)) == Json("audio")) ++count;
  return count;
}

std::string write_concat_list(const std::vector<std::filesystem::path>& pieces,
                              const std::vector<std::optional<double>>& picture_ends) {
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    text += "file '";
    for (char c : pieces[i].string()) {
      if (c == '\'') text += "'\\''";
      else text += c;
    }
    text += "'\n";
    if (i < picture_ends.size() && picture_ends[i]) text += fmt::format("outpoint {:.6f}\n", *picture_ends[i]);
  }
  return text;
}

std::vector<std::string> join_segments(const std::filesystem::path& list, const std::filesystem::path& joined,
                                       std::size_t audio_streams) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0",
                                   "-i", list.string()};
  if (audio_streams == 0) {
    args.insert(args.end(), {"-map", "0:v:0", "-c:v", "copy", "-an"});
  } else if (audio_streams == 1) {
    // The sound server leaves gaps in a track when it falls behind: filled with silence, the
    // sound keeps its place against the picture.
    args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0", "-af", "aresample=async=1", "-c:v", "copy", "-c:a",
                             "aac", "-b:a", "160k"});
  } else {
    // Mixing counts samples, not times: unfilled gaps in a track would stretch the mix past
    // the picture.
    args.insert(args.end(), {"-filter_complex",
                             "[0:a:0]aresample=async=1[s];[0:a:1]aresample=async=1[m];"
                             "[s][m]amix=inputs=2:duration=longest:normalize=0[a]",
                             "-map", "0:v:0", "-map", "[a]", "-c:v", "copy", "-c:a", "aac", "-b:a", "160k"});
  }
  args.insert(args.end(), {"-movflags", "+faststart", joined.string()});
  return args;
}

}  // namespace pellakin::desktop::video
