#pragma once
// What the engine keeps about swarm jobs that run in cloud boxes: the backend lookup (cached per
// data folder), the process-wide registry of live cloud jobs, the guard that removes a job's entry
// (and its box, when the run is dropped half-way) and the texts a job posts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/cloud/veskel_backend.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::cloud {

// The reserved second provider, and the two addresses this build cannot know yet.
inline constexpr std::string_view second_cloud_provider = "dezo";
inline constexpr std::string_view second_cloud_address = "https://dezo.invalid";
inline constexpr std::string_view veskel_download_address = "https://veskel.invalid/download";

inline constexpr std::string_view cloud_needs_no_computer =
    "Turn off computer use for this agent first: a cloud box has no screen to use";
inline constexpr std::string_view cloud_needs_key =
    "Cloud needs an Anthropic API key secret and your consent (Agent > Cloud)";
inline constexpr std::string_view cloud_deleted_by_kill_all = "The cloud box was deleted by Delete all cloud boxes";

std::string veskel_not_found_text();
std::string second_provider_text();

// The backend for the engine's data folder: found once, then the same object whatever happens to
// the tool. A candidate inside a folder agents can write (their workspaces, the data folder with
// its worktrees, the temporary folders) is never taken.
Result<CloudBackendPtr> find_veskel(core::Core& core, std::string_view provider);

struct LiveCloudJob {
  std::filesystem::path data_dir;
  std::string agent_id;
  std::optional<CloudBox> box;
  int64_t thread_id = 0;
  int64_t started_at = 0;  // ms since 1970
  bool deleted_by_kill_all = false;
};
using LiveCloudJobs = std::map<std::string, LiveCloudJob>;

// The registry, locked for a lookup, a count and insert, a mark or a removal; never across an await.
struct LockedCloudJobs {
  std::unique_lock<std::mutex> lock;
  LiveCloudJobs& jobs;
};
LockedCloudJobs lock_cloud_jobs();

bool same_data_dir(const std::filesystem::path& a, const std::filesystem::path& b);
std::size_t count_live_cloud_jobs(const LiveCloudJobs& jobs, const std::filesystem::path& data_dir,
                                  std::string_view agent_id);
std::optional<LiveCloudJob> register_live_cloud_job(LiveCloudJobs& jobs, const std::string& job_id, LiveCloudJob entry);

// Held by a cloud run for as long as it is in flight. Its end takes the job's entry out and, while
// still armed with a box, deletes the box in a detached task.
class CloudJobGuard {
 public:
  CloudJobGuard(std::string job_id, CloudBackendPtr backend) : job_id_(std::move(job_id)), backend_(std::move(backend)) {}
  CloudJobGuard(const CloudJobGuard&) = delete;
  CloudJobGuard& operator=(const CloudJobGuard&) = delete;
  ~CloudJobGuard();

  const std::string& job_id() const { return job_id_; }
  const CloudBackendPtr& backend() const { return backend_; }
  const std::optional<CloudBox>& box() const { return box_; }
  // The box exists: into the guard and into the job's entry, when it is still there.
  void set_box(const CloudBox& box);
  void disarm() { armed_ = false; }

 private:
  std::string job_id_;
  CloudBackendPtr backend_;
  std::optional<CloudBox> box_;
  bool armed_ = true;
};

// "pk-job-{thread}-{8 hex}".
std::string make_cloud_job_id(int64_t thread_id);
// The first 12 hex digits of the data folder path's SHA-256.
std::string data_dir_digest(const std::filesystem::path& data_dir);
// A cloud minute; a test may shorten it (PELLAKIN_TEST_CLOUD_MINUTE_MS).
std::chrono::milliseconds cloud_minute();

// The job thread of the agent is a swarm job with a cloud row of this agent, and the agent may
// run in the cloud at all (enabled, provider claude). Takes the database lock; an error says no.
bool is_cloud_swarm_child(core::Core& core, const agent::Agent& agent, std::optional<int64_t> thread_id);

// "The cloud job failed: {}" as a system message of the thread (redacted).
void post_cloud_failure(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                        std::string_view reason);

}  // namespace pellakin::cloud
