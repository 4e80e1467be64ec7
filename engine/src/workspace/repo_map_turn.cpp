#include "engine/src/workspace/repo_map_turn.hpp"

#include <chrono>

#include "engine/src/core/one_shot.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::workspace {

namespace {
constexpr std::chrono::milliseconds repo_map_wait{1500};
}

rt::Task<std::optional<RepoMapInfo>> repo_map_for_turn(std::string workspace, bool wanted) {
  if (!wanted) co_return std::nullopt;
  auto [sender, receiver] = core::one_shot<RepoMapInfo>();
  // Not awaited through run_blocking: the build may outlive the wait, and nothing can cancel it.
  rt::submit_blocking([workspace, sender = std::move(sender)]() mutable {
    try {
      if (auto built = repo_map_build(workspace)) sender.send(std::move(*built));
    } catch (...) {
      // A build that fails abnormally closes the channel without a value.
    }
  });
  auto ready = receiver.wait_ready();
  auto waited = rt::sleep_for(repo_map_wait);
  auto raced_run = rt::race(std::move(ready), std::move(waited));
  auto raced = co_await std::move(raced_run);
  if (raced.index() == 0) {
    auto taking = receiver.recv();
    if (auto built = co_await std::move(taking)) co_return built;
  }
  // The error text is dropped: the map already on disk, if it carries a key, is announced.
  if (auto existing = read_repo_map(workspace)) co_return std::move(existing->second);
  co_return std::nullopt;
}

}  // namespace pellakin::workspace
