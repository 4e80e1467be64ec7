#include "desktop/src/voice/transcribe_helpers.hpp"

#include <cstdio>

#include "base/json/json.hpp"

namespace pellakin::desktop::voice {

std::optional<std::string> flag_value(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return std::nullopt;
}

int video_transcribe_helper(const std::vector<std::string>&) {
  Json wire = {{"ok", false}, {"error", "video transcription is not available in this build"}};
  std::printf("RESULT %s\n", json::write(wire).c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace pellakin::desktop::voice
