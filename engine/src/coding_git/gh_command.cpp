#include "engine/src/coding_git/gh_command.hpp"

#include <chrono>

#include "base/process/command_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/rt/child_env.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::coding_git {

process::Command gh_command_at(const std::string& gh_path, const std::string& search_path) {
  process::Command command(gh_path);
  rt::strip_service_env(command);
  command.env("PATH", rt::without_shim_folders(search_path))
      .env("GH_PROMPT_DISABLED", "1")
      .env("GH_NO_UPDATE_NOTIFIER", "1")
      .env("NO_COLOR", "1");
  return command;
}

std::optional<process::Command> gh_command_in(const std::string& search_path) {
  auto path = rt::find_program_outside_runs("gh", search_path);
  if (!path) return std::nullopt;
  return gh_command_at(*path, search_path);
}

std::optional<process::Command> gh_command() { return gh_command_in(engine_lookup_path()); }

rt::Task<bool> gh_auth_status_in(GhAuthCache& cache, std::string search_path) {
  using clock = std::chrono::steady_clock;
  {
    std::lock_guard lock(cache.lock);
    if (cache.probed_at &&
        std::chrono::duration_cast<std::chrono::seconds>(clock::now() - *cache.probed_at).count() <= 299) {
      co_return cache.answer;
    }
  }
  bool answer = false;
  if (auto command = gh_command_in(search_path)) {
    command->args({"auth", "status"});
    auto output = co_await process::command_output(std::move(*command), std::chrono::seconds(8));
    answer = output && output->success();
  }
  std::lock_guard lock(cache.lock);
  cache.probed_at = clock::now();
  cache.answer = answer;
  co_return answer;
}

rt::Task<bool> gh_auth_status() {
  static GhAuthCache* cache = new GhAuthCache();
  std::string search_path = engine_lookup_path();
  co_return co_await gh_auth_status_in(*cache, std::move(search_path));
}

}  // namespace pellakin::coding_git
