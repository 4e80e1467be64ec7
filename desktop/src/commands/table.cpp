#include "desktop/src/commands/table.hpp"

#include <map>

#include "desktop/src/commands/bodies.hpp"
#include "desktop/src/tray/computer_indicator.hpp"

namespace pellakin::desktop {
namespace {

// A row: name, kind, states, arguments, body, the windows whose pages may call it.
const std::vector<CommandSpec>& command_specs() {
  using K = CommandKind;
  using S = SharedState;
  using T = ArgType;
  using W = CallerWindow;
  static const std::vector<CommandSpec> specs = {
      // Answered on the calling thread.
      {"app_info", K::sync, {S::app}, {}, app_info_command, {W::tray, W::capture}},
      {"auth_status", K::sync, {S::app, S::sign_in}, {}, auth_status_command, {W::tray, W::capture}},
      {"close_capture", K::sync, {}, {}, close_capture_command, {W::capture}},
      {"get_settings", K::sync, {S::app}, {}, get_settings_command, {W::tray, W::capture}},
      {"open_capture", K::sync, {}, {}, open_capture_command, {W::tray}},
      {"open_main", K::sync, {}, {}, open_main_command, {W::tray}},
      {"queue_retry", K::sync, {S::app, S::upload}, {{"id", T::text}}, queue_retry_command, {W::tray}},
      {"start_sign_in", K::sync, {S::app, S::sign_in}, {}, start_sign_in_command, {W::tray}},
      {"time_status", K::sync, {S::time}, {}, time_status_command, {W::tray}},
      {"update_install", K::sync, {}, {}, update_install_command, {W::tray}},
      {"update_status", K::sync, {}, {}, update_status_command, {W::tray}},
      {"voice_clear_error", K::sync, {S::voice}, {}, voice_clear_error_command, {W::tray}},
      {"voice_discard", K::sync, {S::voice}, {}, voice::voice_discard_command, {W::tray}},
      {"voice_model_download", K::sync, {S::voice}, {{"id", T::text}}, voice_model_download_command, {W::tray}},
      {"set_settings", K::sync, {S::app}, {{"settings", T::object}}, set_settings_command, {W::tray}},
      {"parse_capture", K::sync, {S::app, S::projects}, {{"text", T::text}, {"kind", T::optional_text}},
       parse_capture_command, {W::capture}},
      {"queue_status", K::sync, {S::app, S::upload}, {}, queue_status_command, {W::tray, W::capture}},
      {"queue_discard", K::sync, {S::app, S::upload}, {{"id", T::text}}, queue_discard_command, {W::tray, W::capture}},
      {"voice_status", K::sync, {S::voice}, {}, voice_status_command, {W::tray}},
      {"voice_set_settings", K::sync, {S::voice}, {{"settings", T::object}}, voice_set_settings_command, {W::tray}},
      {"voice_model_cancel", K::sync, {S::voice}, {}, voice_model_cancel_command, {W::tray}},
      {"voice_model_delete", K::sync, {S::voice}, {{"id", T::text}}, voice_model_delete_command, {W::tray}},
      {"video_speech_status", K::sync, {S::voice}, {}, video_speech_status_command, {W::main}},
      {"video_speech_setup", K::sync, {S::voice}, {}, video_speech_setup_command, {W::main}},
      {"time_set_enabled", K::sync, {S::time}, {{"enabled", T::boolean}}, time_set_enabled_command, {W::tray}},
      {"time_pause", K::sync, {S::time}, {{"choice", T::text}}, time_pause_command, {W::tray}},
      {"time_resume", K::sync, {S::time}, {}, time_resume_command, {W::tray}},
      {"time_set_browser", K::sync, {S::time}, {{"bundle", T::text}, {"on", T::boolean}},
       time_set_browser_command, {W::tray}},
      {"time_grant_accessibility", K::sync, {}, {}, time_grant_accessibility_command, {W::tray}},
      {"time_open_settings", K::sync, {}, {{"pane", T::text}}, time_open_settings_command, {W::tray}},
      {"time_set_documents_consent", K::sync, {S::time}, {{"on", T::boolean}},
       time_set_documents_consent_command, {W::tray}},
      {"time_set_project_map", K::sync, {S::time}, {{"key", T::text}, {"projectId", T::optional_text}},
       time_set_project_map_command, {W::tray}},
      {"time_set_sync", K::sync, {S::time}, {{"enabled", T::boolean}}, time_set_sync_command, {W::tray}},
      {"time_set_support_presence", K::sync, {S::time}, {{"enabled", T::boolean}},
       time_set_support_presence_command, {W::tray}},
      {"time_sync_status", K::sync, {S::time}, {}, time_sync_status_command, {W::tray}},
      {"time_sync_now", K::sync, {S::time}, {}, time_sync_now_command, {W::tray}},
      {"dev_sites_status", K::sync, {S::supervisor}, {}, dev_sites_status_command, {W::tray}},
      {"dev_sites_add", K::sync, {S::supervisor}, {{"site", T::text}}, dev_sites_add_command, {W::tray}},
      {"dev_sites_remove", K::sync, {S::supervisor}, {{"site", T::text}}, dev_sites_remove_command, {W::tray}},
      {"computer_stop_now", K::sync, {}, {}, computer_stop_now_command, {W::computer_indicator}},
      {"deploy_command_list", K::sync, {S::window}, {}, deploy_command_list_command, {W::deploy_command}},
      {"deploy_command_save", K::sync, {S::window},
       {{"folderId", T::text}, {"program", T::text}, {"arguments", T::texts}, {"variables", T::owned},
        {"protect", T::owned}},
       deploy_command_save_command, {W::deploy_command}},
      {"deploy_command_remove", K::sync, {S::window}, {{"folderId", T::text}},
       deploy_command_remove_command, {W::deploy_command}},
      {"deploy_command_github", K::sync, {S::window}, {{"action", T::text}},
       deploy_command_github_command, {W::deploy_command}},
      {"deploy_command_github_page", K::sync, {S::window}, {}, deploy_command_github_page_command, {W::deploy_command}},
      // Tasks: account, notifications, time, focus and voice notes.
      {"list_projects", K::async, {S::app, S::projects}, {{"refresh", T::boolean}}, list_projects_command,
       {W::tray, W::capture}},
      // The tray's add field sends its text through `capture`, so the tray may call it too.
      {"capture", K::async, {S::app, S::account, S::projects, S::upload},
       {{"text", T::text}, {"kind", T::optional_text}}, capture_command, {W::tray, W::capture}},
      {"recent_notifications", K::async, {S::app, S::notifications}, {}, recent_notifications_command, {W::tray}},
      {"open_notification", K::async, {S::app, S::notifications}, {{"id", T::text}}, open_notification_command,
       {W::tray}},
      {"sign_out", K::async, {S::app, S::account, S::sign_in, S::notifications, S::projects}, {}, sign_out_command,
       {W::tray}},
      {"update_check", K::async, {}, {}, update_check_command, {W::tray}},
      {"deploy_command_pick_program", K::async, {}, {}, deploy_command_pick_program_command, {W::deploy_command}},
      {"time_permissions", K::async, {S::time}, {}, time_permissions_command, {W::tray}},
      {"time_ask_browser", K::async, {S::time}, {{"bundle", T::text}}, time_ask_browser_command, {W::tray}},
      {"time_today", K::async, {S::time}, {}, time_today_command, {W::tray}},
      {"time_agents", K::async, {S::app, S::projects, S::time}, {}, time_agents_command, {W::tray}},
      {"time_local_projects", K::async, {S::time}, {}, time_local_projects_command, {W::tray}},
      {"focus_status", K::async, {S::time}, {{"refresh", T::boolean}}, focus_status_command, {W::tray}},
      {"focus_start", K::async, {S::time},
       {{"taskId", T::optional_text}, {"projectId", T::optional_text}, {"plannedMinutes", T::whole}},
       focus_start_command, {W::tray}},
      {"focus_complete", K::async, {S::time}, {{"completeTask", T::boolean}}, focus_complete_command, {W::tray}},
      {"focus_abandon", K::async, {S::time}, {}, focus_abandon_command, {W::tray}},
      {"focus_tasks", K::async, {S::time}, {}, focus_tasks_command, {W::tray}},
      {"voice_save", K::async, {S::app, S::account, S::upload, S::voice},
       {{"text", T::text}, {"title", T::optional_text}, {"projectId", T::optional_text},
        {"language", T::optional_text}, {"scope", T::optional_text}},
       voice::voice_save_command, {W::tray}},
      {"voice_toggle_note", K::async, {S::app, S::voice}, {}, voice::voice_toggle_note_command, {W::tray}},
      {"voice_cancel", K::async, {S::app, S::voice}, {}, voice::voice_cancel_command, {W::tray}},
      // Tasks: voice cloning and video.
      {"voice_profile_status", K::async, {S::app, S::account, S::voice_clone}, {}, voice_profile_status_command,
       {W::main}},
      {"voice_profile_record", K::async, {S::app, S::account, S::voice_clone},
       {{"lang", T::owned}, {"action", T::text}}, voice_profile_record_command, {W::main}},
      // Granted to no page: the remote app must not delete the user's own voice.
      {"voice_profile_delete", K::async, {S::voice_clone}, {{"lang", T::owned}},
       voice_profile_delete_command, {}},
      {"voice_pack", K::async, {S::voice_clone}, {{"lang", T::owned}, {"action", T::text}},
       voice_pack_command, {W::main}},
      {"voice_speak", K::async, {S::app, S::account, S::video, S::voice_clone},
       {{"projectId", T::text}, {"text", T::text}, {"voiceId", T::text}, {"lang", T::owned}},
       voice_speak_command, {W::main}},
      {"video_capture_start", K::async, {S::app, S::video, S::capture},
       {{"projectId", T::text}, {"source", T::object}, {"mic", T::boolean}, {"system", T::boolean},
        {"camera", T::boolean}, {"hevc", T::boolean}},
       video_capture_start_command, {W::main}},
      {"video_capture_stop", K::async, {S::capture}, {{"action", T::text}}, video_capture_stop_command, {W::main}},
      {"video_capture_status", K::async, {S::capture}, {}, video_capture_status_command, {W::main}},
      {"video_capture_permissions", K::async, {}, {{"ask", T::boolean}}, video_capture_permissions_command, {W::main}},
      {"video_capture_reset_permissions", K::async, {}, {{"keys", T::texts}},
       video_capture_reset_permissions_command, {W::main}},
      {"video_capture_sources", K::async, {}, {}, video_capture_sources_command, {W::main}},
      {"video_ocr_scan", K::async, {S::app, S::video},
       {{"projectId", T::text}, {"mediaId", T::text}, {"everyMs", T::owned}, {"skip", T::owned}},
       video_ocr_scan_command, {W::main}},
      {"video_status", K::async, {S::app, S::video}, {}, video_status_command, {W::main}},
      {"video_import", K::async, {S::app, S::video}, {{"projectId", T::text}, {"mode", T::text}},
       video_import_command, {W::main}},
      {"video_proxy", K::async, {S::app, S::video},
       {{"projectId", T::text}, {"mediaId", T::text}, {"quality", T::text}, {"onProgress", T::progress},
        {"blurs", T::owned}},
       video_proxy_command, {W::main}},
      {"video_thumbs", K::async, {S::app, S::video}, {{"projectId", T::text}, {"mediaId", T::text}},
       video_thumbs_command, {W::main}},
      {"video_still", K::async, {S::app, S::video}, {{"projectId", T::text}, {"mediaId", T::text}},
       video_still_command, {W::main}},
      {"video_media_present", K::async, {S::video}, {{"projectId", T::text}, {"mediaId", T::text}},
       video_media_present_command, {W::main}},
      {"video_restore_from_drive", K::async, {S::app, S::video},
       {{"projectId", T::text}, {"mediaId", T::text}, {"sha256", T::text}, {"name", T::optional_text},
        {"onProgress", T::progress}},
       video_restore_from_drive_command, {W::main}},
      {"video_reveal", K::async, {S::video},
       {{"projectId", T::text}, {"mediaId", T::optional_text}, {"exportName", T::optional_text}},
       video_reveal_command, {W::main}},
      {"video_render_status", K::async, {S::app}, {}, video_render_status_command, {W::main}},
      {"video_faces", K::async, {S::app, S::video},
       {{"projectId", T::text}, {"mediaId", T::text}, {"everyMs", T::owned}},
       video_faces_command, {W::main}},
      {"video_clean_audio", K::async, {S::app, S::video}, {{"projectId", T::text}, {"mediaId", T::text}},
       video_clean_audio_command, {W::main}},
      {"video_delete_project_files", K::async, {S::video}, {{"projectId", T::text}},
       video_delete_project_files_command, {}},
      {"video_media_bytes", K::async, {S::video}, {{"projectId", T::text}, {"mediaId", T::text}},
       video_media_bytes_command, {W::main}},
      {"video_render_local", K::async, {S::app, S::video},
       {{"projectId", T::text}, {"composition", T::text}, {"assets", T::owned}, {"width", T::whole},
        {"height", T::whole}, {"title", T::text}, {"seconds", T::owned}, {"pieces", T::owned},
        {"onProgress", T::progress}},
       video_render_local_command, {W::main}},
      {"video_transcribe", K::async, {S::app, S::video, S::voice},
       {{"projectId", T::text}, {"mediaId", T::text}, {"language", T::optional_text}, {"speakers", T::owned}},
       video_transcribe_command, {W::main}},
  };
  return specs;
}

}  // namespace

std::string_view state_name(SharedState state) {
  switch (state) {
    case SharedState::app: return "AppState";
    case SharedState::account: return "AccountState";
    case SharedState::notifications: return "NotificationState";
    case SharedState::sign_in: return "SignInState";
    case SharedState::projects: return "ProjectListState";
    case SharedState::upload: return "UploadState";
    case SharedState::time: return "TimeState";
    case SharedState::voice: return "VoiceState";
    case SharedState::video: return "VideoState";
    case SharedState::voice_clone: return "VoiceCloneState";
    case SharedState::capture: return "CaptureSession";
    case SharedState::supervisor: return "EngineSupervisor";
    case SharedState::window: return "Window";
  }
  return "";
}

std::string_view window_label(CallerWindow window) {
  switch (window) {
    case CallerWindow::main: return "main";
    case CallerWindow::tray: return "tray";
    case CallerWindow::capture: return "capture";
    case CallerWindow::computer_indicator: return kIndicatorLabel;
    case CallerWindow::deploy_command: return "deploy-command";
  }
  return "";
}

std::span<const CommandSpec> command_table() { return command_specs(); }

const CommandSpec* find_command(std::string_view name) {
  static const auto index = [] {
    std::map<std::string_view, const CommandSpec*> m;
    for (const auto& spec : command_specs()) m.emplace(spec.name, &spec);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace pellakin::desktop
