#include "desktop/src/platform/system_settings.hpp"

#include <gio/gdesktopappinfo.h>

#include <array>
#include <string>
#include <utility>

namespace pellakin::desktop::platform {
namespace {

constexpr std::string_view kSettingsScheme = "x-apple.systempreferences:";

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPanels = {{
    {"Privacy_Accessibility", "universal-access"},
    {"Privacy_Automation", "universal-access"},  // browsers are read through accessibility here
    {"Privacy_ScreenCapture", "privacy"},
    {"Privacy_", "privacy"},
    {"LoginItems", "applications"},
}};

bool run_control_center(std::string_view panel) {
  gchar* program = g_find_program_in_path("gnome-control-center");
  if (!program) return false;
  std::string panel_text(panel);
  gchar* argv[] = {program, panel.empty() ? nullptr : panel_text.data(), nullptr};
  GError* error = nullptr;
  // Started through an intermediate child: nothing is left to reap.
  const bool started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &error);
  g_clear_error(&error);
  g_free(program);
  return started;
}

bool launch_settings_manager() {
  GList* apps = g_app_info_get_all();
  bool launched = false;
  for (GList* at = apps; at && !launched; at = at->next) {
    auto* info = G_DESKTOP_APP_INFO(at->data);
    const char* categories = g_desktop_app_info_get_categories(info);
    if (!categories || std::string_view(categories).find("DesktopSettings") == std::string_view::npos) continue;
    GError* error = nullptr;
    launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_clear_error(&error);
  }
  g_list_free_full(apps, g_object_unref);
  return launched;
}

}  // namespace

std::optional<std::string_view> settings_panel_for_address(std::string_view address) {
  if (!address.starts_with(kSettingsScheme)) return std::nullopt;
  for (const auto& [mark, panel] : kPanels)
    if (address.find(mark) != std::string_view::npos) return panel;
  return "";  // the settings' start page
}

Status open_system_settings(std::string_view address) {
  const auto panel = settings_panel_for_address(address);
  if (!panel) return std::unexpected("not a settings address: " + std::string(address));
  if (run_control_center(*panel) || launch_settings_manager()) return {};
  return std::unexpected("no settings application here to open " + std::string(panel->empty() ? "the settings" : *panel));
}

}  // namespace pellakin::desktop::platform
