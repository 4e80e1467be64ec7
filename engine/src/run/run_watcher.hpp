#pragma once
// The watcher beside every run: when the run's task stops abnormally (a fault escaped it, or it
// was aborted) it fails the task with the fixed end steps, so the task never stays running and
// nothing the run held is kept. After every run, normal or not, it wakes the agent's queue.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/src/core/core.hpp"
#include "engine/src/core/one_shot.hpp"
#include "engine/src/run/run_engine.hpp"

namespace pellakin::run {

inline constexpr std::string_view internal_error_text = "The run stopped on an internal error";

// `run_join` receives true when the run returned normally.
rt::Task<void> fail_task_run(core::CorePtr core, std::string agent_id, std::optional<int64_t> thread_id,
                             int64_t task_id, core::OneShotReceiver<bool> run_join,
                             std::shared_ptr<core::Notify> wake, std::shared_ptr<const RunEngine> engine);

// Steps after an abnormal end, in order (the watcher's body once the run has stopped).
void fail_stopped_run(core::Core& core, const RunEngine& engine, std::string_view agent_id,
                      std::optional<int64_t> thread_id, int64_t task_id);

}  // namespace pellakin::run
