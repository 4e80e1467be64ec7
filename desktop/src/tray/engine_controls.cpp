#include "desktop/src/tray/engine_controls.hpp"

#include <fmt/format.h>

#include <thread>

#include "desktop/src/log/log.hpp"
#include "desktop/src/window/native_dialogs.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/tray/tray_menu.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kSupervisorLog = "corvessa_desktop_lib::runner::supervisor";
constexpr std::string_view kComputerUseLog = "corvessa_desktop_lib::runner::computeruse";
constexpr const char* kAccessWords[] = {"protected", "whole", "full"};
constexpr const char* kAccessNames[] = {"Protected", "Whole", "Full"};

const std::string kNotChangedTitle = "The setting was not changed";
std::string not_running_try_again(Shell& shell) { return agents_not_running_text(shell, "try again"); }

bool send_computer_use(runner::EngineSupervisor& supervisor, bool on) {
  bool sent = supervisor.send_set_line(fmt::format("{{\"type\":\"set\",\"computer_use\":{}}}\n", on),
                                       runner::SetKind::ComputerUse);
  log::info(kSupervisorLog, "engine: computer use consent asked: {} (sent: {})", on, sent);
  return sent;
}

bool send_computer_access(runner::EngineSupervisor& supervisor, int level) {
  bool sent = supervisor.send_set_line(
      fmt::format("{{\"type\":\"set\",\"computer_access\":\"{}\"}}\n", kAccessWords[level]),
      runner::SetKind::ComputerAccess);
  log::info(kSupervisorLog, "engine: computer access asked: {} (sent: {})", kAccessNames[level], sent);
  return sent;
}

// Dialogs and lines wait: each control runs on a thread of its own, holding the supervisor.
template <class F>
void on_new_thread(F job) {
  std::thread(std::move(job)).detach();
}

std::string paragraphs(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (auto p : parts) {
    if (!text.empty()) text += "\n\n";
    text += p;
  }
  return text;
}

// An owner setting flipped and saved on a thread of its own; then the menu shows it.
void owner_setting_row(Shell& shell, Status (runner::EngineSupervisor::*toggle)()) {
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  if (!supervisor) return;
  Shell* target = &shell;
  on_new_thread([target, supervisor, toggle, link = shell.main_thread_link()] {
    if (auto saved = ((*supervisor).*toggle)(); !saved) log::warn(kSupervisorLog, "{}", saved.error());
    refresh_tray_menu(link, *target, false);
  });
}

}  // namespace

std::string_view tray_rows_place(Shell& shell) {
  return shell.tray_icon_shown() ? "the tray icon" : "the Corvessa menu of the main window";
}

std::string agents_not_running_text(Shell& shell, std::string_view then) {
  return fmt::format("Agents are not running on this computer right now. Start them from {}, then {}.",
                     tray_rows_place(shell), then);
}

void computer_use_consent_dialog(Shell& shell, std::shared_ptr<runner::EngineSupervisor> supervisor) {
  auto dialog = [](Shell& s) {
    return MessageDialog{
        "Let Corvessa assistants use this computer?",
        paragraphs({"The assistants you switched on for this in Corvessa will be able to see your screen and use the "
                    "mouse and keyboard of this computer while they work.",
                    "They never type passwords, and never open a terminal, Settings, Passwords and Keys, password "
                    "managers, or bank and payment apps.",
                    s.tray_icon_shown()
                        ? "While one is working you see it in the tray menu and in a small window at the top of the "
                          "screen, and you can stop it at once from the tray icon."
                        : "While one is working you see it in the Corvessa menu of the main window and in a small "
                          "window at the top of the screen, and you can stop it at once from that menu.",
                    "You can switch this off here at any time."}),
        {"Cancel", "Allow"}};
  };
  if (ask_message_dialog(shell, std::function<MessageDialog(Shell&)>(dialog)) == "Allow") {
    if (!send_computer_use(*supervisor, true)) show_warning_dialog(shell, kNotChangedTitle, not_running_try_again);
  } else {
    log::info(log::kApp, "agents: computer use not confirmed");
  }
  g_computer_use_dialog_open = false;
}

void computer_access_dialog(Shell& shell, std::shared_ptr<runner::EngineSupervisor> supervisor, int level) {
  MessageDialog dialog;
  if (level == 2) {
    dialog.title = "Give Dev full access to this computer?";
    dialog.text = paragraphs(
        {"Dev will work like a developer at your own computer: your SSH keys and GitHub sign-in, the network, dev "
         "servers, builds, git pushes and deploys, all without asking each time. Your other assistants get the "
         "whole computer as with \"Let agents use this whole computer\".",
         "Dev still asks you first, with an approval card in Corvessa, before force-pushing, deleting a repo, "
         "branch or app, dropping a database, deleting folders outside the project, using sudo, and deploying or "
         "pushing to main.",
         "Kept closed: browser data, password managers, other tools' sign-ins and the settings of your apps. Dev "
         "reads pages and code other people wrote: a hidden instruction in one of those could make it misuse your "
         "SSH keys or GitHub sign-in.",
         "You can switch this off here at any time."});
    dialog.buttons = {"Cancel", "Allow full access"};
  } else {
    dialog.title = "Let agents use this whole computer?";
    dialog.text = paragraphs(
        {"Your agents will be able to read and change files anywhere in your home folder and run commands on this "
         "computer without asking each time, like Claude Code does.",
         "They also read things other people wrote: emails, web pages, form entries. A hidden instruction in one of "
         "those could make an agent misuse this access.",
         "Kept closed: SSH keys, sign-in files of cloud and developer tools, browser data, password managers, and "
         "the settings of your apps and tools. Not closed: your desktop's keyring. While it is unlocked, some sign-ins "
         "stored there (for example GitHub or Claude) can be read by a command without any question. If you are "
         "asked to unlock the keyring and you did not start anything that needs it, click Cancel.",
         "You can switch this off here at any time."});
    dialog.buttons = {"Cancel", "Allow whole computer"};
  }
  if (ask_message_dialog(shell, dialog) == dialog.buttons.back()) {
    if (!send_computer_access(*supervisor, level)) show_warning_dialog(shell, kNotChangedTitle, not_running_try_again);
  } else {
    log::info(log::kApp, "agents: computer access {} not confirmed", kAccessNames[level]);
  }
  g_computer_access_dialog_open = false;
}

AccessStep computer_access_step(int chosen, int current) {
  if (current < 0 || current > 2) return {};
  if (chosen <= current) return {AccessStep::Kind::set_now, chosen == current ? 0 : chosen};
  return {AccessStep::Kind::ask, chosen};
}

void computer_use_switch(Shell& shell) {
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  auto status = tray_agent_status(shell);
  if (!supervisor || !status || status->computer_use_state == 2) return;
  Shell* target = &shell;
  if (status->computer_use_state == 1) {
    on_new_thread([target, supervisor] {
      if (!send_computer_use(*supervisor, false)) show_warning_dialog(*target, kNotChangedTitle, not_running_try_again);
    });
    return;
  }
  if (g_computer_use_dialog_open.exchange(true)) return;
  on_new_thread([target, supervisor] { computer_use_consent_dialog(*target, supervisor); });
}

void computer_access_switch(Shell& shell, int chosen) {
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  auto status = tray_agent_status(shell);
  if (!supervisor || !status) return;
  const AccessStep step = computer_access_step(chosen, status->computer_access_level);
  Shell* target = &shell;
  if (step.kind == AccessStep::Kind::set_now) {
    on_new_thread([target, supervisor, level = step.level] {
      if (!send_computer_access(*supervisor, level)) show_warning_dialog(*target, kNotChangedTitle, not_running_try_again);
    });
  } else if (step.kind == AccessStep::Kind::ask) {
    if (g_computer_access_dialog_open.exchange(true)) return;
    on_new_thread([target, supervisor, level = step.level] { computer_access_dialog(*target, supervisor, level); });
  }
}

bool stop_computer_use(runner::EngineSupervisor& supervisor) {
  bool sent = supervisor.write_control_lines({Json{{"type", "stop_computer"}}, Json{{"type", "status"}}});
  log::info(kSupervisorLog, "engine: computer use stopped by the owner (sent: {})", sent);
  return sent;
}

bool assistant_using_mac(Shell& shell) {
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  return supervisor && supervisor->computer_user().has_value();
}

void stop_computer_use_row(Shell& shell) {
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  if (!supervisor) return;
  on_new_thread([supervisor] { (void)stop_computer_use(*supervisor); });
}

void keep_awake_row(Shell& shell) { owner_setting_row(shell, &runner::EngineSupervisor::toggle_keep_awake); }
void pause_row(Shell& shell) { owner_setting_row(shell, &runner::EngineSupervisor::toggle_pause); }

void clear_dev_folder_row(Shell& shell) {
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  if (!supervisor) return;
  on_new_thread([supervisor] {
    bool sent = supervisor->send_set_line("{\"dev_folder\":null,\"type\":\"set\"}\n", runner::SetKind::DevFolder);
    log::info(kSupervisorLog, "engine: Dev's folder no longer used (sent: {})", sent);
  });
}

// This system asks no one for these permissions (they count as granted); the shell's opener
// takes the settings address to the desktop's privacy or accessibility settings.
void open_privacy_pane_row(Shell& shell, bool screen) {
  log::info(kComputerUseLog, "computer use: {} asked (granted: {})", screen ? "Screen Recording" : "Accessibility", true);
  const char* link = screen ? "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"
                            : "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  if (auto opened = shell.open_external(link); !opened)
    log::warn(kComputerUseLog, "computer use: System Settings not opened: {}", opened.error());
}

void deploy_busy_dialog(Shell& shell) {
  Shell* target = &shell;
  on_new_thread([target] {
    show_warning_dialog(*target, "An assistant is using this computer",
                        "An assistant is using this computer right now. A deploy command can be changed only when no "
                        "assistant controls the computer: stop it or wait until it has finished, then try again.");
  });
}

}  // namespace pellakin::desktop
