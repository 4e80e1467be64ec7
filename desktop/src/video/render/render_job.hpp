#pragma once
// One local render: the renderer started in a process group of its own, the project's files
// served to it from the loopback file server, the job posted and followed, the MP4 saved in the
// project's exports folder, and the renderer and the file server stopped on every way out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/src/video/render/render_in_flight.hpp"
#include "desktop/src/video/render_file_server.hpp"

namespace pellakin::desktop {

struct RenderJob {
  std::string composition;
  std::vector<std::pair<std::string, std::string>> remote_assets;  // name, address
  std::filesystem::path output;
  std::optional<Json> pieces;
  std::filesystem::path data_dir;
  std::string node;
  video::RenderFileTable local_files;
  double seconds = 0;
  uint32_t width = 0, height = 0;
  // Where the render's progress messages go (the page's channel); none: nowhere.
  std::function<void(Json)> progress;
  // How long the renderer may take to answer its health check.
  std::chrono::milliseconds ready_limit{std::chrono::seconds(300)};
  // Told of the renderer and the part file, so that a quit can end them; none: nobody is.
  std::shared_ptr<video::RenderInFlight> in_flight;
};

struct RenderOutcome {
  std::optional<std::pair<uint64_t, uint64_t>> pieces;  // pieces, pieces made
  uint64_t bytes = 0;
};

// D/cv-render/src/index.js.
std::filesystem::path renderer_script_path(const std::filesystem::path& data_dir);

// The job's time limit in seconds: seconds x 15, within 900..7200 (900 for a non-finite value).
uint64_t render_time_limit(double seconds);

// Signals the pid in `pid_file` only when it is our renderer leading its own group; the file
// goes either way.
void stop_stale_renderer(const std::filesystem::path& pid_file, const std::filesystem::path& script);

// Part files of the exports folder ("….mp4.part") are a render's that never ended (the program
// killed): they go before the next render starts.
rt::Task<Result<RenderOutcome>> render_job(RenderJob job);

}  // namespace pellakin::desktop
