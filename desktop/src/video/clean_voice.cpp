#include "desktop/src/video/clean_voice.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/text/utf8.hpp"
#include "desktop/src/video/ffmpeg_run.hpp"
#include "desktop/src/video/generated_media.hpp"
#include "desktop/src/video/probe.hpp"

namespace pellakin::desktop::video {

std::string clean_voice_name(std::string_view source_name) {
  std::string_view name = source_name;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string_view stem = name;
  if (name == "." || name == "..") stem = {};
  else if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) stem = name.substr(0, dot);
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "sound";
  return fmt::format("{} (clean voice).m4a", stem);
}

std::vector<std::string> clean_voice_args(const std::filesystem::path& source, const std::filesystem::path& temp) {
  return {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", source.string(), "-vn", "-map", "0:a:0",
          "-af", "highpass=f=80,afftdn=nf=-25,deesser,loudnorm=I=-16:TP=-1.5:LRA=11", "-ar", "48000", "-c:a", "aac",
          "-b:a", "192k", "-f", "mp4", temp.string()};
}

Result<Json> clean_audio_task(const ToolPaths& tools, const std::filesystem::path& source,
                              const std::shared_ptr<VideoStore>& store, const std::string& project_id,
                              const std::string& source_name) {
  auto report = ffprobe_json(tools.ffprobe, source);
  if (!report) return std::unexpected(report.error());
  if (!parse_probe(*report).has_audio) return fail("this part has no sound");
  auto target = new_media_path(*store, project_id, "m4a");
  if (!target) return fail(video_path_error_text(target.error()));
  const auto& [media_id, temp] = *target;
  auto child = start_ffmpeg(tools.ffmpeg, clean_voice_args(source, temp), process::Stdio::null);
  if (!child) return std::unexpected(child.error());
  // Standard output goes nowhere, so the error output can be read here to its end.
  std::string messages;
  {
    char buf[16384];
    for (;;) {
      ssize_t got = ::read(child->stderr_pipe().get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      messages.append(buf, static_cast<std::size_t>(got));
    }
    child->stderr_pipe().reset();
  }
  std::error_code ignored;
  auto status = child->wait();
  if (!status) {
    std::filesystem::remove(temp, ignored);
    return failf("ffmpeg stopped: {}", status.error());
  }
  if (!status->success()) {
    std::filesystem::remove(temp, ignored);
    return failf("ffmpeg could not clean the sound: {}", byte_tail(text::lossy_utf8(messages), 400));
  }
  return add_generated_media(*store, tools.ffprobe, project_id, media_id, "m4a", clean_voice_name(source_name));
}

}  // namespace pellakin::desktop::video
