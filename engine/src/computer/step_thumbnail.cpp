#include "engine/src/computer/step_thumbnail.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/core/random.hpp"
#include "base/crypto/base64.hpp"
#include "base/fs/files.hpp"
#include "engine/src/computer/child_runner.hpp"
#include "engine/src/computer/front_window.hpp"
#include "engine/src/computer/helper_install.hpp"
#include "engine/src/computer/off_limits.hpp"

namespace pellakin::computer {
namespace {

// Started, ended within five seconds and exited with status 0.
bool thumbnail_tool_ran(std::string program, std::vector<std::string> args) {
  ToolRun run;
  run.program = std::move(program);
  run.args = std::move(args);
  run.timeout = std::chrono::seconds(5);
  auto out = run_computer_child(run);
  return out && out->exited && out->code == 0;
}

// Both files go, whatever happened to them.
struct ThumbnailFiles {
  std::filesystem::path big, small;
  ~ThumbnailFiles() {
    std::error_code ec;
    std::filesystem::remove(big, ec);
    std::filesystem::remove(small, ec);
  }
};

}  // namespace

std::optional<std::string> take_step_thumbnail(ComputerBackend& backend, const ThumbnailTools& tools) {
  auto before = backend.front_window();
  if (!before) return std::nullopt;
  if (judge_own_window(backend, *before).refusal) return std::nullopt;
  auto focused = backend.focused_element_of_front();
  if (!focused || (*focused && is_secure_field(**focused))) return std::nullopt;
  auto verdict = judge_front_window(backend);
  const auto* allowed = std::get_if<FrontAllowed>(&verdict);
  if (!allowed) return std::nullopt;
  if (!ensure_private_dir(tools.folder)) return std::nullopt;

  const std::string id = uuid_v4();
  ThumbnailFiles files{tools.folder / (id + ".jpg"), tools.folder / (id + "-small.jpg")};
  std::vector<std::string> capture{"-x", "-t", "jpg"};
  if (allowed->bounds) {
    const auto& b = *allowed->bounds;
    capture.push_back(fmt::format("-R{},{},{},{}", b.x, b.y, std::max(b.width, 1), std::max(b.height, 1)));
  }
  capture.push_back(files.big.string());
  if (!thumbnail_tool_ran(tools.screencapture, std::move(capture))) return std::nullopt;
  if (!thumbnail_tool_ran(tools.sips, {"-Z", "480", "-s", "formatOptions", "50", files.big.string(), "--out",
                                       files.small.string()}))
    return std::nullopt;
  auto bytes = fs::read_file(files.small);
  if (!bytes || bytes->size() < 3 || bytes->size() > kThumbnailBytes || !bytes->starts_with("\xFF\xD8\xFF"))
    return std::nullopt;
  std::string thumb = crypto::base64_encode(*bytes);
  // Another app came to the front meanwhile: the picture may show what it must not.
  auto after = backend.front_window();
  if (!after || after->app_name != before->app_name) return std::nullopt;
  return thumb;
}

void capture_step_thumbnail(core::Core& core, int64_t task_id, uint32_t seq) {
  std::optional<std::string> thumb;
  if (auto backend = core.computer.backend) {
    ThumbnailTools tools{core.computer.computer_dir / "thumbs", core.computer.tools.screencapture,
                         core.computer.tools.sips};
    thumb = take_step_thumbnail(*backend, tools);
  }
  auto logs = core.computer.run_logs;
  std::lock_guard lock(logs->mutex);
  auto it = logs->by_task.find(task_id);
  if (it == logs->by_task.end()) return;
  for (auto& step : it->second.steps) {
    if (step.seq != seq) continue;
    step.thumb = std::move(thumb);
    step.thumbnail_due.reset();
    return;
  }
}

}  // namespace pellakin::computer
