#include "desktop/src/tracker/sampler/tracker_start.hpp"

#include "desktop/src/log/log.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "desktop/src/tracker/named_thread.hpp"
#include "desktop/src/tracker/sampler/tracker_engine.hpp"

namespace pellakin::desktop::tracker {

TimeSettings load_time_settings(const std::filesystem::path& data_folder) {
  return load_or_default<TimeSettings>(data_folder / "time_settings.json", read_time_settings);
}

void save_time_settings(TrackerShared& shared) {
  // The snapshot is taken under the save lock, so saves reach the disk in the order of changes.
  std::lock_guard save(shared.save_mutex);
  const std::string text = time_settings_file_text(time_settings_snapshot(shared));
  (void)save_state(shared.data_folder / "time_settings.json", text, log::kTracker, "time settings");
}

Status update_time_settings(TrackerHandle& handle, const std::function<void(TimeSettings&)>& change,
                            UnsavedChange unsaved) {
  auto& shared = *handle.shared;
  {
    // The save lock orders the changes; a refused change holds only once the file holds it.
    std::lock_guard save(shared.save_mutex);
    TimeSettings next = time_settings_snapshot(shared);
    change(next);
    next = normalize_time_settings(std::move(next));
    if (auto saved = save_state(shared.data_folder / "time_settings.json", time_settings_file_text(next), log::kTracker,
                                "time settings");
        !saved && unsaved == UnsavedChange::refuse)
      return saved;
    std::lock_guard lock(shared.settings_mutex);
    shared.settings = std::move(next);
  }
  (void)send_tracker_message(handle.commands, TrackerMsg{TrackerMsg::Settings{}});
  return {};
}

std::shared_ptr<TrackerHandle> tracker_start(const std::filesystem::path& data_folder, const std::string& home_folder,
                                             const std::string& app_version, TrackerCallbacks callbacks,
                                             std::shared_ptr<time::SystemClock> clock,
                                             std::shared_ptr<TrackerPlatform> platform) {
  auto inbox = std::make_shared<TrackerInbox>();
  auto handle = std::make_shared<TrackerHandle>();
  handle->commands = TrackerSender(inbox);
  auto shared = std::make_shared<TrackerShared>();
  shared->data_folder = data_folder;
  shared->home_folder = home_folder;
  shared->app_version = app_version;
  shared->settings = normalize_time_settings(load_time_settings(data_folder));
  shared->clock = std::move(clock);
  handle->shared = shared;

  auto engine = std::make_shared<TrackerEngine>();
  engine->own_sender = TrackerSender(inbox);
  engine->shared = shared;
  engine->callbacks = std::move(callbacks);
  handle->platform = platform;
  engine->platform = std::move(platform);
  engine->stop_waiting = [inbox] { return inbox->stop_waiting(); };
  engine->platform->watch_system_events([sender = TrackerSender(inbox)](const SystemEvent& event) {
    (void)send_tracker_message(sender, TrackerMsg{TrackerMsg::System{event}});
  });
  handle->thread = start_named_thread("tracker", [engine, inbox, loop = tracker_loop_override()] {
    if (loop)
      loop(*inbox);
    else
      tracker_thread_main(*engine, *inbox);
    inbox->close_receiver();
  });
  // Without its thread the tracker never answers: every send fails from here on.
  if (!handle->thread) inbox->close_receiver();
  return handle;
}

}  // namespace pellakin::desktop::tracker
