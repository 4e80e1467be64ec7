#include "desktop/src/runner_launch.hpp"

#include <mutex>
#include <thread>

#include "desktop/src/app_state.hpp"
#include "desktop/src/auth/runner_credential_store.hpp"
#include "desktop/src/computer_indicator.hpp"
#include "desktop/src/log.hpp"
#include "desktop/src/platform/shell.hpp"
#include "desktop/src/tray_menu.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kSupervisorTarget = "corvessa_desktop_lib::runner::supervisor";

std::mutex g_engine_program_mutex;
std::optional<std::filesystem::path> g_engine_program;

}  // namespace

void set_engine_program_override(std::filesystem::path program) {
  std::lock_guard lock(g_engine_program_mutex);
  g_engine_program = std::move(program);
}

std::optional<std::filesystem::path> engine_program_override() {
  std::lock_guard lock(g_engine_program_mutex);
  return g_engine_program;
}

void engine_changed(const std::shared_ptr<MainThreadLink>& link, Shell& shell) {
  (void)link->post([&shell] {
    rebuild_tray_menu(shell, false);
    refresh_computer_indicator(shell);
    if (shell.has_window("tray")) shell.emit_to_window("tray", "agents-changed", Json(nullptr));
  });
}

void log_supervisor_line(runner::SupervisorLogLevel level, const std::string& text) {
  switch (level) {
    case runner::SupervisorLogLevel::error: log::error(kSupervisorTarget, "{}", text); break;
    case runner::SupervisorLogLevel::warn: log::warn(kSupervisorTarget, "{}", text); break;
    case runner::SupervisorLogLevel::info: log::info(kSupervisorTarget, "{}", text); break;
  }
}

void start_engine_at_launch(Shell& shell, std::shared_ptr<AppState> app, std::shared_ptr<runner::EngineSupervisor> supervisor,
                            std::shared_ptr<RunnerCredentialStore> credentials) {
  auto link = shell.main_thread_link();
  Shell* target = &shell;
  try {
    std::thread([target, link, app, supervisor, credentials] {
      // Read here whatever the session, so the tray's snapshots never wait on the keychain.
      const bool stored = credentials->read().has_value();
      const bool signed_in = app->session && app->session->current_session();
      if (signed_in && stored) supervisor->start_engine();
      refresh_tray_menu(link, *target, false);
    }).detach();
  } catch (const std::system_error&) {
    refresh_tray_menu(link, *target, false);
  }
}

}  // namespace pellakin::desktop
