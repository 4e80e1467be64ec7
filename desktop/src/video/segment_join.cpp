#include "desktop/src/video/segment_join.hpp"

namespace pellakin::desktop::video {

std::size_t count_audio_streams(const Json& probe) {
  std::size_t count = 0;
  auto streams = probe.is_object() ? probe.find("streams") : probe.end();
  if (!probe.is_object() || streams == probe.end() || !streams->is_array()) return 0;
  for (const auto& stream : *streams)
    if (stream.is_object() && stream.value("codec_type", Json(nullptr)) == Json("audio")) ++count;
  return count;
}

std::string write_concat_list(const std::vector<std::filesystem::path>& pieces) {
  std::string text;
  for (const auto& piece : pieces) {
    text += "file '";
    for (char c : piece.string()) {
      if (c == '\'') text += "'\\''";
      else text += c;
    }
    text += "'\n";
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
    args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0", "-c:v", "copy", "-c:a", "aac", "-b:a", "160k"});
  } else {
    args.insert(args.end(), {"-filter_complex", "[0:a:0][0:a:1]amix=inputs=2:duration=longest:normalize=0[a]", "-map",
                             "0:v:0", "-map", "[a]", "-c:v", "copy", "-c:a", "aac", "-b:a", "160k"});
  }
  args.insert(args.end(), {"-movflags", "+faststart", joined.string()});
  return args;
}

}  // namespace pellakin::desktop::video
