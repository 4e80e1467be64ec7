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
  return {};
}

std::vector<WindowCapability> window_capabilities(bool dev_origins) {
  const std::string path = "/dashboard/talk/video*";
  std::vector<std::string> main_origins = {"https://" + service_host() + path};
  if (dev_origins) {
    main_origins.push_back("http://localhost:*" + path);
    main_origins.push_back("http://127.0.0.1:*" + path);
  }
  const std::vector<std::string> events = {"core:event:allow-listen", "core:event:allow-unlisten"};
  return {
      {CallerWindow::main, false, main_origins, {}},
      {CallerWindow::tray, true, {}, {"core:default"}},
      {CallerWindow::capture, true, {}, {"core:default"}},
      {CallerWindow::computer_indicator, true, {}, events},
      {CallerWindow::deploy_command, true, {}, events},
  };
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
    const std::string window(window_label(cap.window));
    auto grant = [&](const std::string& command) {
      for (const auto& origin : origins) table.allowed[command].push_back(CommandGrant{window, {}, origin});
    };
    for (const auto& permission : cap.permissions) {
      auto commands = permission_commands(permission);
      if (commands.empty()) return std::unexpected("unknown permission " + permission);
      for (const auto& command : commands) grant(command);
    }
    // The application's own commands, as their rows name the windows.
    for (const auto& row : command_table())
      if (std::find(row.windows.begin(), row.windows.end(), cap.window) != row.windows.end()) grant(std::string(row.name));
  }
  return table;
}

}  // namespace pellakin::desktop
