#pragma once
// What the transcriber's modes share: reading flag values.
#include <optional>
#include <string>
#include <vector>

namespace pellakin::desktop::voice {

// The element after the first occurrence of `flag` that has an element after it.
std::optional<std::string> flag_value(const std::vector<std::string>& args, const std::string& flag);

// The --video-transcribe side mode: prints its own result line, answers the exit status.
int video_transcribe_helper(const std::vector<std::string>& args);

}  // namespace pellakin::desktop::voice
