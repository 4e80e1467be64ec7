#pragma once
// The engine-wide registry of open terminals and the table of their running shells, so that
// removing a worktree, deleting a chat or an agent, port discovery and the worktree clean-up
// can find the shells of a chat. The terminal code itself lives in engine/src/workspace.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fd.hpp"

namespace pellakin::coding_git {

struct OpenTerminal {
  std::string id;
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::string cwd;
  uint32_t pid = 0;            // the shell, leader of its session and process group
  const void* owner = nullptr;  // the engine state that opened it; only compared

  // The controlling side; emptied once the shell ended and its output was read.
  std::mutex writer_lock;
  std::shared_ptr<UniqueFd> writer;
  // The newest output bytes, as read.
  std::mutex scrollback_lock;
  std::string scrollback;

  std::atomic<bool> exited{false};
  std::atomic<bool> stop_reading{false};
};

// The open terminals, oldest first; take lock_global_list_b() (process_tree.hpp) first, its
// guard being the proof of holding it. Held only for lookups and take-outs.
std::vector<std::shared_ptr<OpenTerminal>>& open_terminals(const std::unique_lock<std::mutex>& held);

struct TerminalShell {
  std::optional<int64_t> thread_id;
  std::string agent_id;
  uint32_t pid = 0;
};
// The running shells; added when a terminal opens, removed when its shell ends.
std::unique_lock<std::mutex> lock_terminal_shells();
std::vector<TerminalShell>& terminal_shells(const std::unique_lock<std::mutex>& held);
// Whether a shell of this agent and chat runs.
bool has_terminal_shell(const std::string& agent_id, int64_t thread_id);

// Takes every terminal working inside `folder` out of the registry and ends its process tree
// once the registry's lock is released.
void end_terminals_under(const std::string& folder);
// The same for the terminals of one chat, and for those one engine state opened.
void stop_thread_terminals(int64_t thread_id);
// Shutdown: every terminal of the engine state leaves the registry and is hung up.
void hang_up_terminals_of_owner(const void* owner);

// SIGHUP to the shell's process group (and, with `descendants`, to every process of its tree),
// SIGKILL to the same 1 s later from a short-lived thread. Never waits.
void terminal_hangup(const OpenTerminal& terminal, bool descendants);

}  // namespace pellakin::coding_git
