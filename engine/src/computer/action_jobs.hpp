#pragma once
// Backend calls as jobs on the blocking pool: each reports the time it waited for a worker and
// the step timings the backend recorded, which go into the call's metrics.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/computer/call_log.hpp"
#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/computer/step_timings.hpp"
#include "engine/src/computer/tool_args.hpp"
#include "engine/src/computer/tool_states.hpp"

namespace pellakin::computer {

inline constexpr std::string_view kJobFailed = "the computer action failed";

template <class T>
struct JobReport {
  T answer;
  uint64_t queue_ms = 0;
  std::vector<StepTiming> timings;
};

template <class F>
auto make_job(F work) {
  const Instant created = std::chrono::steady_clock::now();
  return [work = std::move(work), created]() mutable {
    using T = std::invoke_result_t<F&>;
    const uint64_t queued = elapsed_ms(created);
    (void)take_step_timings();
    T answer = work();
    return JobReport<T>{std::move(answer), queued, take_step_timings()};
  };
}

// Runs one backend job; a job that ends without its answer is "the computer action failed".
template <class T, class F>
rt::Task<Result<T>> backend_job(CallMetrics& metrics, F work) {
  auto job = make_job(std::move(work));
  auto done = co_await rt::run_blocking(std::move(job));
  if (!done) co_return fail(std::string(kJobFailed));
  add_job_timings(metrics, done->queue_ms, done->timings);
  co_return std::move(done->answer);
}

// After a performed action: where the real pointer is now becomes the agent's take-over baseline
// (once the action step has started one), and its last action is now. A failed read leaves no
// position, so the next take-over check goes by keys and clicks alone.
rt::Task<void> refresh_pointer_baseline(core::Core& core, std::shared_ptr<ComputerBackend> backend,
                                        std::string agent_id);

// The kind, button and amounts of a pixel mouse action; the caller sets the point.
MouseAction mouse_action_for(const act::Mouse& mouse, std::optional<std::pair<int32_t, int32_t>> drop);

// Performs one action through the backend. `mouse` is the complete pointer action when its screen
// point is known.
Status run_action_job(ComputerBackend& backend, const ComputerAction& action, const std::optional<Bounds>& bounds,
                      const std::optional<MouseAction>& mouse, const StopFlag& stop);

}  // namespace pellakin::computer
