#include "desktop/src/app/app_setup.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/fs/files.hpp"
#include "desktop/src/account/notification_poller.hpp"
#include "desktop/src/account/notification_state.hpp"
#include "desktop/src/account/project_list.hpp"
#include "desktop/src/account/sign_in_state.hpp"
#include "desktop/src/account/session_lifecycle.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/app/app_voice_host.hpp"
#include "desktop/src/app/single_copy.hpp"
#include "desktop/src/app/concern_hosts.hpp"
#include "desktop/src/app/time_setup.hpp"
#include "desktop/src/window/deep_links.hpp"
#include "desktop/src/account/host_name.hpp"
#include "desktop/src/app/app_events.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "desktop/src/tracker/service_sync/focus_sync.hpp"
#include "desktop/src/tracker/service_sync/support_presence.hpp"
#include "desktop/src/tracker/service_sync/time_sync.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/window/main_window.hpp"
#include "desktop/src/window/media_scheme_gate.hpp"
#include "desktop/src/app/system_notifications.hpp"
#include "desktop/src/commands/video_recording.hpp"
#include "desktop/src/upload/upload_worker.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/app/runner_launch.hpp"
#include "desktop/src/auth/runner_credential_store.hpp"
#include "desktop/src/platform/keychain.hpp"
#include "desktop/src/platform/session_bus.hpp"
#include "desktop/src/service/service_url.hpp"
#include "desktop/src/tray/indicator_state.hpp"
#include "desktop/src/tray/tray_menu.hpp"
#include "desktop/src/app/app_context.hpp"
#include "desktop/src/update/update_check.hpp"
#include "desktop/src/update/update_install.hpp"
#include "desktop/src/video/render/renderer_install.hpp"
#include "desktop/src/video/backup/backup_queue.hpp"
#include "desktop/src/video/backup/backup_worker.hpp"
#include "desktop/src/account/video_device.hpp"
#include "desktop/src/video/capture/status.hpp"
#include "desktop/src/video/capture/unfinished_recording.hpp"
#include "desktop/src/video/video_state.hpp"
#include "desktop/src/voice/clone/idle_sweep.hpp"
#include "desktop/src/voice/clone/packs.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/voice/voice_state.hpp"
#include "desktop/src/voice/note_finish.hpp"
#include "desktop/src/voice/voice_control.hpp"

namespace pellakin::desktop {
namespace {

Result<runner::Prefs> read_prefs(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct Prefs"));
  runner::Prefs prefs;
  for (auto [key, field] : {std::pair{"paused", &prefs.paused}, {"keep_awake", &prefs.keep_awake}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_boolean()) return std::unexpected(fmt::format("{}: {}", key, json::invalid_type(*it, "a boolean")));
    *field = it->get<bool>();
  }
  return prefs;
}

template <class T>
T load_settings_file(const std::filesystem::path& path, Result<T> (*read)(const Json&)) {
  auto value = load_json_or_move_aside(path, [&](const Json& v) -> Status {
    if (auto r = read(v); !r) return std::unexpected(r.error());
    return {};
  });
  if (!value) return T{};
  return *read(*value);
}

// What a switch-off of agents the keychain refused tells the user: it holds at later starts
// while its mark is on disk, only until quit when the disk took no mark either.
void tell_credential_kept(Shell& shell, const std::string& keychain_error,
                          const std::optional<std::string>& mark_error) {
  if (!mark_error) {
    show_notification(shell, "Agents are off on this computer",
                      "The keyring is locked, so the agents' key stays in it for now. It is removed once the keyring "
                      "is open; agents stay off until you switch them on again.");
    return;
  }
  const std::string keyring =
      keychain_error == kKeyringLocked ? "the keyring is locked" : "the keyring did not remove the agents' key";
  show_notification(shell, "Switch-off not kept",
                    fmt::format("Agents are off until Corvessa quits, but its next start would run them again: {} and "
                                "{}. Make room on the disk or unlock the keyring; once Corvessa has started again, "
                                "switch agents off again.",
                                disk_failure_words(*mark_error), keyring));
}

// A shortcut that another program holds, or that the shell cannot register, is only a warning.
bool register_or_warn(Shell& shell, const std::string& accelerator, const char* what) {
  auto ok = shell.register_shortcut(accelerator);
  if (!ok) log::warn(log::kApp, "{} unavailable: {}", what, ok.error());
  return ok.has_value();
}

}  // namespace

Status app_setup(Shell& shell, const std::vector<std::string>& argv) {
  auto& managed = shell.managed();

  // The service address and the application's stores.
  auto base_url = service_base_url_from_environment();
  if (!base_url) return std::unexpected(base_url.error());
  // The session's end after the service refused the token, on the client's thread: the state
  // is forgotten there, the windows are told on the main thread. Before the stores exist only
  // the windows hear of it.
  struct EndedSessionTarget {
    std::mutex mutex;
    std::function<void()> forget;  // set once the stores are loaded
  };
  auto ended_target = std::make_shared<EndedSessionTarget>();
  auto session_ended_hook = [link = shell.main_thread_link(), &shell, ended_target] {
    std::function<void()> forget;
    {
      std::lock_guard lock(ended_target->mutex);
      forget = ended_target->forget;
    }
    if (forget) {
      forget();
      link->post([&shell] { session_ended(shell); });
      return;
    }
    link->post([&shell] {
      const Json signed_out = {{"signed_in", false}, {"expires_at", nullptr}, {"error", kSessionEndedText}};
      for (const char* label : {"tray", "capture"})
        if (shell.has_window(label)) shell.emit_to_window(label, "auth-changed", signed_out);
    });
  };
  // The tracker calls back from its own thread; the shell's link drops calls once the loop ended.
  tracker::TrackerCallbacks tracker_callbacks;
  tracker_callbacks.notify_user = [link = shell.main_thread_link(), &shell](const std::string& title,
                                                                            const std::string& body) {
    link->post([&shell, title, body] { show_notification(shell, title, body); });
  };
  tracker_callbacks.status_changed = [link = shell.main_thread_link(), &shell] {
    link->post([&shell] {
      if (shell.has_window("tray")) shell.emit_to_window("tray", "time-changed", Json(nullptr));
    });
  };
  // The tracker's "sync" job kicks the daily sync, whose state exists only once the stores are
  // loaded: until then the kick has nowhere to go and is dropped.
  struct SyncKickTarget {
    std::mutex mutex;
    std::weak_ptr<tracker::TimeState> time;
  };
  auto sync_target = std::make_shared<SyncKickTarget>();
  tracker_callbacks.sync_trigger = [sync_target] {
    std::shared_ptr<tracker::TimeState> target;
    {
      std::lock_guard lock(sync_target->mutex);
      target = sync_target->time.lock();
    }
    if (target) tracker::kick_time_sync(*target, false);
  };
  auto stores = load_app_stores(*base_url, system_keychain_stores(), session_ended_hook);
  if (!stores) return std::unexpected(stores.error());
  // A first start has just made its data folder: another first start beside it may not share it.
  if (auto running = claim_program_folders()) return std::unexpected(*running);
  const auto app = stores->app;
  const auto account = stores->account;
  const auto upload = stores->upload;
  if (stores->queue_aside) show_notification(shell, stores->queue_aside->title, stores->queue_aside->body);
  // Lines on standard error only reach no one who started the program from the launcher.
  if (auto no_log = log::file_failure()) {
    log::warn(log::kApp, "{}", *no_log);
    show_notification(shell, "Corvessa keeps no log", *no_log);
  }
  auto notices = std::make_shared<NotificationState>();
  auto sign_in = std::make_shared<SignInState>();
  auto projects = std::make_shared<ProjectListState>();
  auto time_state = start_time_state(*app, std::move(tracker_callbacks));
  {
    std::lock_guard lock(sync_target->mutex);
    sync_target->time = time_state;
  }
  {
    std::lock_guard lock(ended_target->mutex);
    ended_target->forget = [account, sign_in, notices, projects, time = std::weak_ptr(time_state)] {
      forget_ended_session(*account, *sign_in, *notices, *projects);
      if (auto state = time.lock()) tracker::forget_service_focus(state->focus);
    };
  }
  tracker::spawn_time_sync(time_state, [link = shell.main_thread_link(), &shell] {
    link->post([&shell] { emit_to_tray_and_capture(shell, "time-changed"); });
  });
  tracker::spawn_support_presence(time_state);
  managed.manage(app, "AppState");
  // The account side's states, each under its own lock.
  managed.manage(account, "AccountState");
  managed.manage(notices, "NotificationState");
  managed.manage(sign_in, "SignInState");
  managed.manage(std::make_shared<IndicatorState>(), "IndicatorState");
  managed.manage(projects, "ProjectListState");
  managed.manage(upload, "UploadState");
  managed.manage(time_state, "TimeState");
  // What the concerns need of the application, through their ports.
  managed.manage(agents_host(app, account), "AgentsHost");
  managed.manage(update_host(app), "UpdateHost");
  const auto data_dir = app->data_dir;
  if (auto installed = install_renderer_script(data_dir); !installed)
    log::warn(log::kVideo, "[video] renderer not installed: {}", installed.error());

  // Video root and the recording backups: records kept open, stale backup folders removed, but
  // only when the queue could be read (an unreadable queue must not cost every recording).
  auto video_state = std::make_shared<video::VideoState>();
  video_state->media_store->root = video::video_root(data_dir);
  video_state->media_store->on_warning = [](const std::string& text) { log::warn(log::kVideo, "{}", text); };
  const auto backup_folder = video_state->media_store->root / ".backup";
  std::vector<std::string> queue_warnings;
  auto loaded = video::load_backup_queue(backup_folder, &queue_warnings);
  for (const auto& warning : queue_warnings) log::warn(video::kBackupLogTarget, "{}", warning);
  // A record whose recording is still to be taken up stays open for the take-up to complete.
  std::vector<std::string> backup_notices;
  auto kept = video::keep_open_records(loaded.value_or(std::vector<video::Rec>{}),
                                       video::capture::projects_with_unfinished_recordings(*video_state->media_store),
                                       &backup_notices);
  for (const auto& notice : backup_notices) log::warn(video::kBackupLogTarget, "{}", notice);
  if (loaded) video::clean_backup_folder(backup_folder, kept);
  auto backup = std::make_shared<video::BackupState>();
  backup->folder = backup_folder;
  backup->recs = std::move(kept);
  // No client of lesser limits in its place: the backup's steps fail with the reason instead.
  backup->client = video::backup_upload_client();
  if (!backup->client)
    log::warn(video::kBackupLogTarget, "recording backup: cannot upload: {}", backup->client.error());
  backup->upload_prefix = video::drive_upload_prefix();
  if (backup->upload_prefix != video::kDriveUploadPrefix)
    log::warn(video::kBackupLogTarget, "recording backup: a test upload address is in use");
  backup->service_base = app->service->base;
  backup->service_http = app->service->http;
  backup->sign = [session = app->session](http::HttpRequest& request) {
    auto current = session->current_session();
    if (!current) return false;
    with_bearer(request, current->token);
    return true;
  };
  backup->log = [](video::BackupLogLevel level, const std::string& text) {
    if (level == video::BackupLogLevel::warn) log::warn(video::kBackupLogTarget, "{}", text);
    else log::info(video::kBackupLogTarget, "{}", text);
  };
  backup->restore_log = [](video::BackupLogLevel level, const std::string& text) {
    if (level == video::BackupLogLevel::warn) log::warn(video::kRestoreLogTarget, "{}", text);
    else log::info(video::kRestoreLogTarget, "{}", text);
  };
  managed.manage(backup, "BackupState");
  video::spawn_backup_worker(backup);
  if (auto server = media_player_server(shell_gate_read(shell))) {
    video_state->player_server = std::move(*server);
  } else {
    log::warn(log::kVideo, "[video] the player's media server did not start: {}", server.error());
  }
  managed.manage(video_state, "VideoState");
  auto voice_clone = std::make_shared<voice::clone::VoiceCloneState>();
  voice_clone->data_dir = data_dir;
  managed.manage(voice_clone, "VoiceCloneState");
  voice::clone::spawn_voice_clone_setup(voice_clone);
  if (const auto& note = voice::clone::voice_pack_catalogue_note(); !note.empty()) log::warn(log::kApp, "{}", note);
  if (const auto note = speech::speech_model_catalogue_note(); !note.empty()) log::warn(log::kApp, "{}", note);
  managed.manage(std::make_shared<video::capture::CaptureState>(), "CaptureSession");
  take_up_unfinished_recordings(shell);
  // This computer on the service's list of video devices (nothing is sent without a session).
  spawn_register_device(app);
  // The account and its notifications, while a session exists.
  start_notification_poller(shell, app);
  // Captures, transcripts and recordings on their way to the service.
  start_upload_worker(shell, upload, upload_host(shell, app, account));

  // Shortcuts.
  app->hotkey_ok = register_or_warn(shell, "ctrl+alt+space", "global hotkey");
  register_or_warn(shell, "ctrl+alt+f", "focus hotkey");

  // Voice: settings, the unsaved draft, recordings an earlier run left.
  auto voice_state = std::make_shared<voice::VoiceState>();
  voice_state->settings = voice::normalize_voice_settings(
      load_settings_file<voice::VoiceSettings>(data_dir / "voice_settings.json", &voice::read_voice_settings));
  voice_state->activity.draft = voice::load_voice_draft(data_dir);
  voice_state->leftover_recordings = voice::leftover_recordings(data_dir / "voice_recordings");
  voice_state->data_dir = data_dir;
  voice_state->host = make_app_voice_host(upload);
  managed.manage(voice_state, "VoiceState");
  voice::set_recorder_warning_log([](const std::string& text) { log::warn(log::kVoiceRecorder, "{}", text); });
  voice_state->note_hotkey_ok = register_or_warn(shell, "ctrl+alt+v", "voice note hotkey");
  if (voice_state->settings_snapshot().dictation) {
    voice_state->dictation_hotkey_ok = register_or_warn(shell, "ctrl+alt+d", "dictation hotkey");
  } else {
    shell.unregister_shortcut("ctrl+alt+d");
  }
  voice::spawn_voice_worker(shell);
  voice::start_dictation_model_check(shell);

  // Deep links: those opened while running, then those the application was launched with.
  shell.on_open_urls([&shell](const std::vector<std::string>& urls) {
    for (const auto& url : urls) handle_deep_link(shell, url);
  });
  for (const auto& url : shell.launch_urls()) handle_deep_link(shell, url);

  // The engine supervisor.
  runner::SupervisorSettings settings;
  settings.service_url = *base_url;
  while (!settings.service_url.empty() && settings.service_url.back() == '/') settings.service_url.pop_back();
  settings.host_name = host_name();
  settings.engine_data_dir = data_dir / "engine";
  settings.settings_file = data_dir / "runner.json";
  if (auto program = engine_program_override()) {
    settings.program = *program;
    settings.min_engine_size = 1;
  }
  auto prefs = load_settings_file<runner::Prefs>(settings.settings_file, &read_prefs);
  // A credential the keychain will not give up yet (a locked keyring) is said once: agents stay
  // off meanwhile, and it goes once the keyring is open.
  auto credential_kept = [link = shell.main_thread_link(), &shell](const std::string& keychain_error,
                                                                    const std::optional<std::string>& mark_error) {
    link->post([&shell, keychain_error, mark_error] { tell_credential_kept(shell, keychain_error, mark_error); });
  };
  auto credentials = std::make_shared<RunnerCredentialStore>(system_keychain_stores(), data_dir / "agents_off",
                                                             std::move(credential_kept));
  runner::SupervisorHooks hooks;
  hooks.credentials = credentials;
  // On the main thread: a switch still under way at exit (its thread detached) must find the
  // shell gone, never touch it.
  hooks.on_change = [link = shell.main_thread_link(), &shell] {
    (void)link->post([link, &shell] { engine_changed(link, shell); });
  };
  hooks.log = &log_supervisor_line;
  hooks.secrets = [session = app->session] {
    std::vector<std::string> secrets;
    if (auto stored = session->read_session()) secrets.push_back(stored->token);
    return secrets;
  };
  auto supervisor = std::make_shared<runner::EngineSupervisor>(std::move(settings), prefs, std::move(hooks));
  managed.manage(supervisor, "EngineSupervisor");
  start_engine_at_launch(shell, app, supervisor, credentials);

  // The tray icon with its menu, still without the agents section.
  if (auto rows = build_tray_menu(shell, std::nullopt); !rows) {
    log::warn(log::kApp, "tray menu not built: {}", rows.error());
  } else if (auto made = shell.set_tray_menu(*rows); !made && made.error() != kNoSessionBus) {
    // No session bus was said already, with what it costs.
    log::warn(log::kApp, "tray icon unavailable: {}", made.error());
  }

  // Updates: a first check a while after start, then periodically.
  update::set_updater_settings({service_update_endpoint(*base_url), updater_public_key()});
  update::set_restart_arguments(argv);
  update::start_update_check_task(shell, app->http);

  // The main window, unless started for the menu bar only and there is an icon to reach it by
  // (one no panel shows brings the window later, as tray_hidden); never with the web sign-in an
  // earlier sign-out left.
  if (std::find(argv.begin(), argv.end(), "--hidden") != argv.end() && shell.has_tray_icon()) {
    set_dock_visible(shell, false);
    forget_site_data_left(shell, app, [] {});
  } else {
    forget_site_data_left(shell, app, [&shell] { show_main_window(shell); });
  }
  return {};
}

}  // namespace pellakin::desktop
