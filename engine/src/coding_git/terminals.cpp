#include "engine/src/coding_git/terminals.hpp"

#include "engine/src/approvals/paths.hpp"
#include "engine/src/coding_git/process_tree.hpp"

namespace pellakin::coding_git {

std::vector<std::shared_ptr<OpenTerminal>>& open_terminals(const std::unique_lock<std::mutex>&) {
  static auto* terminals = new std::vector<std::shared_ptr<OpenTerminal>>();
  return *terminals;
}

void end_terminals_under(const std::string& folder) {
  std::vector<uint32_t> shells;
  {
    auto held = lock_global_list_b();
    auto& terminals = open_terminals(held);
    std::erase_if(terminals, [&](const std::shared_ptr<OpenTerminal>& t) {
      if (!approvals::path_starts_with(t->cwd, folder)) return false;
      shells.push_back(t->pid);
      return true;
    });
  }
  if (!shells.empty()) pids_of_processes(shells);
}

}  // namespace pellakin::coding_git
