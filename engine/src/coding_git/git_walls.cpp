#include "engine/src/coding_git/git_walls.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace pellakin::coding_git {

namespace {

struct Watched {
  std::mutex lock;
  std::vector<std::weak_ptr<core::Core>> states;
};

Watched& watched() {
  static auto* all = new Watched();
  return *all;
}

}  // namespace

void watch_git_walls(const core::CorePtr& core) {
  Watched& w = watched();
  std::lock_guard held(w.lock);
  std::erase_if(w.states, [](const auto& weak) { return weak.expired(); });
  w.states.push_back(core);
}

Result<std::optional<process::Command>> git_walls_command(const std::string& folder, const std::string& program,
                                                          const std::vector<std::string>& also) {
  std::vector<core::CorePtr> live;
  {
    Watched& w = watched();
    std::lock_guard held(w.lock);
    for (const auto& weak : w.states)
      if (auto state = weak.lock()) live.push_back(std::move(state));
  }
  for (const auto& state : live) {
    if (!state->git_confinement) continue;
    auto walls = state->git_confinement(*state, folder, program, also);
    if (!walls || *walls) return walls;
  }
  return std::optional<process::Command>{};
}

}  // namespace pellakin::coding_git
