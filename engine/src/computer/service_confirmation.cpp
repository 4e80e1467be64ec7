#include "engine/src/computer/service_confirmation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/sqlite/sqlite.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/computer/call_log.hpp"
#include "engine/src/computer/clip_one_line.hpp"
#include "engine/src/computer/consent.hpp"
#include "engine/src/computer/front_window.hpp"
#include "engine/src/computer/off_limits.hpp"
#include "engine/src/computer/screen_guards.hpp"
#include "engine/src/computer/snapshot_store.hpp"
#include "engine/src/computer/stop_checks.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::computer {
namespace {

int64_t confirm_now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct RunBudget {
  uint32_t actions_used = 0;
  uint32_t max_actions = 0;
  std::optional<int64_t> started_at_ms;
  uint64_t max_seconds = 0;
};

std::optional<RunBudget> run_budget(core::Core& core, int64_t task_id) {
  auto logs = core.computer.run_logs;
  std::lock_guard lock(logs->mutex);
  auto it = logs->by_task.find(task_id);
  if (it == logs->by_task.end()) return std::nullopt;
  const auto& log = it->second;
  return RunBudget{log.counted_actions, log.max_actions, log.first_counted_at, log.max_seconds};
}

// The reason the engine itself keeps the run off the computer now, or none.
std::optional<std::string> unavailable_reason(core::Core& core, const RunBudget& budget) {
  auto missing = computer_missing_permissions(core);
  if (!missing.empty()) {
    if (missing.front() == "consent") return "the owner has not allowed computer use on this Mac";
    std::string word = missing.front();
    std::replace(word.begin(), word.end(), '_', ' ');
    return fmt::format("{} is not available on this Mac", word);
  }
  if (!core::runner_mode(core)) return "computer use is not available on this Mac";
  if (budget.actions_used >= budget.max_actions) return "the action limit of this run was reached";
  if (budget.started_at_ms) {
    const int64_t elapsed = std::max<int64_t>(0, confirm_now_unix_ms() - *budget.started_at_ms);
    if (static_cast<uint64_t>(elapsed) >= budget.max_seconds * 1000) return "the time limit of this run was reached";
  }
  return std::nullopt;
}

// The apps, web addresses and window titles a call names.
void collect_action_targets(const ComputerAction& action, std::vector<std::string>& apps,
                            std::vector<std::string>& addresses, std::vector<std::string>& windows) {
  if (const auto* list = std::get_if<act::ListWindows>(&action)) {
    if (list->app) apps.push_back(*list->app);
  } else if (const auto* snap = std::get_if<act::Snapshot>(&action)) {
    if (snap->app) apps.push_back(*snap->app);
    if (snap->window) windows.push_back(*snap->window);
  } else if (const auto* open = std::get_if<act::OpenApp>(&action)) {
    apps.push_back(open->app);
  } else if (const auto* url = std::get_if<act::OpenUrl>(&action)) {
    addresses.push_back(url->url);
  }
}

// A window naming the product may be worked in when it is the very window in front (read fresh,
// with nothing else to refuse) and every named app is the front app.
bool own_window_is_front(ComputerBackend& backend, const std::string& title, const std::vector<std::string>& apps) {
  auto front = backend.front_window();
  if (!front) return false;
  if (judge_own_window(backend, *front).refusal) return false;
  if (text::trim(front->title) != text::trim(title)) return false;
  return std::all_of(apps.begin(), apps.end(),
                     [&](const std::string& app) { return text::ascii_iequals(app, front->app_name); });
}

// The engine's own rules for what the call names; the refusal reason or none. Blocking.
std::optional<std::string> named_target_reason(core::Core& core, const std::vector<ComputerAction>& actions) {
  std::vector<std::string> apps, addresses, windows;
  for (const auto& action : actions) collect_action_targets(action, apps, addresses, windows);
  for (const auto& app : apps)
    if (auto reason = off_limits_reason({app}, {}, std::nullopt)) return reason;
  for (const auto& title : windows) {
    auto reason = off_limits_reason({}, {title}, std::nullopt);
    if (!reason) continue;
    if (*reason == "a Corvessa window is in front" && core.computer.backend &&
        own_window_is_front(*core.computer.backend, title, apps))
      continue;
    return reason;
  }
  for (const auto& address : addresses)
    if (auto reason = open_url_refusal(address)) return reason;
  return std::nullopt;
}

// The app a call is about: the one it names or whose element it acts on, none for an address,
// else the one last seen in front.
std::optional<std::string> app_of_action(core::Core& core, const std::string& agent_id,
                                         const std::optional<ComputerAction>& action) {
  std::optional<std::string> named;
  if (action) {
    if (std::holds_alternative<act::OpenUrl>(*action)) return std::nullopt;
    if (const auto* list = std::get_if<act::ListWindows>(&*action)) named = list->app;
    if (const auto* snap = std::get_if<act::Snapshot>(&*action)) named = snap->app;
    if (const auto* open = std::get_if<act::OpenApp>(&*action)) named = open->app;
    const std::string* ref = nullptr;
    if (const auto* click = std::get_if<act::Click>(&*action)) ref = &click->ref;
    if (const auto* set = std::get_if<act::SetValue>(&*action)) ref = &set->ref;
    if (const auto* scroll = std::get_if<act::Scroll>(&*action)) ref = &scroll->ref;
    if (ref) {
      if (auto element = resolve_ref_text(core, agent_id, *ref); element && !element->first.empty()) named = element->first;
    }
  }
  if (!named) named = with_agent_state(core, agent_id, [](AgentComputerState& st) { return st.app_in_front; });
  if (named && text::trim(*named).empty()) return std::nullopt;
  return named;
}

// The window in front with the engine's verdict on it; none when it could not be read.
struct JudgedFront {
  FrontWindow window;
  std::optional<std::string> refusal;
};
std::optional<JudgedFront> judged_front(ComputerBackend& backend) {
  auto front = backend.front_window();
  if (!front) return std::nullopt;
  auto verdict = judge_front_window(backend);
  JudgedFront out{*front, std::nullopt};
  if (const auto* refused = std::get_if<FrontRefused>(&verdict)) out.refusal = refused->sentence;
  return out;
}

// The reason the app in front keeps the call from going ahead, or none; a refused front app is
// first replaced by the concerned app when that one may be used. Blocking.
std::optional<std::string> front_app_reason(core::Core& core, const std::string& agent_id, int64_t task_id,
                                            const std::optional<std::string>& concerned) {
  auto backend = core.computer.backend;
  if (!backend) return "could not tell which app is in front";
  auto front = judged_front(*backend);
  std::optional<std::string> note;
  if (concerned && front && front->refusal && !off_limits_reason({*concerned}, {}, std::nullopt)) {
    auto opened = backend->open_app(*concerned);
    CallMetrics metrics;
    log_computer_action(core, agent_id, task_id, "input", "open_app", *concerned, opened ? "done" : "failed",
                        opened ? "brought to the front: a refused app was in front" : opened.error(), metrics);
    if (opened) {
      note = fmt::format("{} was brought to the front first", clip_one_line(*concerned, 60));
    } else {
      std::string_view why = opened.error();
      while (!why.empty() && why.back() == '.') why.remove_suffix(1);
      note = fmt::format("bringing {} to the front first did not work ({})", clip_one_line(*concerned, 60), why);
    }
    front = judged_front(*backend);
  }
  if (!front) return "could not tell which app is in front";
  note_service_run_target(core, task_id, front->window.app_name);
  if (!front->refusal) return std::nullopt;
  const auto& bundle = front->window.bundle_id;
  std::string reason = fmt::format("the app in front is {}{}, and {}", clip_one_line(front->window.app_name, 60),
                                   bundle && !bundle->empty() ? fmt::format(" ({})", clip_one_line(*bundle, 60)) : "",
                                   *front->refusal);
  if (note) reason += "; " + *note;
  return reason;
}

// Only a to z and "_", at most 32 of them; "refused" without a text.
std::string refusal_code(const Json& answer) {
  if (!answer.is_object() || !answer.contains("reason") || !answer["reason"].is_string()) return "refused";
  std::string code;
  for (char c : answer["reason"].get<std::string>()) {
    if (code.size() == 32) break;
    if ((c >= 'a' && c <= 'z') || c == '_') code.push_back(c);
  }
  return code;
}

// The service's message for the agent: secrets removed, control characters ending it, at most
// 300 characters.
std::string refusal_text(const Json& answer) {
  if (!answer.is_object() || !answer.contains("message") || !answer["message"].is_string()) return {};
  std::string clean = rt::redact_secrets(answer["message"].get<std::string>());
  std::string out;
  std::size_t pos = 0, chars = 0;
  while (pos < clean.size() && chars < 300) {
    const std::size_t start = pos;
    char32_t cp = text::next_code_point(clean, pos);
    if (cp < 0x20 || cp == 0x7f) break;
    out.append(clean, start, pos - start);
    ++chars;
  }
  return std::string(text::trim(out));
}

// The agent that runs the task.
std::optional<std::string> service_run_agent(core::Core& core, int64_t task_id) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
    auto value = db.query_value<std::string>("SELECT agent_id FROM tasks WHERE id = ?1", task_id);
    return value && *value ? std::optional<std::string>(**value) : std::nullopt;
  });
}

// The run's agent stops working the screen: its flag, the helper and tool runs under way, and the
// computer if it holds it.
void stop_run_agent_computer(core::Core& core, const std::string& agent_id, int64_t task_id) {
  stop_agents_computer_use(core, {{agent_id, task_id}});
  if (auto backend = core.computer.backend) backend->raise_stop_generation();
  core::release_computer_owner(core, agent_id);
}

}  // namespace

bool action_acts_in_front(const ComputerAction& action) {
  return !std::holds_alternative<act::Status>(action) && !std::holds_alternative<act::ListApps>(action) &&
         !std::holds_alternative<act::OpenApp>(action) && !std::holds_alternative<act::OpenUrl>(action);
}

std::optional<std::string> service_run_refusal(core::Core& core, int64_t task_id) {
  return tool_states(core).service_runs.with([&](auto& runs) -> std::optional<std::string> {
    auto it = runs.find(task_id);
    return it == runs.end() ? std::nullopt : it->second.refusal;
  });
}

void refuse_computer_for_task(core::Core& core, int64_t task_id, std::string_view reason) {
  if (!is_service_run_task(core, task_id)) return;
  tool_states(core).service_runs.with([&](auto& runs) {
    auto& marks = runs[task_id];
    if (!marks.refusal) marks.refusal = refused_message(reason);
  });
  if (auto agent = service_run_agent(core, task_id)) stop_run_agent_computer(core, *agent, task_id);
}

void forget_service_run(core::Core& core, int64_t task_id) {
  tool_states(core).service_runs.with([&](auto& runs) { runs.erase(task_id); });
}

StoppedServiceRuns refuse_all_service_runs(core::Core& core, std::string_view reason) {
  std::vector<std::pair<int64_t, bool>> runs;  // task, has begun acting
  {
    auto logs = core.computer.run_logs;
    std::lock_guard lock(logs->mutex);
    for (const auto& [task, log] : logs->by_task) runs.emplace_back(task, log.first_counted_at.has_value());
  }
  StoppedServiceRuns out;
  const std::string refusal = refused_message(reason);
  tool_states(core).service_runs.with([&](auto& marks) {
    for (const auto& [task, started] : runs) {
      auto& mark = marks[task];
      if (mark.refusal) continue;
      mark.refusal = refusal;
      if (started) out.started.push_back(task);
    }
  });
  for (const auto& [task, started] : runs) {
    auto agent = service_run_agent(core, task);
    if (agent && std::find(out.agents.begin(), out.agents.end(), *agent) == out.agents.end())
      out.agents.push_back(*agent);
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> task_computer_texts(core::Core& core, int64_t task_id) {
  std::optional<std::pair<std::string, std::string>> texts;
  {
    auto logs = core.computer.run_logs;
    std::lock_guard lock(logs->mutex);
    auto it = logs->by_task.find(task_id);
    if (it == logs->by_task.end() || !it->second.subagent_model || !it->second.subagent_effort) return std::nullopt;
    texts.emplace(*it->second.subagent_model, *it->second.subagent_effort);
  }
  if (service_run_refusal(core, task_id)) return std::nullopt;
  return texts;
}

void note_service_run_target(core::Core& core, int64_t task_id, std::string_view text) {
  std::string printable;
  std::size_t pos = 0, chars = 0;
  while (pos < text.size() && chars < 80) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(text, pos);
    if (cp < 0x20 || cp == 0x7f) continue;
    printable.append(text, start, pos - start);
    ++chars;
  }
  auto logs = core.computer.run_logs;
  std::lock_guard lock(logs->mutex);
  if (auto it = logs->by_task.find(task_id); it != logs->by_task.end()) it->second.app = std::move(printable);
}

void recheck_confirmed_runs(core::Core& core) {
  auto confirmed = tool_states(core).service_runs.with([](auto& runs) {
    std::vector<int64_t> out;
    for (const auto& [task, marks] : runs)
      if (marks.confirmed_at_ms && !marks.refusal) out.push_back(task);
    return out;
  });
  for (int64_t task : confirmed) (void)computer_available_check(core, task);
}

std::optional<std::string> computer_available_check(core::Core& core, int64_t task_id) {
  auto budget = run_budget(core, task_id);
  if (!budget) return refused_message("this run may not use the computer");
  if (auto stored = service_run_refusal(core, task_id)) return stored;
  auto reason = unavailable_reason(core, *budget);
  if (!reason) return std::nullopt;
  refuse_computer_for_task(core, task_id, *reason);
  return service_run_refusal(core, task_id).value_or(refused_message(*reason));
}

void set_service_confirm_exchange(core::Core& core, ServiceConfirmExchange exchange) {
  tool_states(core).confirm_exchange.with([&](auto& slot) { slot = std::move(exchange); });
}

rt::Task<Result<void>> confirm_computer_action(core::CorePtr core, std::string agent_id, std::string tool,
                                               int64_t task_id, std::vector<ComputerAction> actions, bool front) {
  const std::string log_name = tool.starts_with("computer_") ? tool.substr(9) : tool;
  CallMetrics metrics;
  auto refuse = [&](std::string text) -> Result<void> {
    log_computer_action(*core, agent_id, task_id, "input", log_name, "", "refused", text, metrics);
    return fail(std::move(text));
  };
  if (auto refused = computer_available_check(*core, task_id)) co_return refuse(std::move(*refused));
  auto judging = [core, actions] { return named_target_reason(*core, actions); };
  auto judged = co_await rt::run_blocking(std::move(judging));
  if (!judged) co_return refuse("Refused: the computer action failed");
  if (*judged) co_return refuse(refused_message(**judged));
  if (front) {
    // A wait names no action, and so no app.
    auto concerned = actions.empty() ? std::nullopt : app_of_action(*core, agent_id, actions.front());
    auto reading = [core, agent_id, task_id, concerned] { return front_app_reason(*core, agent_id, task_id, concerned); };
    auto front = co_await rt::run_blocking(std::move(reading));
    if (!front) co_return refuse("Refused: the computer action failed");
    if (*front) co_return refuse(refused_message(**front));
  }

  auto exchange = tool_states(*core).confirm_exchange.with([](auto& slot) { return slot; });
  if (!exchange) co_return refuse(refused_message("Corvessa could not be asked"));
  auto asking = exchange(core, task_id);
  auto answer = co_await std::move(asking);
  if (!answer) co_return refuse(refused_message("Corvessa did not confirm this computer action"));

  if (answer->is_object() && answer->contains("allowed") && (*answer)["allowed"].is_boolean() &&
      (*answer)["allowed"].get<bool>()) {
    const int64_t now = confirm_now_unix_ms();
    tool_states(*core).service_runs.with([&](auto& runs) {
      auto& marks = runs[task_id];
      if (!marks.confirmed_at_ms) marks.confirmed_at_ms = now;
    });
    co_return Result<void>{};
  }
  std::string message = refusal_text(*answer);
  std::string refusal = message.empty()
                            ? refused_message(fmt::format("Corvessa ended computer use for this run ({})", refusal_code(*answer)))
                            : refused_message(message);
  tool_states(*core).service_runs.with([&](auto& runs) {
    auto& marks = runs[task_id];
    if (!marks.refusal) marks.refusal = refusal;
  });
  if (is_service_run_task(*core, task_id)) stop_run_agent_computer(*core, agent_id, task_id);
  co_return refuse(std::move(refusal));
}

}  // namespace pellakin::computer
