#include "desktop/src/tracker/sampler/tracker_engine.hpp"

#include <cmath>
#include <limits>

#include "desktop/src/log/log.hpp"
#include "desktop/src/tracker/damaged_time_db.hpp"
#include "desktop/src/time/category.hpp"
#include "desktop/src/time/project_key.hpp"
#include "desktop/src/tracker/backup/daily_backup.hpp"
#include "desktop/src/tracker/sampler/focus_session.hpp"
#include "desktop/src/tracker/sampler/front_sampler.hpp"
#include "desktop/src/tracker/sampler/scan_results.hpp"
#include "desktop/src/tracker/agent_ingest/agent_ingest.hpp"
#include "desktop/src/tracker/agent_ingest/ingest_thread.hpp"
#include "desktop/src/agents/session_files.hpp"
#include "desktop/src/tracker/scan/project_scan.hpp"
#include "desktop/src/tracker/sampler/tracker_start.hpp"

namespace pellakin::desktop::tracker {
namespace {

constexpr uint64_t kSyncFirstMs = 90'000;
constexpr uint64_t kSyncEveryMs = 900'000;
std::atomic<uint64_t> g_flush_delay_ms{30'000};
std::atomic<uint64_t> g_scan_first_ms{20'000};
std::atomic<uint64_t> g_backup_first_ms{600'000};
std::atomic<uint64_t> g_ingest_first_ms{15'000};
std::atomic<uint64_t> g_sample_every_ms{10'000};
constexpr double kDistractedIdleLimitS = 1'800;
constexpr TrackerJobKind kTrackingJobs[] = {TrackerJobKind::sample, TrackerJobKind::grant_recheck, TrackerJobKind::backup,
                                           TrackerJobKind::scan,   TrackerJobKind::tz,            TrackerJobKind::flush,
                                           TrackerJobKind::ingest};

int64_t tracker_wall_now(TrackerEngine& engine) { return tracker_time(engine).now_ms; }

void set_tracker_status(TrackerEngine& engine, const std::function<void(TrackerStatus&)>& change) {
  std::lock_guard lock(engine.shared->status_mutex);
  change(engine.shared->status);
}

void notify_tracker_status_changed(TrackerEngine& engine) {
  if (engine.callbacks.status_changed) engine.callbacks.status_changed();
}

// Hands the spans' pending versions, and the events beside them, to the store.
void stage_tracker_activity(ActivityState& activity, time::TimeStore& store, std::vector<PendingSysEvent> events = {},
                            bool write_now = false) {
  time::SampleAdds adds;
  adds.rows.swap(activity.spans.pending);
  adds.events = std::move(events);
  adds.write_now = write_now;
  (void)time::add_sample(store, std::move(adds));
}

void stage_sys_event(time::TimeStore& store, std::string kind, int64_t at_ms) {
  time::SampleAdds adds;
  adds.events.push_back({std::move(kind), at_ms});
  (void)time::add_sample(store, std::move(adds));
}

// The final write of an activity state: both spans closed now and staged.
void flush_activity(ActivityState& activity, time::TimeStore& store, int64_t now_ms) {
  close_all_spans(activity.spans, now_ms);
  stage_tracker_activity(activity, store);
}

// A browser in front that has not let its address be read yet is sampled again when its answer
// is asked again, not only at the next regular sample.
void arm_grant_recheck(TrackerEngine& engine) {
  const auto due = engine.activity ? engine.activity->grant_recheck_due_ms : std::nullopt;
  if (!due) {
    remove_job(engine.jobs, TrackerJobKind::grant_recheck);
    return;
  }
  const uint64_t now = engine.mono_ms();
  add_job(engine.jobs, TrackerJobKind::grant_recheck, now, *due > now ? *due - now : 0);
}

void run_sample_job(TrackerEngine& engine) {
  if (!engine.activity || !engine.store) return;
  auto& activity = *engine.activity;
  auto& spans = activity.spans;
  const int64_t now = tracker_wall_now(engine);
  if (activity.asleep || activity.locked || activity.paused) {
    activity.grant_recheck_due_ms.reset();
    arm_grant_recheck(engine);
    extend_open_spans(spans, now);
    stage_tracker_activity(activity, *engine.store);
    return;
  }
  double idle_s = 0;
  if (activity.has_idle_source)
    if (auto read = engine.platform->idle_seconds(); read && *read > 0) idle_s = *read;
  auto sample = sample_frontmost(activity, *engine.platform, &*engine.store, engine.mono_ms(), engine.stop_waiting);
  arm_grant_recheck(engine);
  bool distracting = false;
  std::optional<std::string> display_name;
  std::optional<std::string> distraction_key;
  if (sample) {
    std::optional<std::string_view> category;
    if (auto it = activity.app_categories.find(sample->bundle_id); it != activity.app_categories.end())
      category = it->second;
    const auto cls = time::classify_activity(activity.user_rules, sample->bundle_id,
                                             sample->host ? std::optional<std::string_view>(*sample->host) : std::nullopt,
                                             sample->path ? std::optional<std::string_view>(*sample->path) : std::nullopt,
                                             category);
    distracting = cls == time::ActivityClass::social || cls == time::ActivityClass::entertainment;
    if (sample->host) {
      // A repository's path says nothing about the site the user is drifting on.
      const bool code_host = *sample->host == "github.com";
      display_name = time::site_label(*sample->host, code_host || !sample->path
                                                         ? std::nullopt
                                                         : std::optional<std::string_view>(*sample->path));
      distraction_key = "site:" + *sample->host;
    } else {
      display_name = sample->name;
      distraction_key = "app:" + sample->bundle_id;
    }
  }
  const double idle_ms_f = idle_s * 1000;
  const int64_t idle_ms = std::isnan(idle_ms_f)                                                   ? 0
                          : idle_ms_f >= static_cast<double>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                                  : static_cast<int64_t>(idle_ms_f);
  const bool active = idle_s < activity.idle_threshold_s || (idle_s < kDistractedIdleLimitS && distracting);
  std::optional<FocusNudge> nudge;
  if (active) {
    if (!presence_is_active(spans)) begin_presence(spans, "active", std::nullopt, now - idle_ms);
    if (!sample) {
      close_window_span(spans, now);
    } else if (spans.open_window && spans.open_window->sample == *sample) {
      extend_open_spans(spans, now);
    } else {
      close_window_span(spans, now);
      open_window_span(spans, std::move(*sample), now);
    }
    stage_tracker_activity(activity, *engine.store);
    nudge = account_focus(activity.watch, now, distracting, display_name, distraction_key);
  } else {
    reset_streak(activity.watch);
    begin_presence(spans, "idle", "hid", now - idle_ms);
    extend_open_spans(spans, now);
    stage_tracker_activity(activity, *engine.store);
  }
  if (nudge) show_focus_nudge(engine, *nudge);
}

// The inputs of a new activity state, read from the store; a failed read keeps the default.
void fill_activity_inputs(ActivityState& activity, time::TimeStore& store) {
  auto& db = store.connection;
  auto banking = time::meta_value(db, "banking_hosts");
  if (banking) {
    if (*banking)
      if (auto parsed = json::parse(**banking); parsed && parsed->is_array())
        for (const auto& host : *parsed)
          if (host.is_string()) activity.banking_hosts.push_back(host.get<std::string>());
    if (auto st = db.db.prepare("SELECT bundle_id, capture_mode FROM app")) {
      while (true) {
        auto row = st->step();
        if (!row || !*row) break;
        activity.capture_modes[st->text(0)] = st->text(1);
      }
    }
  }
  if (auto rules = time::load_user_rules(db)) activity.user_rules = std::move(*rules);
  if (auto categories = time::load_app_categories(db)) activity.app_categories = std::move(*categories);
  auto threshold = time::meta_value(db, "idle_threshold_s");
  activity.idle_threshold_s = threshold ? parse_idle_threshold(*threshold) : kDefaultIdleThresholdS;
}

// The browsers whose sites may be read, and the documents consent, as the settings say now.
void apply_consents(ActivityState& activity, const TimeSettings& settings) {
  activity.consented_browsers.clear();
  activity.documents_consent = settings.documents_consent;
  for (const auto& [bundle, on] : settings.browsers)
    if (on) activity.consented_browsers.insert(bundle);
}

void reset_ingest(TrackerEngine& engine) {
  ++engine.ingest_generation;
  engine.pending_ingest.reset();
}

// `edit` changes the pause under the save lock too (a change being saved meanwhile starts from
// these settings); then, unless it answers false, the settings are saved and applied again.
template <class Edit>
void edit_pause(TrackerEngine& engine, Edit edit) {
  {
    std::lock_guard save(engine.shared->save_mutex);
    std::lock_guard lock(engine.shared->settings_mutex);
    if (!edit(engine.shared->settings.paused_until_ms)) return;
  }
  save_time_settings(*engine.shared);
  tracker_engine_start(engine);
}

// Clears a pause whose deadline is (nearly) reached, saves and re-applies the settings.
void end_pause_if_due(TrackerEngine& engine) {
  const int64_t now = tracker_wall_now(engine);
  edit_pause(engine, [now](std::optional<int64_t>& until) {
    if (until && *until <= now + 1'000) until.reset();
    return true;
  });
}

// The machine's zone again. A pause until the next day's start moves to that start where the user
// is now: told from others by ending exactly at the start the old zone gives.
void refresh_zone(TrackerEngine& engine) {
  auto& clock = *engine.shared->clock;
  const auto before = time::clock_zone_snapshot(clock);
  if (!refresh_clock_zone(clock)) return;
  log::info(log::kTracker, "time zone changed");
  const auto after = time::clock_zone_snapshot(clock);
  const int64_t now = tracker_wall_now(engine);
  edit_pause(engine, [&](std::optional<int64_t>& until) {
    if (!until || *until <= now || *until != time::next_day_boundary_ms(now, before)) return false;
    until = time::next_day_boundary_ms(now, after);
    return true;
  });
}

// The wall-clock checks after every event (the monotonic jobs stand still in a sleep): the end
// of the planned focus time and of a pause. True when they restarted tracking.
bool periodic_checks(TrackerEngine& engine) {
  std::optional<int64_t> paused_until;
  {
    std::lock_guard lock(engine.shared->settings_mutex);
    paused_until = engine.shared->settings.paused_until_ms;
  }
  const auto reading = tracker_time(engine);
  focus_end_check(engine, reading.steady_ms);
  if (!paused_until || reading.now_ms < *paused_until) return false;
  end_pause_if_due(engine);
  return true;
}

void start_scan_job(TrackerEngine& engine) {
  if (engine.scan_running->exchange(true)) return;
  ProjectScanInput input{engine.own_sender, engine.shared->home_folder, false, {}, engine.scan_running};
  {
    std::lock_guard lock(engine.shared->settings_mutex);
    input.documents_consent = engine.shared->settings.documents_consent;
  }
  if (engine.store)
    if (auto index = time::load_project_index(engine.store->connection)) input.scan_roots = std::move(index->scan_roots);
  if (!start_detached_thread("time-scan", [input = std::move(input)] { project_scan(input); }))
    engine.scan_running->store(false);
}

void start_backup_job(TrackerEngine& engine) {
  if (engine.backup_running->exchange(true)) return;
  const auto& folder = engine.shared->data_folder;
  const auto day = static_cast<int32_t>(local_day_of(*engine.shared->clock, tracker_wall_now(engine)));
  DailyBackupInput input{folder / "time.db", folder / "backups", day, engine.backup_running};
  if (!start_detached_thread("time-backup", [input = std::move(input)] { daily_backup(input); }))
    engine.backup_running->store(false);
}

void start_ingest_job(TrackerEngine& engine) {
  if (!engine.store || !engine.activity) return;
  if (engine.ingest_running->load()) return;
  agents::IngestState state;
  if (engine.pending_ingest) {
    state = std::move(*engine.pending_ingest);
    engine.pending_ingest.reset();
  } else {
    auto known = load_cursor_snapshot(engine.store->connection);
    if (!known) {
      log::warn(kIngestLog, "agent ingest snapshot failed: {}", known.error().display());
      return;
    }
    state = agents::ingest_state_from_known(*known);
  }
  if (engine.ingest_running->exchange(true)) return;
  if (!start_agent_ingest_thread(engine.own_sender, engine.shared->home_folder, std::move(state),
                                 engine.ingest_generation, engine.ingest_running))
    engine.ingest_running->store(false);
}

void run_tracker_job(TrackerEngine& engine, TrackerJobKind kind) {
  switch (kind) {
    case TrackerJobKind::tz: refresh_zone(engine); return;
    case TrackerJobKind::sync:
      if (engine.callbacks.sync_trigger) engine.callbacks.sync_trigger();
      return;
    case TrackerJobKind::scan: start_scan_job(engine); return;
    case TrackerJobKind::flush: tracker_store_flush(engine); return;
    case TrackerJobKind::sample:
    case TrackerJobKind::grant_recheck: run_sample_job(engine); return;
    case TrackerJobKind::backup: start_backup_job(engine); return;
    case TrackerJobKind::ingest: start_ingest_job(engine); return;
    case TrackerJobKind::unpause: end_pause_if_due(engine); return;
    case TrackerJobKind::focus_end: focus_end_notice(engine); return;
  }
}

void stop_for_good(TrackerEngine& engine) {
  focus_from_watch(engine);
  const int64_t now = tracker_wall_now(engine);
  if (engine.activity && engine.store) flush_activity(*engine.activity, *engine.store, now);
  engine.activity.reset();
  tracker_store_close(engine);
  if (engine.activity_token) {
    engine.platform->end_activity();
    engine.activity_token = false;
  }
}

// Sleep, lock and power-off write at once: the machine may not come back. A failed write leaves
// the rows staged for the next flush.
void write_presence_now(TrackerEngine& engine, std::vector<PendingSysEvent> events = {}) {
  stage_tracker_activity(*engine.activity, *engine.store, std::move(events), true);
}

void on_will_sleep(TrackerEngine& engine) {
  const int64_t now = tracker_wall_now(engine);
  engine.activity->asleep = true;
  begin_presence(engine.activity->spans, "asleep", "sleep", now);
  write_presence_now(engine, {{"sleep", now}});
}

void on_will_power_off(TrackerEngine& engine) {
  close_all_spans(engine.activity->spans, tracker_wall_now(engine));
  write_presence_now(engine);
}

// A screensaver starting over a locked screen changes no span.
void on_lock(TrackerEngine& engine, const std::string& reason) {
  const int64_t now = tracker_wall_now(engine);
  engine.activity->locked = true;
  begin_presence(engine.activity->spans, "locked", reason, now);
  std::vector<PendingSysEvent> events;
  if (reason == "lock") events.push_back({"lock", now});
  write_presence_now(engine, std::move(events));
}

void handle_system_event(TrackerEngine& engine, const SystemEvent& event) {
  using K = SystemEvent::Kind;
  // The wall clock's advance over a sleep is the sleep: read across the wake as such, and a step
  // just before the sleep is still told from it.
  if (event.kind == K::will_sleep || event.kind == K::did_wake) {
    (void)tracker_time(engine);
    engine.wall_steps.set_asleep(event.kind == K::will_sleep);
  }
  if (event.kind == K::did_wake) refresh_zone(engine);
  if (engine.activity && engine.store) {
    switch (event.kind) {
      case K::app_activated:
      case K::access_changed:
        if (event.kind == K::access_changed) log::info(log::kTracker, "browser permissions looked at again");
        forget_unsettled_grants(engine.activity->grant_cache);
        engine.activity->accessibility_trusted = engine.platform->accessibility_trusted();
        run_sample_job(engine);
        break;
      case K::will_sleep:
        on_will_sleep(engine);
        break;
      case K::will_power_off:
        on_will_power_off(engine);
        break;
      case K::locked:
        on_lock(engine, event.reason);
        break;
      case K::did_wake:
        engine.activity->asleep = false;
        stage_sys_event(*engine.store, "wake", tracker_wall_now(engine));
        run_sample_job(engine);
        break;
      case K::unlocked:
        engine.activity->locked = false;
        if (event.write_unlock) stage_sys_event(*engine.store, "unlock", tracker_wall_now(engine));
        run_sample_job(engine);
        break;
    }
  }
  if (event.kind == K::did_wake || event.kind == K::unlocked)
    if (!periodic_checks(engine)) tracker_engine_start(engine);
}

}  // namespace

// test seam
void set_tracker_flush_delay(uint64_t delay_ms) { g_flush_delay_ms.store(delay_ms); }

// test seam
void set_tracker_upkeep_delays(uint64_t scan_first_ms, uint64_t backup_first_ms) {
  g_scan_first_ms.store(scan_first_ms);
  g_backup_first_ms.store(backup_first_ms);
}

// test seam
void set_tracker_ingest_delay(uint64_t first_ms) { g_ingest_first_ms.store(first_ms); }

// test seam
void set_tracker_sample_period(uint64_t every_ms) { g_sample_every_ms.store(every_ms); }

WallReading tracker_time(TrackerEngine& engine) {
  const auto reading = engine.wall_steps.read(engine.shared->clock->now_ms(), engine.mono_ms());
  if (reading.stepped_from_ms) {
    log::info(log::kTracker, "wall clock stepped by {} s", (reading.now_ms - *reading.stepped_from_ms) / 1000);
    if (engine.activity) {
      restart_open_spans(engine.activity->spans, *reading.stepped_from_ms, reading.now_ms);
      // A streak measured across the step would be nudged at once, or never.
      reset_streak(engine.activity->watch);
    }
  }
  return reading;
}

uint64_t TrackerEngine::mono_ms() const {
  if (mono_source) return mono_source();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

bool tracker_store_open(TrackerEngine& engine) {
  if (engine.store) return true;
  auto& shared = *engine.shared;
  const time::TimeStoreInputs inputs{shared.data_folder, shared.home_folder, shared.app_version, shared.clock};
  auto opened = time::open_time_store(inputs);
  if (!opened && opened.error().damaged_file()) {
    // No later start reads it either: kept aside for the user, tracking goes on in a new file.
    const auto db_path = shared.data_folder / "time.db";
    if (auto aside = move_damaged_time_db(db_path)) {
      log::warn(log::kTracker, "time.db is damaged ({}); moved aside to {}", opened.error().display(), aside->string());
      if (engine.callbacks.notify_user) {
        // A short first run may have made no daily copy yet: the words never name a missing folder as there.
        const auto backups = shared.data_folder / "backups";
        std::error_code ec;
        const bool made = std::filesystem::is_directory(backups, ec);
        engine.callbacks.notify_user(
            "Time data could not be read",
            fmt::format("The time database was damaged and is kept as {}. Tracking goes on in a new file; the daily "
                        "copies {} {}.",
                        aside->string(), made ? "are in" : "will be made in", backups.string()));
      }
      opened = time::open_time_store(inputs);
    } else {
      log::warn(log::kTracker, "time.db is damaged ({}); could not be moved aside ({})", opened.error().display(),
                aside.error());
    }
  }
  if (!opened) {
    const auto text = opened.error().display();
    log::error(log::kTracker, "time store: {}", text);
    set_tracker_status(engine, [&](TrackerStatus& s) { s.error = "Time store error: " + text; });
    return false;
  }
  engine.store = std::move(*opened);
  set_tracker_status(engine, [](TrackerStatus& s) { s.error.reset(); });
  return true;
}

void tracker_store_close(TrackerEngine& engine) { close_time_store(std::move(engine.store)); }

void tracker_store_flush(TrackerEngine& engine) {
  if (!engine.store) return;
  time::SampleAdds adds;
  adds.write_now = true;
  auto written = time::add_sample(*engine.store, std::move(adds));
  if (written) {
    const int64_t now = tracker_wall_now(engine);
    set_tracker_status(engine, [&](TrackerStatus& s) {
      s.last_flush_ms = now;
      if (s.error && s.error->starts_with("Time store error")) s.error.reset();
    });
    return;
  }
  log::warn(log::kTracker, "flush failed: {}", written.error().display());
  if (engine.store->failed) {
    const std::string text = "Time store error: " + *engine.store->failed;
    set_tracker_status(engine, [&](TrackerStatus& s) { s.error = text; });
  }
}

void tracker_engine_start(TrackerEngine& engine) {
  const TimeSettings settings = time_settings_snapshot(*engine.shared);
  if (settings.enabled && !engine.activity) {
    if (tracker_store_open(engine)) {
      ActivityState activity;
      activity.spans.zone_source = engine.shared->clock;
      activity.home_folder = engine.shared->home_folder;
      activity.has_idle_source = engine.platform->has_idle_source();
      activity.accessibility_trusted = engine.platform->accessibility_trusted();
      fill_activity_inputs(activity, *engine.store);
      // The first sample below already reads the sites of the consented browsers.
      apply_consents(activity, settings);
      begin_presence(activity.spans, "active", std::nullopt, tracker_wall_now(engine));
      engine.activity = std::move(activity);
      focus_to_watch(engine);
      run_sample_job(engine);
      if (engine.activity_token) engine.platform->end_activity();
      engine.platform->begin_activity();
      engine.activity_token = true;
      const uint64_t now = engine.mono_ms();
      add_job(engine.jobs, TrackerJobKind::sample, now, g_sample_every_ms.load(), g_sample_every_ms.load());
      add_job(engine.jobs, TrackerJobKind::backup, now, g_backup_first_ms.load(), 21'600'000);
      add_job(engine.jobs, TrackerJobKind::scan, now, g_scan_first_ms.load(), 86'400'000);
      add_job(engine.jobs, TrackerJobKind::tz, now, 900'000, 900'000);
      reset_ingest(engine);
      add_job(engine.jobs, TrackerJobKind::ingest, now, g_ingest_first_ms.load(), 60'000);
      set_tracker_status(engine, [](TrackerStatus& s) { s.capturing = true; });
      log::info(log::kTracker, "time tracking on");
    }
  } else if (!settings.enabled && engine.activity) {
    focus_from_watch(engine);
    const int64_t now = tracker_wall_now(engine);
    auto activity = std::move(*engine.activity);
    engine.activity.reset();
    if (engine.store) flush_activity(activity, *engine.store, now);
    tracker_store_close(engine);
    reset_ingest(engine);
    if (engine.activity_token) {
      engine.platform->end_activity();
      engine.activity_token = false;
    }
    for (TrackerJobKind job : kTrackingJobs) remove_job(engine.jobs, job);
    set_tracker_status(engine, [](TrackerStatus& s) {
      s.capturing = false;
      s.paused = false;
    });
    log::info(log::kTracker, "time tracking off");
  }

  const int64_t now = tracker_wall_now(engine);
  const bool paused = settings.paused_until_ms && now < *settings.paused_until_ms;
  if (engine.activity && engine.store) {
    auto& activity = *engine.activity;
    apply_consents(activity, settings);
    if (paused != activity.paused) {
      activity.paused = paused;
      const int64_t t = tracker_wall_now(engine);
      if (paused) {
        begin_presence(activity.spans, "paused", "user", t);
        stage_tracker_activity(activity, *engine.store, {{"pause", t}});
      } else {
        stage_sys_event(*engine.store, "resume", t);
        run_sample_job(engine);
      }
    }
  }
  if (paused) {
    const int64_t remaining = std::max<int64_t>(0, *settings.paused_until_ms - now);
    add_job(engine.jobs, TrackerJobKind::unpause, engine.mono_ms(), static_cast<uint64_t>(remaining) + 500);
    const bool on = engine.activity.has_value();
    set_tracker_status(engine, [&](TrackerStatus& s) { s.paused = on; });
  } else {
    remove_job(engine.jobs, TrackerJobKind::unpause);
    set_tracker_status(engine, [](TrackerStatus& s) { s.paused = false; });
  }
  // Present from the start of tracking, not only after the first job.
  const bool present = engine.activity && presence_is_active(engine.activity->spans);
  set_tracker_status(engine, [&](TrackerStatus& s) { s.present = present; });
  notify_tracker_status_changed(engine);
}

bool tracker_handle_event(WaitOutcome outcome, TrackerEngine& engine) {
  bool stop = false;
  if (auto* message = std::get_if<TrackerMsg>(&outcome)) {
    std::visit(
        [&](auto& body) {
          using T = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<T, TrackerMsg::System>) {
            handle_system_event(engine, body.event);
          } else if constexpr (std::is_same_v<T, TrackerMsg::Settings>) {
            tracker_engine_start(engine);
          } else if constexpr (std::is_same_v<T, TrackerMsg::FocusStart>) {
            begin_focus(engine, body.planned_min);
          } else if constexpr (std::is_same_v<T, TrackerMsg::FocusStop>) {
            body.reply.set_value(end_focus(engine, body.completed));
          } else if constexpr (std::is_same_v<T, TrackerMsg::ScanResults>) {
            store_scan_results(engine, body.repos);
          } else if constexpr (std::is_same_v<T, TrackerMsg::IngestBatch>) {
            engine.ingest_running->store(false);
            if (!engine.store || body.generation != engine.ingest_generation) return;
            if (agent_ingest_step(*engine.store, body)) engine.pending_ingest = std::move(body.state);
            else engine.pending_ingest.reset();
            if (body.more_to_read) add_job(engine.jobs, TrackerJobKind::ingest, engine.mono_ms(), 2'000, 60'000);
            if (!body.files.empty()) notify_tracker_status_changed(engine);
          } else if constexpr (std::is_same_v<T, TrackerMsg::Stop>) {
            stop_for_good(engine);
            body.reply.set_value();
            stop = true;
          }
        },
        message->body);
  }
  if (stop) {
    set_tracker_status(engine, [](TrackerStatus& s) { s.present = false; });
    return true;
  }
  periodic_checks(engine);
  for (TrackerJobKind kind : take_due_jobs(engine.jobs, engine.mono_ms())) run_tracker_job(engine, kind);
  if (engine.store && !engine.store->staged.empty() && !has_job(engine.jobs, TrackerJobKind::flush))
    add_job(engine.jobs, TrackerJobKind::flush, engine.mono_ms(), g_flush_delay_ms.load());
  const bool present = engine.activity && presence_is_active(engine.activity->spans);
  set_tracker_status(engine, [&](TrackerStatus& s) { s.present = present; });
  return false;
}

void tracker_thread_main(TrackerEngine& engine, TrackerInbox& inbox) {
  add_job(engine.jobs, TrackerJobKind::sync, engine.mono_ms(), kSyncFirstMs, kSyncEveryMs);
  tracker_engine_start(engine);
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (auto due = next_due_ms(engine.jobs)) {
      const uint64_t now = engine.mono_ms();
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*due > now ? *due - now : 0);
    }
    if (tracker_handle_event(inbox.receive(deadline), engine)) break;
  }
}

}  // namespace pellakin::desktop::tracker
