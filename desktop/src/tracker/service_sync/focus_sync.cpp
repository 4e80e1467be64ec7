#include "desktop/src/tracker/service_sync/focus_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "base/text/iso_timestamp.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/tracker/service_sync/time_state.hpp"
#include "desktop/src/time/timemath.hpp"
#include "desktop/src/tracker/sampler/tracker_start.hpp"
#include "desktop/src/tracker/wall_steps.hpp"

namespace pellakin::desktop::tracker {
namespace {

constexpr const char* kSignedOutLocal = "Signed out: focusing locally.";
constexpr const char* kOfflineLocal = "Offline: focusing locally, not synced.";
constexpr const char* kForeignOpen =
    "A focus session is already open in Corvessa. Tracking locally; the open session is left alone.";
constexpr const char* kForeignLeft = "The session open in Corvessa was left as it is.";
constexpr auto kFocusStopWait = std::chrono::seconds(5);

uint32_t clamp_focus_minutes(uint64_t minutes) { return static_cast<uint32_t>(std::clamp<uint64_t>(minutes, 5, 180)); }

std::optional<uint64_t> non_negative_integer(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const auto n = it->get<int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json optional_text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The answer's `session` member; none for an answer that is no object.
std::optional<ServiceFocusSession> session_of_answer(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("session");
  if (it == answer.end()) return std::nullopt;
  return parse_focus_session(*it);
}

struct FocusTurn {
  async::AsyncLock& lock;
  ~FocusTurn() { lock.unlock(); }
};

// Whether a current session exists; the keychain may be read, so off the runtime.
rt::Task<bool> focus_signed_in(std::shared_ptr<TimeState> state) {
  auto check = [state] { return state->session && state->session->current_session().has_value(); };
  auto reading = rt::run_blocking(std::move(check));
  auto read = co_await std::move(reading);
  co_return read && *read;
}

rt::Task<ServiceResult<Json>> focus_post(std::shared_ptr<TimeState> state, std::string path, Json body) {
  auto posting = api_request_async(state->service, std::move(path), std::move(body), std::nullopt);
  co_return co_await std::move(posting);
}

rt::Task<std::optional<ServiceFocusSession>> current_service_session(std::shared_ptr<TimeState> state,
                                                              ServiceResult<Json>* raw = nullptr) {
  auto asking = api_request(state->service, "GET", "/focus/current", {}, std::nullopt, std::nullopt, std::nullopt);
  auto answer = co_await std::move(asking);
  if (raw) *raw = answer;
  if (!answer) co_return std::nullopt;
  co_return session_of_answer(*answer);
}

void set_focus_message(FocusState& focus, std::optional<std::string> message) {
  std::lock_guard lock(focus.mutex);
  focus.message = std::move(message);
}

std::optional<tracker::FocusOutcome> wait_focus_outcome(std::future<tracker::FocusOutcome>& reply) {
  if (reply.wait_for(kFocusStopWait) != std::future_status::ready) return std::nullopt;
  try {
    auto outcome = reply.get();
    if (outcome.was_running) return outcome;
  } catch (const std::future_error&) {
    // The tracker dropped the message unanswered.
  }
  return std::nullopt;
}

// FocusStop to the tracker and its outcome within 5 s, or none.
rt::Task<std::optional<tracker::FocusOutcome>> stop_tracker_focus(std::shared_ptr<TimeState> state, bool complete) {
  if (!state->tracker) co_return std::nullopt;
  tracker::TrackerMsg::FocusStop stop;
  stop.completed = complete;
  auto reply = std::make_shared<std::future<tracker::FocusOutcome>>(stop.reply.get_future());
  if (!tracker::send_tracker_message(state->tracker->commands, tracker::TrackerMsg{std::move(stop)}))
    co_return std::nullopt;
  auto wait = [reply] { return wait_focus_outcome(*reply); };
  auto waiting = rt::run_blocking(std::move(wait));
  auto waited = co_await std::move(waiting);
  if (!waited) co_return std::nullopt;
  co_return *waited;
}

}  // namespace

std::optional<ServiceFocusSession> parse_focus_session(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = string_member(value, "id");
  auto status = string_member(value, "status");
  if (!id || !status) return std::nullopt;
  ServiceFocusSession session;
  session.id = std::move(*id);
  session.status = std::move(*status);
  session.planned_minutes = clamp_focus_minutes(non_negative_integer(value, "planned_minutes").value_or(0));
  session.elapsed_seconds = non_negative_integer(value, "elapsed_seconds").value_or(0);
  session.remaining_seconds = non_negative_integer(value, "remaining_seconds").value_or(0);
  session.started_at = string_member(value, "started_at");
  session.ends_at = string_member(value, "ends_at");
  if (auto it = value.find("task"); it != value.end() && it->is_object()) {
    auto task_id = string_member(*it, "id");
    auto title = string_member(*it, "title");
    if (task_id && title) session.task = FocusTaskRef{std::move(*task_id), std::move(*title)};
  }
  if (auto it = value.find("project"); it != value.end() && it->is_object()) {
    auto project_id = string_member(*it, "id");
    auto name = string_member(*it, "name");
    if (project_id && name) session.project = FocusProjectRef{std::move(*project_id), std::move(*name)};
  }
  return session;
}

Json focus_status_json(const FocusStatus& status) {
  Json session(nullptr);
  if (status.session) {
    const auto& s = *status.session;
    session = Json::object();
    session["id"] = s.id;
    session["status"] = s.status;
    session["planned_minutes"] = s.planned_minutes;
    session["elapsed_seconds"] = s.elapsed_seconds;
    session["remaining_seconds"] = s.remaining_seconds;
    session["started_at"] = optional_text_json(s.started_at);
    session["ends_at"] = optional_text_json(s.ends_at);
    session["task"] = s.task ? Json{{"id", s.task->id}, {"title", s.task->title}} : Json(nullptr);
    session["project"] = s.project ? Json{{"id", s.project->id}, {"name", s.project->name}} : Json(nullptr);
  }
  Json out = Json::object();
  out["active"] = status.active;
  out["started_ms"] = status.started_ms;
  out["planned_minutes"] = status.planned_minutes;
  out["session"] = std::move(session);
  out["local_only"] = status.local_only;
  out["foreign"] = status.foreign;
  out["distractions"] = status.distractions;
  out["message"] = optional_text_json(status.message);
  return out;
}

FocusStatus focus_status_snapshot(FocusState& focus, const time::SystemClock* clock) {
  std::lock_guard lock(focus.mutex);
  FocusStatus status;
  status.session = focus.session;
  if (focus.run) {
    status.active = true;
    status.started_ms = focus.run->started_ms;
    if (clock) {
      // Drift within the tracker's tolerance leaves the start as recorded.
      const int64_t step = (clock->now_ms() - focus.run->started_ms) - (clock->real_ms() - focus.run->started_real_ms);
      if (step > kWallStepToleranceMs || step < -kWallStepToleranceMs) status.started_ms += step;
    }
    status.planned_minutes = focus.run->planned_minutes;
    status.local_only = !focus.session;
  } else if (focus.session) {
    status.active = true;
    status.planned_minutes = focus.session->planned_minutes;
    if (focus.session->started_at) status.started_ms = text::parse_rfc3339_ms(*focus.session->started_at).value_or(0);
  }
  status.foreign = focus.foreign;
  status.message = focus.message;
  return status;
}

rt::Task<FocusStatus> focus_begin(std::shared_ptr<TimeState> state, std::optional<std::string> task_id,
                                  std::optional<std::string> project_id, uint32_t planned_minutes,
                                  std::function<void()> announce) {
  auto& focus = state->focus;
  auto locking = focus.turns.lock();
  co_await std::move(locking);
  FocusTurn turn{focus.turns};
  bool running = false;
  {
    std::lock_guard lock(focus.mutex);
    running = focus.run.has_value();
  }
  if (running) co_return focus_status_snapshot(focus, state->clock.get());
  const uint32_t planned = clamp_focus_minutes(planned_minutes);
  if (state->tracker) {
    // The remembered choice is written to its file: off the runtime's workers.
    auto remember = [state, task_id, project_id, planned] {
      (void)tracker::update_time_settings(*state->tracker, [&](tracker::TimeSettings& s) {
        s.last_focus.planned_min = planned;
        s.last_focus.task_id = task_id;
        s.last_focus.project_id = project_id;
      });
      (void)tracker::send_tracker_message(state->tracker->commands,
                                          tracker::TrackerMsg{tracker::TrackerMsg::FocusStart{planned}});
    };
    auto remembering = rt::run_blocking(std::move(remember));
    (void)co_await std::move(remembering);
  }
  const int64_t now = state->clock ? state->clock->now_ms() : time::epoch_ms_now();
  {
    std::lock_guard lock(focus.mutex);
    focus.run = LocalFocusRun{now, planned, state->clock ? state->clock->real_ms() : 0};
    focus.session.reset();
    focus.message.reset();
    focus.foreign = false;
  }
  auto signing = focus_signed_in(state);
  if (!co_await std::move(signing)) {
    set_focus_message(focus, kSignedOutLocal);
  } else {
    Json body = Json::object();
    body["planned_minutes"] = planned;
    if (task_id && !task_id->empty()) body["task_id"] = *task_id;
    else if (project_id && !project_id->empty()) body["project_id"] = *project_id;
    auto starting = focus_post(state, "/focus/start", std::move(body));
    auto answer = co_await std::move(starting);
    if (answer) {
      if (auto session = session_of_answer(*answer)) {
        std::lock_guard lock(focus.mutex);
        focus.session = std::move(session);
      } else {
        set_focus_message(focus, fmt::format("Focusing locally. Corvessa said: {}", "The server answered without a session"));
      }
    } else if (answer.error().status == 409) {
      auto reading = current_service_session(state);
      auto open = co_await std::move(reading);
      std::lock_guard lock(focus.mutex);
      focus.session = std::move(open);
      focus.foreign = true;
      focus.message = kForeignOpen;
    } else if (answer.error().status == 401) {
      set_focus_message(focus, kSignedOutLocal);
    } else if (answer.error().status == 0) {
      set_focus_message(focus, kOfflineLocal);
    } else {
      set_focus_message(focus, fmt::format("Focusing locally. Corvessa said: {}", answer.error().message));
    }
  }
  if (announce) announce();
  co_return focus_status_snapshot(focus, state->clock.get());
}

rt::Task<FocusStatus> focus_finish(std::shared_ptr<TimeState> state, bool complete, bool complete_task,
                                   std::function<void()> announce) {
  auto& focus = state->focus;
  auto locking = focus.turns.lock();
  co_await std::move(locking);
  FocusTurn turn{focus.turns};
  auto stopping = stop_tracker_focus(state, complete);
  const auto summary = co_await std::move(stopping);
  std::optional<ServiceFocusSession> session;
  bool active = false;
  bool foreign = false;
  {
    std::lock_guard lock(focus.mutex);
    session = focus.session;
    active = focus.run.has_value();
    foreign = focus.foreign;
  }
  const bool call_service = !(active && foreign);
  std::optional<std::string> message;
  if (session && call_service) {
    auto signing = focus_signed_in(state);
    if (co_await std::move(signing)) {
      Json body = Json::object();
      body["session_id"] = session->id;
      if (complete && complete_task) body["complete_task"] = true;
      auto ending = focus_post(state, complete ? "/focus/complete" : "/focus/abandon", std::move(body));
      auto answer = co_await std::move(ending);
      if (!answer) message = fmt::format("Saved locally. Corvessa: {}", answer.error().message);
    }
  } else if (foreign) {
    message = kForeignLeft;
  }
  if (!message && complete && summary)
    message = fmt::format("{} min focused, {} distraction nudges.", summary->elapsed_min, summary->nudges);
  {
    std::lock_guard lock(focus.mutex);
    focus.run.reset();
    focus.session.reset();
    focus.foreign = false;
    focus.message = std::move(message);
  }
  if (announce) announce();
  co_return focus_status_snapshot(focus, state->clock.get());
}

void forget_service_focus(FocusState& focus) {
  std::lock_guard lock(focus.mutex);
  if (!focus.session && !focus.foreign) return;
  focus.session.reset();
  focus.foreign = false;
  focus.message = focus.run ? std::optional<std::string>(kSignedOutLocal) : std::nullopt;
}

rt::Task<void> focus_refresh(std::shared_ptr<TimeState> state) {
  auto& focus = state->focus;
  auto locking = focus.turns.lock();
  co_await std::move(locking);
  FocusTurn turn{focus.turns};
  auto signing = focus_signed_in(state);
  if (!co_await std::move(signing)) co_return;
  ServiceResult<Json> raw = Json(nullptr);
  auto reading = current_service_session(state, &raw);
  auto session = co_await std::move(reading);
  if (!raw) co_return;
  std::lock_guard lock(focus.mutex);
  if (!session) {
    focus.session.reset();
    focus.foreign = false;
    co_return;
  }
  if (!focus.session || focus.session->id != session->id) focus.foreign = true;
  focus.session = std::move(session);
}

rt::Task<Result<Json>> focus_tasks(std::shared_ptr<TimeState> state) {
  Json out = Json::array();
  auto signing = focus_signed_in(state);
  if (!co_await std::move(signing)) co_return out;
  auto asking = api_request(state->service, "GET", "/tasks", {{"status", "todo,in_progress"}, {"limit", "50"}},
                            std::nullopt, std::nullopt, std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer) {
    if (answer.error().status == 401 || answer.error().status == 0) co_return out;
    co_return std::unexpected(answer.error().message);
  }
  if (!answer->is_array()) co_return out;
  for (const auto& item : *answer) {
    if (!item.is_object()) continue;
    if (auto it = item.find("completed"); it != item.end() && it->is_boolean() && it->get<bool>()) continue;
    auto status = string_member(item, "status");
    if (status == "done") continue;
    auto id = string_member(item, "id");
    auto title = string_member(item, "title");
    if (!id || !title) continue;
    Json task = Json::object();
    task["id"] = *id;
    task["title"] = text::copy_n_chars(*title, 140);
    task["project_id"] = optional_text_json(string_member(item, "project_id"));
    task["status"] = status.value_or("todo");
    out.push_back(std::move(task));
  }
  co_return out;
}

}  // namespace pellakin::desktop::tracker
