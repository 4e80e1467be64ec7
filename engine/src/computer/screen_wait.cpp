#include "engine/src/computer/screen_wait.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/src/computer/action_jobs.hpp"
#include "engine/src/computer/clip_one_line.hpp"
#include "engine/src/computer/stop_checks.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::computer {
namespace {

std::string wait_target(const ScreenWait& wait) {
  switch (wait.kind) {
    case ScreenWait::Kind::until_text: return fmt::format("text \"{}\"", clip_one_line(wait.text, 80));
    case ScreenWait::Kind::until_window: return fmt::format("window \"{}\"", clip_one_line(wait.text, 80));
    case ScreenWait::Kind::pause: break;
  }
  return fmt::format("{} ms", wait.ms);
}

rt::Task<Result<std::string>> wait_body(core::CorePtr core, const std::string& agent_id, int64_t task,
                                        const ScreenWait& wait, CallMetrics& metrics, Instant started) {
  using namespace std::chrono;
  if (wait.kind == ScreenWait::Kind::pause) {
    const auto deadline = started + milliseconds(wait.ms);
    for (;;) {
      if (auto stopped = computer_stopped_message(*core, agent_id, task)) co_return fail(*stopped);
      const auto now = steady_clock::now();
      if (now >= deadline) co_return fmt::format("waited {} ms", wait.ms);
      auto pause = rt::sleep_for(std::min<steady_clock::duration>(deadline - now, milliseconds(50)));
      co_await std::move(pause);
    }
  }
  auto backend = core->computer.backend;
  if (!backend) co_return fail("computer helper not installed");
  HelperWaitRequest request{wait.kind == ScreenWait::Kind::until_window, wait.app, wait.text, wait.ms};
  const StopFlag stop = with_agent_state(*core, agent_id, [](AgentComputerState& s) { return s.stop_flag; });
  auto job = [backend, request, stop] { return backend->helper_wait(request, stop); };
  auto waited = co_await backend_job<Result<bool>>(metrics, std::move(job));
  if (!waited) co_return std::unexpected(waited.error());
  if (!*waited) co_return std::unexpected(waited->error());
  std::string reply = **waited ? fmt::format("found after {} ms", elapsed_ms(started))
                               : fmt::format("not found within {} ms (it may still come; snapshot to check)", wait.ms);
  if (auto stopped = computer_stopped_message(*core, agent_id, task)) co_return fail(*stopped);
  co_return reply;
}

}  // namespace

rt::Task<Result<std::string>> wait_for_screen(core::CorePtr core, std::string agent_id, int64_t task, ScreenWait wait,
                                              std::shared_ptr<CallMetrics> metrics) {
  const Instant started = std::chrono::steady_clock::now();
  auto waiting = wait_body(core, agent_id, task, wait, *metrics, started);
  auto result = co_await std::move(waiting);
  add_timing(*metrics, "wait", elapsed_ms(started));
  log_computer_action(*core, agent_id, task, "read", "wait", wait_target(wait), result ? "done" : "failed",
                      result ? *result : result.error(), *metrics);
  co_return result;
}

}  // namespace pellakin::computer
