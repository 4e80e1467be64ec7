#pragma once
// Test helper: media files made with Debian's ffmpeg, and a stand-in ffmpeg folder whose ffmpeg
// logs every run (start and end times, arguments) before and after the real one.
#include <filesystem>
#include <string>
#include <vector>

namespace pellakin::desktop::testing {

// /usr/bin/ffmpeg -nostdin -hide_banner -loglevel error -y ARGS... OUT; false when it failed.
bool make_media(const std::filesystem::path& out, const std::vector<std::string>& args);

// The bytes of an MP4 of one video track whose index follows its pictures (ffmpeg's default), made
// to claim `claimed_seconds` while its pictures keep their time: the movie's, the track's and the
// edit's lengths say so, and its last picture lasts the rest. It decodes without a word; a join
// after another part probes as the sum. Empty when the file is not of that shape.
std::string mp4_claiming_length(const std::string& mp4, double claimed_seconds);

// One logged run of the wrapper.
struct LoggedRun {
  long long started_ns = 0;
  long long ended_ns = 0;  // 0 while it runs
  std::string args;        // the arguments joined with spaces
};

// `folder`/ffmpeg (the logging wrapper) and `folder`/ffprobe (the real one); the log is
// `folder`/runs.log.
void make_logging_tools(const std::filesystem::path& folder);
std::vector<LoggedRun> logged_runs(const std::filesystem::path& folder);

}  // namespace pellakin::desktop::testing
