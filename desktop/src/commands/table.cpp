#include "desktop/src/commands/table.hpp"

#include <map>

namespace pellakin::desktop {
namespace {

const std::vector<CommandSpec>& command_specs() {
  using K = CommandKind;
  using S = SharedState;
  using T = ArgType;
  static const std::vector<CommandSpec> specs = {
      // Answered by the hub.
      {"app_info", K::hub, {S::app}, {}},
      {"auth_status", K::hub, {S::app}, {}},
      {"close_capture", K::hub, {}, {}},
      {"get_settings", K::hub, {S::app}, {}},
      {"open_capture", K::hub, {}, {}},
      {"open_main", K::hub, {}, {}},
      {"queue_retry", K::hub, {S::app}, {{"id", T::text}}},
      {"start_sign_in", K::hub, {S::app}, {}},
      {"time_status", K::hub, {S::app}, {}},
      {"update_install", K::hub, {}, {}},
      {"update_status", K::hub, {}, {}},
      {"voice_clear_error", K::hub, {S::voice}, {}},
      {"voice_discard", K::hub, {S::voice}, {}},
      {"voice_model_download", K::hub, {S::voice}, {{"id", T::text}}},
      // Synchronous, with their own handlers.
      {"set_settings", K::sync, {S::app}, {{"settings", T::object}}},
      {"parse_capture", K::sync, {S::app}, {{"text", T::text}, {"kind", T::optional_text}}},
      {"queue_status", K::sync, {S::app}, {}},
      {"queue_discard", K::sync, {S::app}, {{"id", T::text}}},
      {"voice_status", K::sync, {S::voice}, {}},
      {"voice_set_settings", K::sync, {S::voice}, {{"settings", T::object}}},
      {"voice_model_cancel", K::sync, {S::voice}, {}},
      {"voice_model_delete", K::sync, {S::voice}, {{"id", T::text}}},
      {"video_speech_status", K::sync, {S::voice}, {}},
      {"video_speech_setup", K::sync, {S::voice}, {}},
      {"time_set_enabled", K::sync, {S::app}, {{"enabled", T::boolean}}},
      {"time_pause", K::sync, {S::app}, {{"choice", T::text}}},
      {"time_resume", K::sync, {S::app}, {}},
      {"time_set_browser", K::sync, {S::app}, {{"bundle", T::text}, {"on", T::boolean}}},
      {"time_grant_accessibility", K::sync, {}, {}},
      {"time_open_settings", K::sync, {}, {{"pane", T::text}}},
      {"time_set_documents_consent", K::sync, {S::app}, {{"on", T::boolean}}},
      {"time_set_project_map", K::sync, {S::app}, {{"key", T::text}, {"projectId", T::optional_text}}},
      {"time_set_sync", K::sync, {S::app}, {{"enabled", T::boolean}}},
      {"time_set_support_presence", K::sync, {S::app}, {{"enabled", T::boolean}}},
      {"time_sync_status", K::sync, {S::app}, {}},
      {"time_sync_now", K::sync, {S::app}, {}},
      {"dev_sites_status", K::sync, {S::supervisor}, {}},
      {"dev_sites_add", K::sync, {S::supervisor}, {{"site", T::text}}},
      {"dev_sites_remove", K::sync, {S::supervisor}, {{"site", T::text}}},
      {"computer_stop_now", K::sync, {}, {}},
      {"deploy_command_list", K::sync, {S::window}, {}},
      {"deploy_command_save", K::sync, {S::window},
       {{"folderId", T::text}, {"program", T::text}, {"arguments", T::texts}, {"variables", T::owned},
        {"protect", T::owned}}},
      {"deploy_command_remove", K::sync, {S::window}, {{"folderId", T::text}}},
      {"deploy_command_github", K::sync, {S::window}, {{"action", T::text}}},
      {"deploy_command_github_page", K::sync, {S::window}, {}},
      // Tasks: account, notifications, time, focus and voice notes.
      {"list_projects", K::async, {S::app}, {{"refresh", T::boolean}}},
      {"capture", K::async, {S::app}, {{"text", T::text}, {"kind", T::optional_text}}},
      {"recent_notifications", K::async, {S::app}, {}},
      {"open_notification", K::async, {S::app}, {{"id", T::text}}},
      {"sign_out", K::async, {S::app}, {}},
      {"update_check", K::async, {}, {}},
      {"deploy_command_pick_program", K::async, {}, {}},
      {"time_permissions", K::async, {S::app}, {}},
      {"time_ask_browser", K::async, {S::app}, {{"bundle", T::text}}},
      {"time_today", K::async, {S::app}, {}},
      {"time_agents", K::async, {S::app}, {}},
      {"time_local_projects", K::async, {S::app}, {}},
      {"focus_status", K::async, {S::app}, {{"refresh", T::boolean}}},
      {"focus_start", K::async, {S::app},
       {{"taskId", T::optional_text}, {"projectId", T::optional_text}, {"plannedMinutes", T::whole}}},
      {"focus_complete", K::async, {S::app}, {{"completeTask", T::boolean}}},
      {"focus_abandon", K::async, {S::app}, {}},
      {"focus_tasks", K::async, {S::app}, {}},
      {"voice_save", K::async, {S::app, S::voice},
       {{"text", T::text}, {"title", T::optional_text}, {"projectId", T::optional_text},
        {"language", T::optional_text}, {"scope", T::optional_text}}},
      {"voice_toggle_note", K::async, {S::app, S::voice}, {}},
      {"voice_cancel", K::async, {S::app, S::voice}, {}},
      // Tasks: voice cloning and video.
      {"voice_profile_status", K::async, {S::app, S::voice_clone}, {}},
      {"voice_profile_record", K::async, {S::app, S::voice_clone}, {{"lang", T::owned}, {"action", T::text}}},
      {"voice_profile_delete", K::async, {S::voice_clone}, {{"lang", T::owned}}},
      {"voice_pack", K::async, {S::voice_clone}, {{"lang", T::owned}, {"action", T::text}}},
      {"voice_speak", K::async, {S::app, S::video, S::voice_clone},
       {{"projectId", T::text}, {"text", T::text}, {"voiceId", T::text}, {"lang", T::owned}}},
      {"video_capture_start", K::async, {S::app, S::video, S::capture},
       {{"projectId", T::text}, {"source", T::object}, {"mic", T::boolean}, {"system", T::boolean},
        {"camera", T::boolean}, {"hevc", T::boolean}}},
      {"video_capture_stop", K::async, {S::capture}, {{"action", T::text}}},
      {"video_capture_status", K::async, {S::capture}, {}},
      {"video_capture_permissions", K::async, {}, {{"ask", T::boolean}}},
      {"video_capture_reset_permissions", K::async, {}, {{"keys", T::texts}}},
      {"video_capture_sources", K::async, {}, {}},
      {"video_ocr_scan", K::async, {S::app, S::video},
       {{"projectId", T::text}, {"mediaId", T::text}, {"everyMs", T::owned}, {"skip", T::owned}}},
      {"video_status", K::async, {S::app, S::video}, {}},
      {"video_import", K::async, {S::app, S::video}, {{"projectId", T::text}, {"mode", T::text}}},
      {"video_proxy", K::async, {S::app, S::video},
       {{"projectId", T::text}, {"mediaId", T::text}, {"quality", T::text}, {"onProgress", T::progress},
        {"blurs", T::owned}}},
      {"video_thumbs", K::async, {S::app, S::video}, {{"projectId", T::text}, {"mediaId", T::text}}},
      {"video_still", K::async, {S::app, S::video}, {{"projectId", T::text}, {"mediaId", T::text}}},
      {"video_media_present", K::async, {S::video}, {{"projectId", T::text}, {"mediaId", T::text}}},
      {"video_restore_from_drive", K::async, {S::app, S::video},
       {{"projectId", T::text}, {"mediaId", T::text}, {"sha256", T::text}, {"name", T::optional_text},
        {"onProgress", T::progress}}},
      {"video_reveal", K::async, {S::video},
       {{"projectId", T::text}, {"mediaId", T::optional_text}, {"exportName", T::optional_text}}},
      {"video_render_status", K::async, {S::app}, {}},
      {"video_faces", K::async, {S::app, S::video},
       {{"projectId", T::text}, {"mediaId", T::text}, {"everyMs", T::owned}}},
      {"video_clean_audio", K::async, {S::app, S::video}, {{"projectId", T::text}, {"mediaId", T::text}}},
      {"video_delete_project_files", K::async, {S::video}, {{"projectId", T::text}}},
      {"video_media_bytes", K::async, {S::video}, {{"projectId", T::text}, {"mediaId", T::text}}},
      {"video_render_local", K::async, {S::app, S::video},
       {{"projectId", T::text}, {"composition", T::text}, {"assets", T::owned}, {"width", T::whole},
        {"height", T::whole}, {"title", T::text}, {"seconds", T::owned}, {"pieces", T::owned},
        {"onProgress", T::progress}}},
      {"video_transcribe", K::async, {S::app, S::video, S::voice},
       {{"projectId", T::text}, {"mediaId", T::text}, {"language", T::optional_text}, {"speakers", T::owned}}},
  };
  return specs;
}

}  // namespace

std::string_view state_name(SharedState state) {
  switch (state) {
    case SharedState::app: return "AppState";
    case SharedState::voice: return "VoiceState";
    case SharedState::video: return "VideoState";
    case SharedState::voice_clone: return "VoiceCloneState";
    case SharedState::capture: return "CaptureSession";
    case SharedState::supervisor: return "EngineSupervisor";
    case SharedState::window: return "Window";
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
