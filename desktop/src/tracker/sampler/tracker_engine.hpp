#pragma once
// The tracker thread's own record and its work: bringing tracking in line with the settings,
// handling every message and due job, and the thread's wait loop.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/platform/tracker_platform.hpp"
#include "desktop/src/tracker/activity_state.hpp"
#include "desktop/src/time/store/time_store.hpp"
#include "desktop/src/tracker/job_schedule.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"
#include "desktop/src/tracker/wall_steps.hpp"

namespace pellakin::desktop::tracker {

// The focus session as this thread times it (the service's record is ServiceFocusSession).
struct TimedFocus {
  bool active = false;
  int64_t started_ms = 0;
  int64_t started_steady_ms = 0;  // its length is counted on this line, clock steps left out
  int64_t started_awake_ms = 0;   // its focused time on this one, sleeps left out too
  uint32_t planned_min = 0;
  uint32_t nudges = 0;
};

struct TrackerEngine {
  TimedFocus focus;
  TrackerSender own_sender;
  std::optional<ActivityState> activity;
  JobList jobs;
  std::unique_ptr<time::TimeStore> store;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::shared_ptr<TrackerShared> shared;
  TrackerCallbacks callbacks;
  std::shared_ptr<TrackerPlatform> platform;
  std::shared_ptr<std::atomic<bool>> backup_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> scan_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ingest_running = std::make_shared<std::atomic<bool>>(false);
  uint64_t ingest_generation = 0;
  // The last applied pass's view of the session files; none: the next pass starts from the cursors.
  std::optional<agents::IngestState> pending_ingest;
  bool activity_token = false;
  bool focus_end_notified = false;
  WallStepWatch wall_steps;

  // Tests read their own monotonic milliseconds; none reads the system's.
  std::function<uint64_t()> mono_source;
  // True while a Stop waits behind the message being handled.
  std::function<bool()> stop_waiting;

  // Milliseconds of the monotonic clock since the engine was built; stands still in suspend.
  uint64_t mono_ms() const;
};

// The wait between staged activity and its write (30 s); the scripted program shortens it.
void set_tracker_flush_delay(uint64_t delay_ms);
// The waits from tracking start to the first scan (20 s) and backup (10 min); likewise.
void set_tracker_upkeep_delays(uint64_t scan_first_ms, uint64_t backup_first_ms);
// The wait from tracking start to the first read of the coding assistants' logs (15 s); likewise.
void set_tracker_ingest_delay(uint64_t first_ms);
// The period of the sample taken without a switch (10 s).
void set_tracker_sample_period(uint64_t every_ms);

// The tracker's time now (wall_steps.hpp). When the wall clock stepped, the open spans end at
// the time without the step and go on from the new one.
WallReading tracker_time(TrackerEngine& engine);

bool tracker_store_open(TrackerEngine& engine);
void tracker_store_close(TrackerEngine& engine);
void tracker_store_flush(TrackerEngine& engine);

void tracker_engine_start(TrackerEngine& engine);

using WaitOutcome = TrackerInbox::Outcome;
// Answers true when the thread is to stop.
bool tracker_handle_event(WaitOutcome outcome, TrackerEngine& engine);
void tracker_thread_main(TrackerEngine& engine, TrackerInbox& inbox);

}  // namespace pellakin::desktop::tracker
