#pragma once
// The engine-wide registry of open terminals, so that removing a worktree can end the shells
// working inside it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pellakin::coding_git {

struct OpenTerminal {
  std::string id;
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::string cwd;
  uint32_t pid = 0;  // the shell, leader of its process group
};

// The open terminals; take lock_global_list_b() (process_tree.hpp) first, its guard being the
// proof of holding it. Held only for lookups and take-outs.
std::vector<std::shared_ptr<OpenTerminal>>& open_terminals(const std::unique_lock<std::mutex>& held);

// Takes every terminal working inside `folder` out of the registry and ends its process tree
// once the registry's lock is released.
void end_terminals_under(const std::string& folder);

}  // namespace pellakin::coding_git
