#include "desktop/src/commands/video_capture.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/process/command_output.hpp"
#include "desktop/src/app/app_context.hpp"
#include "desktop/src/commands/bodies.hpp"
#include "desktop/src/video/capture/x11_capture_content.hpp"

namespace pellakin::desktop {
namespace {

using video::capture::PermissionState;

// The system's reset program; Linux has none: its desktops keep no store of these permissions.
constexpr const char* kPermissionResetProgram = "/usr/bin/tccutil";

std::mutex reset_program_mutex;
std::string reset_program_path = kPermissionResetProgram;

std::string permission_reset_program() {
  std::lock_guard lock(reset_program_mutex);
  return reset_program_path;
}

// No privacy store here: screen recording is offered and the live readings stand alone.
Json capture_permission_states(bool ask) {
  // Linux shows no permission prompts of its own: asking changes nothing.
  (void)ask;
  Json states = Json::object();
  for (const auto& row : video::capture::capture_permission_table()) {
    const auto live = video::capture::live_capture_permission(row.key);
    states[std::string(row.key)] =
        std::string(video::capture::permission_state_text(video::capture::combine_permission_readings(live, std::nullopt)));
  }
  Json reply = Json::object();
  reply["supported"] = true;
  reply["screen"] = video::capture::live_capture_permission("screen") == PermissionState::granted;
  reply["accessibility"] = video::capture::accessibility_bus_answers() ||
                           video::capture::live_capture_permission("input") == PermissionState::granted;
  reply["states"] = std::move(states);
  reply["storeRead"] = false;
  return reply;
}

std::string start_failure_reason(std::string why, const std::string& program) {
  if (auto prefix = program + ": "; why.starts_with(prefix)) why.erase(0, prefix.size());
  return why;
}

Result<Json> capture_sources() {
  auto content = video::capture::x11_shareable_content();
  if (!content) return std::unexpected(content.error());
  return video::capture::list_capture_sources(*content, ::getpid());
}

}  // namespace

rt::Task<Result<Json>> video_capture_reset_permissions_command(CommandInputs in) {
  const auto keys = in.texts("keys");
  if (keys.empty()) co_return Json{{"ok", true}};
  auto plan = video::capture::plan_permission_resets(keys, kBundleId);
  if (!plan) co_return std::unexpected(plan.error());
  const std::string program = permission_reset_program();
  if (::access(program.c_str(), X_OK) != 0) co_return Json{{"ok", false}, {"supported", false}};
  for (const auto& reset : *plan) {
    process::Command command(program);
    command.args(reset.arguments);
    // A small environment of its own: nothing of the app's (service addresses, tokens) goes along.
    command.env_clear().env("PATH", "/usr/bin:/bin").env("LC_ALL", "C.UTF-8");
    if (const char* home = std::getenv("HOME")) command.env("HOME", home);
    // No time limit of its own: a reset ends when the program does.
    auto running = process::command_output(std::move(command), std::chrono::hours(24));
    auto ran = co_await std::move(running);
    if (!ran)
      co_return std::unexpected(
          video::capture::permission_reset_failure(reset.service, start_failure_reason(ran.error(), program)));
    if (!ran->success()) co_return std::unexpected(video::capture::permission_reset_failure(reset.service, ran->err));
  }
  co_return Json{{"ok", true}};
}

// test seam
void set_permission_reset_program(std::string path) {
  std::lock_guard lock(reset_program_mutex);
  reset_program_path = std::move(path);
}

// Plain bodies of async commands run on the blocking pool: every X, bus and sound query blocks.
Result<Json> video_capture_permissions_command(const CommandInputs& in) { return capture_permission_states(in.flag("ask")); }

Result<Json> video_capture_sources_command(const CommandInputs&) { return capture_sources(); }

}  // namespace pellakin::desktop
