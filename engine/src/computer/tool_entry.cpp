#include "engine/src/computer/tool_entry.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/computer/action_runner.hpp"
#include "engine/src/computer/call_log.hpp"
#include "engine/src/computer/computer_sequence.hpp"
#include "engine/src/computer/read_tools.hpp"
#include "engine/src/computer/screen_wait.hpp"
#include "engine/src/computer/service_confirmation.hpp"
#include "engine/src/computer/target_picking.hpp"
#include "engine/src/computer/stop_checks.hpp"
#include "engine/src/computer/tool_args.hpp"
#include "engine/src/computer/tool_states.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/vault/composio_session.hpp"

namespace pellakin::computer {
namespace {

constexpr std::string_view kNeedsScreenshot =
    "take a screenshot first: computer_mouse needs a computer_screenshot from the last 120 seconds and uses pixels of "
    "that image";
constexpr std::string_view kUnknownTool = "unknown tool";

// What the gates found: the effective agent record, whether the service manages it, and the
// running task the call belongs to.
struct Admitted {
  agent::Agent agent;
  bool service = false;
  int64_t task = 0;
  std::optional<int64_t> thread;
};

using TaskAndThread = std::optional<std::pair<int64_t, std::optional<int64_t>>>;

// The (id, thread_id) of the first row; none without a row or on a database error.
template <class... A>
TaskAndThread task_row(core::Core& core, std::string_view sql, const A&... args) {
  return core.with_db([&](sqlite::Database& db) -> TaskAndThread {
    auto st = db.query(sql, args...);
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return std::make_pair(st->template get<int64_t>(0), st->template get<std::optional<int64_t>>(1));
  });
}

// The gates, in their order; nothing is logged for any of them.
Result<Admitted> admit_call(core::Core& core, const ComputerCall& call) {
  auto found = core::get_agent(core, call.agent);
  if (!found) return fail("unknown calling agent");
  Admitted out{std::move(*found)};
  out.service = core.with_db([&](sqlite::Database& db) { return approvals::is_connector_agent(db, call.agent); });
  if (out.service) {
    auto limits = call.task ? service_run_computer_limits(core, *call.task) : std::nullopt;
    if (!limits) return fail(refused_message("this run may not use the computer"));
    out.agent.computer = granted_run_computer_settings(true, limits->second);
  } else if (!out.agent.computer.enabled) {
    return fail("Computer use is off for this agent");
  }
  if (!agent::claude_can_write(out.agent)) return fail("Computer use needs a Claude agent with edit or full access");
  auto running = call.task ? running_task_of_agent(core, call.agent, *call.task) : std::nullopt;
  if (!running && !out.service) running = newest_running_task_of(core, call.agent);
  if (!running) {
    if (out.service) return fail(refused_message("computer use works only while a granted run is going"));
    return fail("Computer use works only while a task runs");
  }
  out.task = running->first;
  out.thread = running->second;
  if (pipeline::thread_interaction_is_plan(core, out.thread)) return fail("Computer use is off in plan mode");
  return out;
}

// The checked request of each call kind.
struct DirectCall {
  ComputerAction action;
};
struct TargetCall {
  ComputerAction action;
  std::string words;
};
struct SequenceCall {
  std::vector<SequenceStep> steps;
  bool snapshot = true;
};
struct WaitCall {
  ScreenWait wait;
};
using CallKind = std::variant<DirectCall, TargetCall, SequenceCall, WaitCall>;

Result<CallKind> check_call(const ComputerCall& call) {
  if (call.tool == "computer_wait") {
    auto wait = check_wait_args(call.args);
    if (!wait) return std::unexpected(wait.error());
    return CallKind{WaitCall{std::move(*wait)}};
  }
  if (call.tool == "computer_sequence") {
    auto steps = check_sequence_steps(call.args);
    if (!steps) return std::unexpected(steps.error());
    const Json* flag = call.args.is_object() && call.args.contains("snapshot") ? &call.args["snapshot"] : nullptr;
    return CallKind{SequenceCall{std::move(*steps), !(flag && flag->is_boolean() && !flag->get<bool>())}};
  }
  auto targeted = check_target_arg(call.tool, call.args, nullptr);
  if (!targeted) return std::unexpected(targeted.error());
  auto action = check_tool_args(call.tool, targeted->args);
  if (!action) return std::unexpected(action.error());
  if (targeted->target) return CallKind{TargetCall{std::move(*action), std::move(*targeted->target)}};
  return CallKind{DirectCall{std::move(*action)}};
}

// The actions a call names: its own, or every sequence step's; none for a wait.
std::vector<ComputerAction> actions_of_call(const CallKind& kind) {
  if (const auto* direct = std::get_if<DirectCall>(&kind)) return {direct->action};
  if (const auto* target = std::get_if<TargetCall>(&kind)) return {target->action};
  std::vector<ComputerAction> out;
  if (const auto* sequence = std::get_if<SequenceCall>(&kind))
    for (const auto& step : sequence->steps)
      if (const auto* action = std::get_if<ComputerAction>(&step.request)) out.push_back(*action);
  return out;
}

// Sequences and waits work on what is in front; a single action unless it only opens or lists.
bool call_acts_in_front(const CallKind& kind) {
  if (const auto* direct = std::get_if<DirectCall>(&kind)) return action_acts_in_front(direct->action);
  if (const auto* target = std::get_if<TargetCall>(&kind)) return action_acts_in_front(target->action);
  return true;
}

// Holds the agent's serial lock until dropped.
struct SerialHold {
  explicit SerialHold(std::shared_ptr<async::AsyncLock> held) : lock(std::move(held)) {}
  std::shared_ptr<async::AsyncLock> lock;
  SerialHold(const SerialHold&) = delete;
  SerialHold& operator=(const SerialHold&) = delete;
  ~SerialHold() {
    if (lock) lock->unlock();
  }
};

// Without a recent screenshot a pixel action is not run: the agent gets one to read the point from.
rt::Task<Result<Json>> screenshot_instead(core::CorePtr core, const Admitted& admitted, const act::Mouse& mouse,
                                          std::shared_ptr<CallMetrics> metrics) {
  log_computer_action(*core, admitted.agent.id, admitted.task, "input", action_kind_name(ComputerAction{mouse}), "",
                      "refused", kNeedsScreenshot, *metrics);
  auto taking = run_read_tool(core, admitted.agent, admitted.task, ComputerAction{act::Screenshot{}}, metrics);
  auto shot = co_await std::move(taking);
  if (!shot) co_return fail(fmt::format("{} (taking one failed: {})", kNeedsScreenshot, shot.error()));
  if (!shot->is_object() || !shot->contains("__content") || !(*shot)["__content"].is_array())
    co_return fail(std::string(kNeedsScreenshot));
  Json blocks = Json::array();
  blocks.push_back(Json{{"type", "text"},
                        {"text",
                         "Not clicked: computer_mouse needs pixels from a recent computer_screenshot, and there was "
                         "none. Here is one now: read the point from this image and call computer_mouse again."}});
  for (auto& b : (*shot)["__content"]) blocks.push_back(std::move(b));
  Json reply = Json::object();
  reply["__content"] = std::move(blocks);
  co_return reply;
}

// The executor of each call kind.
rt::Task<Result<Json>> run_call(core::CorePtr core, const Admitted& admitted, CallKind kind,
                                std::shared_ptr<CallMetrics> metrics, PendingApproval pending) {
  if (auto* direct = std::get_if<DirectCall>(&kind)) {
    if (is_read_action(direct->action)) {
      auto reading = run_read_tool(core, admitted.agent, admitted.task, std::move(direct->action), metrics);
      co_return co_await std::move(reading);
    }
    if (auto* mouse = std::get_if<act::Mouse>(&direct->action);
        mouse && admitted.agent.computer.physical_input && !screenshot_is_recent(*core, admitted.agent.id)) {
      auto instead = screenshot_instead(core, admitted, *mouse, metrics);
      co_return co_await std::move(instead);
    }
    ActionRun run{admitted.agent, admitted.task, std::move(direct->action), metrics, std::move(pending)};
    auto acting = guard_computer_action(core, std::move(run));
    co_return co_await std::move(acting);
  }
  if (auto* target = std::get_if<TargetCall>(&kind)) {
    ActionRun run{admitted.agent, admitted.task, std::move(target->action), metrics, std::move(pending)};
    auto picking = decide_target_element(core, std::move(run), std::move(target->words));
    co_return co_await std::move(picking);
  }
  if (auto* sequence = std::get_if<SequenceCall>(&kind)) {
    auto running = run_computer_sequence(core, admitted.agent, admitted.task, std::move(sequence->steps),
                                         sequence->snapshot, std::move(pending));
    co_return co_await std::move(running);
  }
  if (auto* wait = std::get_if<WaitCall>(&kind)) {
    auto waiting = wait_for_screen(core, admitted.agent.id, admitted.task, std::move(wait->wait), metrics);
    auto waited = co_await std::move(waiting);
    if (!waited) co_return std::unexpected(waited.error());
    co_return Json(std::move(*waited));
  }
  co_return fail(std::string(kUnknownTool));
}

}  // namespace

std::optional<std::pair<int64_t, std::optional<int64_t>>> running_task_of_agent(core::Core& core,
                                                                                std::string_view agent_id,
                                                                                int64_t task_id) {
  return task_row(core, "SELECT id, thread_id FROM tasks WHERE id = ?1 AND agent_id = ?2 AND status = 'running'", task_id,
                  agent_id);
}

std::optional<std::pair<int64_t, std::optional<int64_t>>> newest_running_task_of(core::Core& core,
                                                                                  std::string_view agent_id) {
  return task_row(core, "SELECT id, thread_id FROM tasks WHERE agent_id = ?1 AND status = 'running' ORDER BY id DESC LIMIT 1",
                  agent_id);
}

bool screenshot_is_recent(core::Core& core, std::string_view agent_id) {
  const auto now = std::chrono::steady_clock::now();
  return with_agent_state(core, agent_id, [&](AgentComputerState& s) {
    return s.screenshot_at && now - *s.screenshot_at <= std::chrono::seconds(120);
  });
}

rt::Task<Result<Json>> handle_computer_tool(core::CorePtr core, ComputerCall call, PendingApproval pending) {
  auto gates = [core, call] { return admit_call(*core, call); };
  auto admitted = co_await rt::run_blocking(std::move(gates));
  if (!admitted) co_return std::unexpected(admitted.error());
  auto metrics = std::make_shared<CallMetrics>();
  auto kind = check_call(call);
  if (!kind) co_return std::unexpected(kind.error());
  const std::string& agent_id = admitted->agent.id;
  // A run the service refused stays refused, in the words of its first refusal.
  if (admitted->service)
    if (auto refused = service_run_refusal(*core, admitted->task)) co_return fail(*refused);
  if (auto stopped = computer_stopped_message(*core, agent_id, admitted->task)) co_return fail(*stopped);

  auto lock = agent_serial_lock(*core, agent_id);
  const auto waiting_since = std::chrono::steady_clock::now();
  auto taking = lock->lock();
  co_await std::move(taking);
  SerialHold hold(lock);
  add_timing(*metrics, "serial", elapsed_ms(waiting_since));
  if (auto stopped = computer_stopped_message(*core, agent_id, admitted->task)) co_return fail(*stopped);

  if (admitted->service) {
    if (auto refused = service_run_refusal(*core, admitted->task)) co_return fail(*refused);
    auto confirming =
        confirm_computer_action(core, agent_id, call.tool, admitted->task, actions_of_call(*kind), call_acts_in_front(*kind));
    auto confirmed = co_await std::move(confirming);
    if (!confirmed) co_return std::unexpected(confirmed.error());
  }
  with_agent_state(*core, agent_id, [&](AgentComputerState& s) { s.thread = admitted->thread; });
  auto running = run_call(core, *admitted, std::move(*kind), metrics, std::move(pending));
  co_return co_await std::move(running);
}

}  // namespace pellakin::computer
