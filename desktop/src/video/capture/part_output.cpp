#include "desktop/src/video/capture/part_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "desktop/src/video/capture/camera.hpp"

namespace pellakin::desktop::video::capture {

std::vector<std::string> part_output_arguments(const PartOutputSpec& spec) {
  // Progress every 0.1 s and no encoder look-ahead: the part counts as started as soon as its
  // first frame is written, so its length and the recording's clock agree.
  std::vector<std::string> a{"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-stats_period",
                             "0.1", "-y"};
  a.insert(a.end(), {"-f", "rawvideo", "-pix_fmt", "bgr0", "-video_size",
                     std::to_string(spec.grab_width) + "x" + std::to_string(spec.grab_height), "-framerate",
                     std::to_string(kCaptureFramesPerSecond), "-i", "pipe:0"});
  int input = 1;
  std::vector<std::string> maps{"-map", "0:v"};
  // Two tracks, never mixed here: the finishing join mixes them.
  auto sound = [&](std::string_view source) {
    a.insert(a.end(), {"-thread_queue_size", "1024", "-f", "pulse", "-i", std::string(source)});
    maps.insert(maps.end(), {"-map", std::to_string(input++) + ":a"});
  };
  if (spec.system_sound) sound(kSystemSoundSource);
  if (spec.microphone) sound(kMicrophoneSource);
  a.insert(a.end(), maps.begin(), maps.end());
  if (spec.width != spec.grab_width || spec.height != spec.grab_height)
    a.insert(a.end(), {"-vf", "scale=" + std::to_string(spec.width) + ":" + std::to_string(spec.height)});
  if (spec.hevc)
    a.insert(a.end(), {"-c:v", "libx265", "-tag:v", "hvc1", "-tune", "zerolatency"});
  else
    a.insert(a.end(), {"-c:v", "libx264", "-tag:v", "avc1", "-tune", "zerolatency"});
  // A fast preset: the encoder must keep up with 30 frames a second on a busy machine.
  a.insert(a.end(), {"-preset", "veryfast", "-pix_fmt", "yuv420p"});
  // The sound server never ends its inputs: the part ends with its frames.
  if (spec.system_sound || spec.microphone) a.insert(a.end(), {"-c:a", "aac", "-shortest"});
  a.insert(a.end(), std::begin(kCutSafeMp4Arguments), std::end(kCutSafeMp4Arguments));
  a.insert(a.end(), {"-f", "mp4", spec.file.string()});
  return a;
}

std::string part_failure_text(const PartOutputSpec& spec, std::string_view line) {
  // ffmpeg names the input it could not open before its reason.
  auto reason_for = [&](std::string_view source) -> std::optional<std::string_view> {
    if (line.size() > source.size() + 1 && line.starts_with(source) && line.substr(source.size(), 2) == ": ")
      return text::trim(line.substr(source.size() + 2));
    return std::nullopt;
  };
  if (spec.microphone)
    if (auto reason = reason_for(kMicrophoneSource))
      return fmt::format("No microphone is available (the sound server said: {}).", *reason);
  if (spec.system_sound)
    if (auto reason = reason_for(kSystemSoundSource))
      return fmt::format("The sound of this computer cannot be recorded (the sound server said: {}).", *reason);
  return std::string(line);
}

PartEnd classify_part_end(bool asked, const process::ExitStatus& status) {
  if (!asked) return PartEnd::stopped;
  return status.success() ? PartEnd::finished : PartEnd::failed;
}

Result<std::shared_ptr<PartWriter>> PartWriter::start(const std::filesystem::path& ffmpeg, const PartOutputSpec& spec,
                                                      Callbacks callbacks) {
  process::Command command(ffmpeg.string());
  command.args(part_output_arguments(spec));
  recording_child_environment(command);
  command.cwd(spec.file.parent_path().string());
  command.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
  // Not killed with us: when we end, its frame pipe closes and it writes out the part and ends,
  // so a part being finished at our exit is kept.
  auto child = command.spawn();
  if (!child) return failf("could not run ffmpeg: {}", child.error());
  std::shared_ptr<PartWriter> writer(new PartWriter());
  writer->pid_ = child->pid();
  writer->frames_ = std::move(child->stdin_pipe());
  ::fcntl(writer->frames_.get(), F_SETFL, ::fcntl(writer->frames_.get(), F_GETFL) | O_NONBLOCK);
  writer->progress_ = std::move(child->stdout_pipe());
  writer->errors_ = std::move(child->stderr_pipe());
  writer->child_ = std::move(*child);
  writer->callbacks_ = std::move(callbacks);
  writer->spec_ = spec;
  writer->watcher_ = std::thread([w = writer.get()] { w->watch(); });
  return writer;
}

PartWriter::~PartWriter() {
  if (!ended_.load()) child_.kill();
  if (watcher_.joinable()) watcher_.join();
}

bool PartWriter::write_frame(const uint8_t* data, std::size_t size, std::optional<std::chrono::milliseconds> stall) {
  std::lock_guard lock(pipe_mutex_);
  if (!frames_ || broken_.load()) return false;
  auto moved = std::chrono::steady_clock::now();
  while (size > 0) {
    // A child that takes no frames must not hold the grabber, nor a finish waiting for the pipe.
    if (asked_.load()) return false;
    const ssize_t n = ::write(frames_.get(), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto now = std::chrono::steady_clock::now();
      if (stall && now - moved > *stall) return false;
      pollfd out{frames_.get(), POLLOUT, 0};
      (void)::poll(&out, 1, 100);
      continue;
    }
    if (n <= 0) {
      broken_.store(true);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    moved = std::chrono::steady_clock::now();
  }
  return true;
}

void PartWriter::finish() {
  asked_.store(true);
  std::lock_guard lock(pipe_mutex_);
  frames_.reset();
}

void PartWriter::watch() {
  std::string progress_buffer, error_buffer, last_error;
  bool started = false;
  auto take_lines = [](std::string& buffer, const auto& each) {
    for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      each(std::string_view(buffer).substr(0, nl));
      buffer.erase(0, nl + 1);
    }
  };
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? progress_.get() : -1, POLLIN, 0}, {err_open ? errors_.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[4096];
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(progress_.get(), buf, sizeof buf);
      if (n <= 0) {
        out_open = false;
      } else {
        progress_buffer.append(buf, static_cast<std::size_t>(n));
        take_lines(progress_buffer, [&](std::string_view line) {
          if (started || !line.starts_with("frame=")) return;
          const auto count = text::trim(line.substr(6));
          if (!count.empty() && count != "0") {
            started = true;
            if (callbacks_.started) callbacks_.started();
          }
        });
      }
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(errors_.get(), buf, sizeof buf);
      if (n <= 0) {
        err_open = false;
      } else {
        error_buffer.append(buf, static_cast<std::size_t>(n));
        take_lines(error_buffer, [&](std::string_view line) {
          if (auto t = text::trim(line); !t.empty()) last_error = std::string(t);
        });
      }
    }
  }
  if (auto t = text::trim(error_buffer); !t.empty()) last_error = std::string(t);
  auto status = child_.wait();
  ended_.store(true);
  const process::ExitStatus exit = status ? *status : process::ExitStatus{};
  const PartEnd end = classify_part_end(asked_.load(), exit);
  std::string why = last_error.empty() ? "The recording process ended (" + exit.describe() + ")."
                                        : part_failure_text(spec_, last_error);
  if (callbacks_.ended) callbacks_.ended(end, std::move(why));
}

}  // namespace pellakin::desktop::video::capture
