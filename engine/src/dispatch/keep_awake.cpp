#include "engine/src/dispatch/keep_awake.hpp"

#include <unistd.h>

#include <string>

#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "engine/src/db/load_settings.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/search_path.hpp"

namespace pellakin::dispatch {
namespace {

void stop_child(std::optional<process::Child>& slot) {
  if (!slot) return;
  std::optional<process::Child> child = std::move(slot);
  slot.reset();
  child->kill();
  (void)child->wait();
}

}  // namespace

void stop_keep_awake(core::KeepAwake& keep_awake) { keep_awake.child.with(stop_child); }

Status apply_keep_awake(core::Core& core) {
  auto settings = db::load_settings(core);
  if (!settings) return std::unexpected(settings.error());
  const std::string program = core.keep_awake.program;
  return core.keep_awake.child.with([&](std::optional<process::Child>& slot) -> Status {
    if (slot && slot->try_wait()) slot.reset();
    if (!settings->keep_awake) {
      stop_child(slot);
      return {};
    }
    if (slot) return {};
    auto path = process::find_executable(program, rt::discover_login_path());
    if (!path) return fail("Keep-awake failed: No such file or directory");
    process::Command command(*path);
    command.arg("-i").arg("-w").arg(std::to_string(::getpid()));
    command.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
    rt::strip_service_env(command);
    auto child = command.spawn();
    if (!child) return fail("Keep-awake failed: " + child.error());
    slot = std::move(*child);
    return {};
  });
}

}  // namespace pellakin::dispatch
