#pragma once
// The application's one focus session: timed here by the tracker, mirrored in the service when
// the user is signed in. Every service failure becomes the status's message; nothing fails.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/async_lock.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/src/time/zone_clock.hpp"

namespace pellakin::desktop::tracker {

struct TimeState;

struct FocusTaskRef {
  std::string id;
  std::string title;
};

struct FocusProjectRef {
  std::string id;
  std::string name;
};

// The service's session as it reported it.
struct ServiceFocusSession {
  std::string id;
  std::string status;
  uint32_t planned_minutes = 5;
  uint64_t elapsed_seconds = 0;
  uint64_t remaining_seconds = 0;
  std::optional<std::string> started_at;
  std::optional<std::string> ends_at;
  std::optional<FocusTaskRef> task;
  std::optional<FocusProjectRef> project;
};

struct LocalFocusRun {
  int64_t started_ms = 0;
  uint32_t planned_minutes = 0;
  int64_t started_real_ms = 0;  // the clock's `real_ms` at the start
};

struct FocusState {
  std::mutex mutex;  // guards the four fields below
  std::optional<LocalFocusRun> run;
  std::optional<ServiceFocusSession> session;
  std::optional<std::string> message;
  bool foreign = false;
  // Begin, finish and refresh take turns, each run whole: a double click starts one session,
  // a finish waits for the begin before it and a refresh never sees a begin half done.
  async::AsyncLock turns;
};

struct FocusStatus {
  bool active = false;
  int64_t started_ms = 0;
  uint32_t planned_minutes = 0;
  std::optional<ServiceFocusSession> session;
  bool local_only = false;
  bool foreign = false;
  uint32_t distractions = 0;
  std::optional<std::string> message;
};

// None when `value` is no object with a string `id` and `status`.
std::optional<ServiceFocusSession> parse_focus_session(const Json& value);
Json focus_status_json(const FocusStatus& status);

// With `clock`, a local run's start is told as the wall clock reads it now: after the clock was
// set, the focus card's countdown still counts the real time since the start.
FocusStatus focus_status_snapshot(FocusState& focus, const time::SystemClock* clock = nullptr);

// The account's session goes with its sign-in: a session that only mirrored it ends, a run on
// this computer goes on locally.
void forget_service_focus(FocusState& focus);

// `announce` sends "time-changed" to the tray and capture windows.
rt::Task<FocusStatus> focus_begin(std::shared_ptr<TimeState> state, std::optional<std::string> task_id,
                                  std::optional<std::string> project_id, uint32_t planned_minutes,
                                  std::function<void()> announce);
rt::Task<FocusStatus> focus_finish(std::shared_ptr<TimeState> state, bool complete, bool complete_task,
                                   std::function<void()> announce);
rt::Task<void> focus_refresh(std::shared_ptr<TimeState> state);

// The open tasks a session may be for; an error only for a refusal other than 401.
rt::Task<Result<Json>> focus_tasks(std::shared_ptr<TimeState> state);

}  // namespace pellakin::desktop::tracker
