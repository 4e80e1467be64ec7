#include "desktop/src/agents/switch_on/agents_setup_help.hpp"

#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "desktop/src/agents/switch_on/agents_host.hpp"
#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kSignInScript = "#!/bin/sh\nexec claude\n";

// The terminal of this desktop runs the script; the wait is for the terminal, so it happens on
// a thread of its own rather than the main thread.
Status run_sign_in_script(const std::filesystem::path& script) {
  process::Command terminal("x-terminal-emulator");
  terminal.args({"-e", script.string()});
  terminal.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto child = terminal.spawn();
  if (!child) return std::unexpected(child.error());
  auto ended = child->wait();
  if (!ended) return std::unexpected(ended.error());
  if (ended->code != 0) return std::unexpected("the terminal did not open");
  return {};
}

void tell_to_sign_in_by_hand(Shell& shell, const std::string& reason) {
  log::warn(log::kApp, "agents: terminal not opened: {}", reason);
  (void)shell.notify("Sign in to Claude Code", "Open a terminal and run: claude");
}

}  // namespace

void agents_setup_help_for(Shell& shell, int assistant_cli_state) {
  if (assistant_cli_state == 0 || assistant_cli_state == 1) {
    if (auto opened = shell.open_external(kClaudeCodeSetupPage); !opened)
      log::warn(log::kApp, "agents: setup page not opened: {}", opened.error());
    return;
  }
  if (assistant_cli_state != 2) return;
  auto host = shell.managed().get<AgentsHost>();
  if (!host) return;
  const auto script = host->data_dir / "Sign in to Claude Code.command";
  if (auto written = fs::write_file_atomic(script, kSignInScript, 0700); !written) {
    tell_to_sign_in_by_hand(shell, written.error());
    return;
  }
  if (::chmod(script.c_str(), 0700) != 0) {
    tell_to_sign_in_by_hand(shell, std::strerror(errno));
    return;
  }
  Shell* target = &shell;
  std::thread([target, script, link = shell.main_thread_link()] {
    if (auto ran = run_sign_in_script(script); !ran) {
      std::string reason = ran.error();
      link->post([target, reason] { tell_to_sign_in_by_hand(*target, reason); });
    }
  }).detach();
}

}  // namespace pellakin::desktop
