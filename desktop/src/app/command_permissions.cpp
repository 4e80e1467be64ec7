#include "desktop/src/app/command_permissions.hpp"

#include <algorithm>
#include <map>

#include "desktop/src/app/app_context.hpp"
#include "desktop/src/commands/table.hpp"

namespace pellakin::desktop {
namespace {

// The shell's built-in commands by area, as its default sets allow them.
const std::map<std::string, std::vector<std::string>>& core_areas() {
  static const std::map<std::string, std::vector<std::string>> areas = {
      {"app",
       {"version", "name", "shell_version", "identifier", "app_show", "app_hide", "default_window_icon",
        "set_app_theme"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu", "set_as_help_menu", "is_checked", "set_checked", "set_icon"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click", "rect"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "toggle_maximize", "is_enabled", "is_on_all_workspaces", "badge_count"}},
  };
  return areas;
}

std::vector<std::string> area_commands(const std::string& area) {
  std::vector<std::string> out;
  auto it = core_areas().find(area);
  if (it == core_areas().end()) return out;
  for (const auto& c : it->second) out.push_back("plugin:" + area + "|" + c);
  return out;
}

std::string permission_of(std::string_view command) {
  std::string id = "allow-" + std::string(command);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

std::vector<std::string> allows(std::initializer_list<const char*> commands) {
  std::vector<std::string> out;
  for (const char* c : commands) out.push_back(permission_of(c));
  return out;
}

std::string service_host() {
  std::string_view url = kServiceUrlText;
  auto start = url.find("://") + 3;
  return std::string(url.substr(start, url.find('/', start) - start));
}

}  // namespace

bool dev_origins_enabled() {
#ifdef CORVESSA_DEV_ORIGINS
  return true;
#else
  return false;
#endif
}

std::vector<std::string> permission_commands(const std::string& permission) {
  if (permission == "core:default") {
    std::vector<std::string> out;
    for (const auto& [area, list] : core_areas())
      for (auto& c : area_commands(area)) out.push_back(std::move(c));
    return out;
  }
  if (permission.starts_with("core:") && permission.ends_with(":default")) {
    return area_commands(permission.substr(5, permission.size() - 5 - 8));
  }
  if (permission == "core:event:allow-listen") return {"plugin:event|listen"};
  if (permission == "core:event:allow-unlisten") return {"plugin:event|unlisten"};
  for (const auto& spec : command_table())
    if (permission_of(spec.name) == permission) return {std::string(spec.name)};
  return {};
}

std::vector<WindowCapability> window_capabilities(bool dev_origins) {
  const std::string path = "/dashboard/talk/video*";
  std::vector<std::string> main_origins = {"https://" + service_host() + path};
  if (dev_origins) {
    main_origins.push_back("http://localhost:*" + path);
    main_origins.push_back("http://127.0.0.1:*" + path);
  }
  std::vector<WindowCapability> caps;
  caps.push_back({"main", false, main_origins,
                  allows({"video_capture_permissions", "video_capture_reset_permissions", "video_capture_sources",
                          "video_capture_start", "video_capture_status", "video_capture_stop", "video_clean_audio",
                          "video_faces", "video_import", "video_media_bytes", "video_media_present", "video_ocr_scan",
                          "video_proxy", "video_render_local", "video_render_status", "video_restore_from_drive",
                          "video_reveal", "video_speech_setup", "video_speech_status", "video_status", "video_still",
                          "video_thumbs", "video_transcribe", "voice_pack", "voice_profile_delete", "voice_profile_record",
                          "voice_profile_status", "voice_speak"})});
  // The tray's add field sends its text through `capture`, so the tray may call it too.
  auto tray = allows({"app_info", "auth_status", "capture", "dev_sites_add", "dev_sites_remove", "dev_sites_status",
                      "focus_abandon", "focus_complete", "focus_start", "focus_status", "focus_tasks", "get_settings",
                      "list_projects", "open_capture", "open_main", "open_notification", "queue_discard",
                      "queue_retry", "queue_status", "recent_notifications", "set_settings", "sign_out",
                      "start_sign_in", "time_agents", "time_ask_browser", "time_grant_accessibility",
                      "time_local_projects", "time_open_settings", "time_pause", "time_permissions", "time_resume",
                      "time_set_browser", "time_set_documents_consent", "time_set_enabled", "time_set_project_map",
                      "time_set_support_presence", "time_set_sync", "time_status", "time_sync_now",
                      "time_sync_status", "time_today", "update_check", "update_install", "update_status",
                      "voice_cancel", "voice_clear_error", "voice_discard", "voice_model_cancel",
                      "voice_model_delete", "voice_model_download", "voice_save", "voice_set_settings",
                      "voice_status", "voice_toggle_note"});
  tray.insert(tray.begin(), "core:default");
  caps.push_back({"tray", true, {}, tray});
  auto capture = allows({"app_info", "auth_status", "capture", "close_capture", "get_settings", "list_projects",
                         "parse_capture", "queue_discard", "queue_status"});
  capture.insert(capture.begin(), "core:default");
  caps.push_back({"capture", true, {}, capture});
  caps.push_back({"computer-indicator", true, {},
                  {"core:event:allow-listen", "core:event:allow-unlisten", permission_of("computer_stop_now")}});
  auto deploy = allows({"deploy_command_github", "deploy_command_github_page", "deploy_command_list",
                        "deploy_command_pick_program", "deploy_command_remove", "deploy_command_save"});
  deploy.insert(deploy.begin(), {"core:event:allow-listen", "core:event:allow-unlisten"});
  caps.push_back({"deploy-command", true, {}, deploy});
  return caps;
}

Result<CommandAccessTable> build_command_access(bool dev_origins) {
  CommandAccessTable table;
  for (const auto& cap : window_capabilities(dev_origins)) {
    std::vector<PageOrigin> origins;
    if (cap.local) origins.push_back(PageOrigin{true, {}});
    for (const auto& text : cap.remote) {
      auto pattern = parse_url_pattern(text);
      if (!pattern) return std::unexpected(pattern.error());
      origins.push_back(PageOrigin{false, *pattern});
    }
    for (const auto& permission : cap.permissions) {
      auto commands = permission_commands(permission);
      if (commands.empty()) return std::unexpected("unknown permission " + permission);
      for (const auto& command : commands)
        for (const auto& origin : origins) table.allowed[command].push_back(CommandGrant{cap.window, {}, origin});
    }
  }
  return table;
}

}  // namespace pellakin::desktop
