#include "desktop/src/video/capture/camera.hpp"

#include <glob.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/src/video/capture/part_output.hpp"

namespace pellakin::desktop::video::capture {

std::optional<CameraInput> camera_input() {
  if (const char* seam = std::getenv("CORVESSA_CAMERA_INPUT"); seam && *seam) {
    const std::string_view text(seam);
    const auto colon = text.find(':');
    if (colon != std::string_view::npos && colon > 0)
      return CameraInput{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  }
  glob_t found{};
  std::optional<CameraInput> out;
  if (glob("/dev/video*", 0, nullptr, &found) == 0 && found.gl_pathc > 0) out = CameraInput{"v4l2", found.gl_pathv[0]};
  globfree(&found);
  return out;
}

std::vector<std::string> camera_arguments(const CameraInput& input, const std::filesystem::path& output) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y"};
  // A test picture brings its own size and rate, and is read at that rate, as a camera gives its
  // frames: made as fast as ffmpeg can, it would take every core and outrun the recording.
  if (input.format == "lavfi") args.push_back("-re");
  args.insert(args.end(), {"-f", input.format});
  if (input.format != "lavfi") args.insert(args.end(), {"-framerate", "30", "-video_size", "1280x720"});
  args.insert(args.end(), {"-i", input.input, "-c:v", "libx264", "-b:v", "4M", "-an"});
  // The camera dies with the program: its part must play without the index a clean end writes.
  args.insert(args.end(), std::begin(kCutSafeMp4Arguments), std::end(kCutSafeMp4Arguments));
  args.push_back(output.string());
  return args;
}

void recording_child_environment(process::Command& command) {
  command.env_clear().env("PATH", "/usr/local/bin:/usr/bin:/bin").env("LC_ALL", "C.UTF-8");
  for (const char* key : {"HOME", "DISPLAY", "XDG_RUNTIME_DIR", "PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_SINK",
                          "PULSE_SOURCE"})
    if (const char* value = std::getenv(key)) command.env(key, value);
}

std::optional<process::Child> start_camera(const std::filesystem::path& ffmpeg, const std::filesystem::path& output,
                                           const CaptureWarn& warn) {
  auto input = camera_input();
  if (!input) {
    if (warn) warn("camera start failed: no camera found");
    return std::nullopt;
  }
  if (std::getenv("CORVESSA_CAMERA_INPUT") && warn)
    warn("camera input from CORVESSA_CAMERA_INPUT: " + input->format + ":" + input->input);
  process::Command command(ffmpeg.string());
  command.args(camera_arguments(*input, output));
  recording_child_environment(command);
  command.cwd(output.parent_path().string());
  command.std_in(process::Stdio::pipe).std_out(process::Stdio::null).std_err(process::Stdio::null);
  // A camera left recording after a crash would hold the device and fill the disk.
  command.die_with_parent();
  auto child = command.spawn();
  if (!child) {
    if (warn) warn("camera start failed: " + child.error());
    return std::nullopt;
  }
  return std::move(*child);
}

void stop_camera(std::optional<process::Child>& camera) {
  if (!camera) return;
  if (camera->stdin_pipe()) {
    (void)!::write(camera->stdin_pipe().get(), "q\n", 2);
    camera->stdin_pipe().reset();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto ended = camera->try_wait();
    if (!ended || *ended) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      camera->kill();
      (void)camera->wait();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  camera.reset();
}

}  // namespace pellakin::desktop::video::capture
