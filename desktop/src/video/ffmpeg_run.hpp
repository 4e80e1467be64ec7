#pragma once
// Running ffmpeg for the editing aids: an argument list, standard input from the null device,
// and its error output drained by a thread of its own so a full pipe never stops it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/core/result.hpp"
#include "base/fs/fd.hpp"
#include "base/process/process.hpp"

namespace pellakin::desktop::video {

// The starter's text less the program name it puts first: the user sees the system's reason.
std::string start_failure_reason(const std::filesystem::path& program, std::string why);
// "could not run ffmpeg: {}" with the starter's text, less the program name it puts first.
std::string could_not_run_ffmpeg(const std::filesystem::path& ffmpeg, std::string why);
// ffmpeg started with stdin from /dev/null, stderr piped and stdout as asked;
// The starter's text less the program name it puts first: the user sees the system's reason.
std::string start_failure_reason(const std::filesystem::path& program, std::string why);
// "could not run ffmpeg: {}" with the system's reason when it cannot start.
Result<process::Child> start_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                                    process::Stdio out);

// Reads the stream to its end (empty when it is not UTF-8), closes it, and gives the trimmed
// last 400 characters.
std::string ffmpeg_stderr_tail(UniqueFd fd);

// ffmpeg_stderr_tail on a thread of its own. `join` waits for it; `leave` lets it end by itself
// (after a failed wait for the child, whose pipe then closes on its own).
class StderrDrain {
 public:
  // "could not read ffmpeg's messages: {}" when the thread cannot be started.
  static Result<std::unique_ptr<StderrDrain>> start(UniqueFd fd);
  ~StderrDrain();
  std::string join();
  void leave();

 private:
  StderrDrain() = default;
  std::shared_ptr<std::string> text_ = std::make_shared<std::string>();
  std::thread thread_;
};

// The first word after the first `marker` in `text`, read as a finite decimal number.
std::optional<double> number_after_marker(std::string_view text, std::string_view marker);

// The last `n` bytes of the trimmed text, the cut moved forward to a character boundary.
std::string byte_tail(std::string_view text, std::size_t n);

}  // namespace pellakin::desktop::video
