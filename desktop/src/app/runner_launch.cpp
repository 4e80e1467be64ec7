#include "desktop/src/app/runner_launch.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "desktop/src/account/session_lifecycle.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/auth/runner_credential_store.hpp"
#include "desktop/src/tray/computer_indicator.hpp"
#include "desktop/src/tray/engine_controls.hpp"
#include "desktop/src/app/deploy_results.hpp"
#include "desktop/src/app/dev_folder_picker.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/platform/shell.hpp"
#include "desktop/src/tray/tray_menu.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kSupervisorTarget = "corvessa_desktop_lib::runner::supervisor";

std::mutex g_engine_program_mutex;
std::optional<std::filesystem::path> g_engine_program;

std::optional<std::string> take_first(std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  std::string first = std::move(list.front());
  list.erase(list.begin());
  return first;
}

// Each refusal waits for its owner on a thread of its own; nothing is shown when none starts.
void notice_on_own_thread(Shell& shell, void (*notice)(Shell&, const std::string&), std::string text) {
  try {
    std::thread([&shell, notice, text = std::move(text)] { notice(shell, text); }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

// test seam
void set_engine_program_override(std::filesystem::path program) {
  std::lock_guard lock(g_engine_program_mutex);
  g_engine_program = std::move(program);
}

std::optional<std::filesystem::path> engine_program_override() {
  std::lock_guard lock(g_engine_program_mutex);
  return g_engine_program;
}

void engine_changed(const std::shared_ptr<MainThreadLink>& link, Shell& shell) {
  refresh_tray_menu(link, shell, false);
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  if (supervisor) {
    std::optional<std::string> folder_error, access_error, use_error, ask, gave_up;
    supervisor->with_status([&](runner::SupervisorStatus& s) {
      gave_up.swap(s.gave_up);
      folder_error = take_first(s.dev_folder_errors);
      if (s.ask_id) ask.swap(s.ask_id);
      access_error = take_first(s.computer_access_errors);
      use_error = take_first(s.computer_use_errors);
    });
    if (folder_error) notice_on_own_thread(shell, show_folder_refused_notice, std::move(*folder_error));
    if (ask) (void)link->post([&shell] { open_dev_folder_picker(shell, true); });
    if (access_error) notice_on_own_thread(shell, show_setting_refused_notice, std::move(*access_error));
    if (use_error) notice_on_own_thread(shell, show_setting_refused_notice, std::move(*use_error));
    // Once, as the supervisor stops trying: the tray's rows say it for as long as it holds.
    if (gave_up)
      (void)link->post([&shell, why = std::move(*gave_up)] {
        (void)shell.notify("Agents stopped", fmt::format("Agents could not start: {} Choose Start agents in {} to try again.",
                                                         why, tray_rows_place(shell)));
      });
  }
  (void)link->post([&shell] { refresh_computer_indicator(shell); });
  refresh_deploy_window(link, shell, supervisor);
  if (supervisor) notify_ended_deploys(shell, *supervisor);
  (void)link->post([&shell] {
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
      // The session first, then the credential, one after the other: a keyring that asks for
      // its password asks once. Read here whatever the session, so the tray's snapshots never
      // wait on the keychain.
      const bool answered_early = app->session && app->session->wait_for_first_read();
      const bool signed_in = app->session && app->session->current_session();
      if (answered_early) link->post([target] { emit_auth_changed(*target); });
      const bool stored = credentials->read().has_value();
      if (credentials->switched_off()) log::info(log::kApp, "agents: switched off on this computer; the engine is not started");
      else if (signed_in && stored) supervisor->start_engine();
      refresh_tray_menu(link, *target, false);
    }).detach();
  } catch (const std::system_error&) {
    refresh_tray_menu(link, *target, false);
  }
}

}  // namespace pellakin::desktop
