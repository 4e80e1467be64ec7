#include "engine/src/coding_git/terminals.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <functional>

#include "engine/src/approvals/paths.hpp"
#include "engine/src/coding_git/process_tree.hpp"

namespace pellakin::coding_git {

namespace {

std::mutex terminal_shells_mutex;

void end_terminals_where(const std::function<bool(const OpenTerminal&)>& taken) {
  std::vector<uint32_t> shells;
  {
    auto held = lock_global_list_b();
    auto& terminals = open_terminals(held);
    std::erase_if(terminals, [&](const std::shared_ptr<OpenTerminal>& t) {
      if (!t || !taken(*t)) return false;
      shells.push_back(t->pid);
      return true;
    });
  }
  if (!shells.empty()) pids_of_processes(shells);
}

}  // namespace

std::vector<std::shared_ptr<OpenTerminal>>& open_terminals(const std::unique_lock<std::mutex>&) {
  static auto* terminals = new std::vector<std::shared_ptr<OpenTerminal>>();
  return *terminals;
}

std::unique_lock<std::mutex> lock_terminal_shells() { return std::unique_lock(terminal_shells_mutex); }

std::vector<TerminalShell>& terminal_shells(const std::unique_lock<std::mutex>&) {
  static auto* shells = new std::vector<TerminalShell>();
  return *shells;
}

bool has_terminal_shell(const std::string& agent_id, int64_t thread_id) {
  auto held = lock_terminal_shells();
  const auto& shells = terminal_shells(held);
  return std::any_of(shells.begin(), shells.end(),
                     [&](const TerminalShell& s) { return s.agent_id == agent_id && s.thread_id == thread_id; });
}

void end_terminals_under(const std::string& folder) {
  end_terminals_where([&](const OpenTerminal& t) { return approvals::path_starts_with(t.cwd, folder); });
}

void stop_thread_terminals(int64_t thread_id) {
  end_terminals_where([&](const OpenTerminal& t) { return t.thread_id == thread_id; });
}

void hang_up_terminals_of_owner(const void* owner) {
  std::vector<std::shared_ptr<OpenTerminal>> taken;
  {
    auto held = lock_global_list_b();
    auto& terminals = open_terminals(held);
    std::erase_if(terminals, [&](const std::shared_ptr<OpenTerminal>& t) {
      if (!t || t->owner != owner) return false;
      taken.push_back(t);
      return true;
    });
  }
  for (const auto& t : taken) terminal_hangup(*t, true);
}

void terminal_hangup(const OpenTerminal& terminal, bool descendants) {
  const auto group = static_cast<pid_t>(terminal.pid);
  std::vector<uint32_t> listed;
  if (descendants && group > 1) listed = process_tree_pids({terminal.pid});
  bool group_alive = group > 1 && ::kill(-group, 0) == 0;
  if (!group_alive && listed.empty()) return;
  if (group > 1) ::kill(-group, SIGHUP);
  for (auto pid : listed) {
    if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGHUP);
  }
  std::thread([group, listed] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (group > 1 && ::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
    for (auto pid : listed) {
      if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }).detach();
}

}  // namespace pellakin::coding_git
