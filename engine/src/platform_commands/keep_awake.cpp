#include "engine/src/platform_commands/keep_awake.hpp"

#include <unistd.h>

#include <string>

#include "base/process/process.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/platform/keep_awake_program.hpp"
#include "engine/src/rt/child_env.hpp"

namespace pellakin::platform {
namespace {

void stop_child(std::optional<process::Child>& slot) {
  if (!slot) return;
  std::optional<process::Child> child = std::move(slot);
  slot.reset();
  child->kill();
  (void)child->wait();
}

}  // namespace

void stop_keep_awake(core::KeepAwake& keep_awake) {
  // Out of its slot first, then killed and reaped outside the slot's lock.
  std::optional<process::Child> child;
  keep_awake.child.with([&](std::optional<process::Child>& slot) { child.swap(slot); });
  if (child && child->running()) {
    child->kill();
    (void)child->wait();
  }
}

std::string keep_awake_search_path(const core::KeepAwake& keep_awake) {
  return keep_awake.search_path.empty() ? rt::discover_login_path() : keep_awake.search_path;
}

Status apply_keep_awake(core::Core& core) {
  auto settings = core::load_settings(core);
  if (!settings) return std::unexpected(settings.error());
  const std::string program = core.keep_awake.program;
  const std::string search_path = keep_awake_search_path(core.keep_awake);
  return core.keep_awake.child.with([&](std::optional<process::Child>& slot) -> Status {
    if (slot) {
      auto polled = slot->try_wait();
      if (!polled || *polled) slot.reset();  // ended, or no longer ours to wait for
    }
    if (!settings->keep_awake) {
      stop_child(slot);
      return {};
    }
    if (slot) return {};
    auto found = platform::keep_awake_command(program, search_path, ::getpid());
    if (!found) return fail("Keep-awake failed: " + found.error());
    process::Command& command = *found;
    command.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
    rt::strip_service_env(command);
    auto child = command.spawn();
    if (!child) return fail("Keep-awake failed: " + child.error());
    slot = std::move(*child);
    return {};
  });
}

}  // namespace pellakin::platform
