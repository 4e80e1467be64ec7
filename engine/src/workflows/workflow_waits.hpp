#pragma once
// Moving waiting workflow runs on: approval answers and expiries, due delays, model judges'
// answers, and workflows whose schedule has come due.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/core/core_handle.hpp"
#include "engine/src/turn/claude/one_shot_call.hpp"

namespace pellakin::workflows {

struct JudgeRequest {
  int64_t run_id = 0;
  int64_t step_id = 0;
  std::string agent_id;
  turn::OneShotCall call;
  std::filesystem::path data_dir;
};

// What a finished judge leaves for the next tick.
struct JudgeResult {
  std::filesystem::path data_dir;
  int64_t run_id = 0;
  int64_t step_id = 0;
  std::string agent_id;
  Result<turn::OneShotAnswer> answer;
};

// How long a judge may take (180 s); tests shorten it.
std::chrono::milliseconds judge_time_limit();
void set_judge_time_limit(std::chrono::milliseconds limit);

// Starts the judge on a detached thread "workflow-judge"; false when the thread cannot start.
bool start_workflow_judge(JudgeRequest request);
// The body of that thread: the call, then its result into the engine-wide list.
void run_workflow_judge(JudgeRequest request);

// Called after an approval left `pending`: an approval step it held finishes ("Approve"), is
// rejected (any other answer) or fails ("Approval expired").
void resolve_step_approval(core::Core& core, int64_t approval_id, std::string_view status,
                           const std::optional<std::string>& answer);

// Which scheduled workflows a tick's pass reads. An ordinary pass reads the due ones. The
// start-up pass and a pass whose clock is behind the previous pass's read every one, so that a
// time counted before the clock went back is counted again; on the start-up pass the due ones
// only move to their next time.
enum class SchedulePass { ordinary, startup, clock_back };

// The tick's workflow phases: judge results, due delays, due scheduled workflows.
void advance_due_workflows(core::Core& core, int64_t now_ms, SchedulePass pass);

}  // namespace pellakin::workflows
