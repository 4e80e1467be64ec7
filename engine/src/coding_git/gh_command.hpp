#pragma once
// The gh the engine starts, and whether it is signed in.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// A prepared gh with the engine's search PATH and no prompts, or nothing when gh is not found.
std::optional<process::Command> gh_command();
// The gh at `gh_path` (found outside the runs' folders) prepared as gh_command's, PATH from
// `search_path`.
process::Command gh_command_at(const std::string& gh_path, const std::string& search_path);
// Whether gh reports a signed-in account; the answer is kept for 300 seconds.
rt::Task<bool> gh_auth_status();

// The same two with an explicit search path and cache, for tests.
struct GhAuthCache {
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> probed_at;
  bool answer = false;
};
std::optional<process::Command> gh_command_in(const std::string& search_path);
rt::Task<bool> gh_auth_status_in(GhAuthCache& cache, std::string search_path);

}  // namespace pellakin::coding_git
