#pragma once
// The transcriber's media mode (`--video-transcribe`): a media file's sound decoded by ffmpeg,
// streamed through a voice-activity detector (or cut at quiet points when it is missing) and
// recognised span by span into timed words and silences.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "desktop/src/speech/transcript_records.hpp"

namespace pellakin::desktop::video {

// Prints the mode's (or, with --diarize, the speaker mode's) result line; answers the exit code.
int video_transcribe_helper(const std::vector<std::string>& args);

Result<speech::TranscriptJson> video_transcribe_from_args(const std::vector<std::string>& args);

// Trimmed; absent, empty or "auto" is none; two letters a-z are that code; else "invalid language".
Result<std::optional<std::string>> language_arg(const std::optional<std::string>& value);

// --file, --ffmpeg and --models-root, each required in that order.
struct MediaInput {
  std::string file;
  std::string ffmpeg;
  std::string data_dir;
};
Result<MediaInput> read_media_input(const std::vector<std::string>& args);

// ffmpeg decoding `file` to 16 kHz mono floats on its standard output. The file goes in as a
// "file:" address of its absolute path, so no name is read as a protocol or an option.
process::Command ffmpeg_decode_command(const std::string& ffmpeg, const std::string& file);

}  // namespace pellakin::desktop::video
