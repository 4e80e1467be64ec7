#include "engine/src/cloud/cloud_jobs.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "base/core/random.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/file_info.hpp"
#include "base/process/lookup.hpp"
#include "base/rt/search_path.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/cloud/swarm_records.hpp"
#include "engine/src/sandbox/deploy_rules.hpp"

namespace pellakin::cloud {
namespace {

std::mutex backend_cache_mutex;  // over backend_cache
std::map<std::filesystem::path, CloudBackendPtr> backend_cache;

std::mutex cloud_jobs_mutex;  // over cloud_jobs
LiveCloudJobs cloud_jobs;

std::string canonical_text(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return (ec ? path.lexically_normal() : canonical).string();
}

CloudBackendPtr cached_backend(const std::filesystem::path& data_dir) {
  std::lock_guard lock(backend_cache_mutex);
  for (const auto& [dir, backend] : backend_cache) {
    if (same_data_dir(dir, data_dir)) return backend;
  }
  return nullptr;
}

// Where an agent could put a program of its own for the engine to run.
std::vector<std::string> agent_writable_folders(core::Core& core) {
  std::vector<std::string> folders = sandbox::writable_temp_folders();
  folders.push_back(canonical_text(core.data_dir));
  auto workspaces = core.with_db([&](sqlite::Database& db) {
    std::vector<std::string> out;
    auto st = db.query("SELECT workspace FROM agents");
    if (!st) return out;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      std::string ws = st->text(0);
      if (!ws.empty()) out.push_back(canonical_text(ws));
    }
    return out;
  });
  folders.insert(folders.end(), workspaces.begin(), workspaces.end());
  return folders;
}

bool inside_any(const std::string& path, const std::vector<std::string>& folders) {
  const std::string real = canonical_text(path);
  for (const auto& folder : folders) {
    if (folder.empty() || folder == "/") continue;
    if (real == folder || real.starts_with(folder + "/")) return true;
  }
  return false;
}

std::optional<std::string> find_outside(std::string_view program, std::string_view search_path,
                                        const std::vector<std::string>& unsafe) {
  std::string_view rest = search_path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::string candidate = fmt::format("{}/{}", folder, program);
      if (fs::tool_file_executable(candidate) && !inside_any(candidate, unsafe)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The system's own copy first: a program of that name earlier on the search path is not trusted
// with the box's connection or its repository.
std::string system_program(std::string_view name, const std::string& search_path) {
  const std::string fixed = fmt::format("/usr/bin/{}", name);
  if (fs::tool_file_executable(fixed)) return fixed;
  return process::find_executable(name, search_path).value_or(fixed);
}

rt::Task<void> remove_cloud_box_later(CloudBackendPtr backend, CloudBox box) {
  auto removing = delete_cloud_box(*backend, std::move(box));
  (void)co_await std::move(removing);
}

}  // namespace

std::string veskel_not_found_text() { return fmt::format("veskel was not found: install it from {}", veskel_download_address); }
std::string second_provider_text() { return fmt::format("{} is not available yet; use veskel", second_cloud_address); }

bool same_data_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

Result<CloudBackendPtr> find_veskel(core::Core& core, std::string_view provider) {
  if (auto hit = cached_backend(core.data_dir)) return hit;
  if (provider == second_cloud_provider) return fail(second_provider_text());
  const std::string& search_path = rt::discover_login_path();
  const auto unsafe = agent_writable_folders(core);
  auto tool = find_outside("veskel", search_path, unsafe);
  if (!tool) {
    std::string more;
    if (const char* home = std::getenv("HOME"); home && *home) more = fmt::format("{}/.local/bin:", home);
    more += "/opt/homebrew/bin";
    tool = find_outside("veskel", more, unsafe);
  }
  if (!tool) return fail(veskel_not_found_text());
  auto backend = std::make_shared<VeskelBackend>();
  backend->tool = *tool;
  backend->ssh = system_program("ssh", search_path);
  if (const char* seam = std::getenv("PELLAKIN_TEST_CLOUD_SSH"); seam && *seam) backend->ssh = seam;
  backend->git = system_program("git", search_path);
  backend->state_folder = core.data_dir / "cloud";
  std::lock_guard lock(backend_cache_mutex);
  for (auto it = backend_cache.begin(); it != backend_cache.end(); ++it) {
    if (same_data_dir(it->first, core.data_dir)) {
      backend_cache.erase(it);
      break;
    }
  }
  backend_cache[core.data_dir] = backend;
  return CloudBackendPtr(backend);
}

LockedCloudJobs lock_cloud_jobs() { return LockedCloudJobs{std::unique_lock(cloud_jobs_mutex), cloud_jobs}; }

std::size_t count_live_cloud_jobs(const LiveCloudJobs& jobs, const std::filesystem::path& data_dir,
                                  std::string_view agent_id) {
  std::size_t n = 0;
  for (const auto& [id, job] : jobs) {
    if (job.agent_id == agent_id && same_data_dir(job.data_dir, data_dir)) ++n;
  }
  return n;
}

std::optional<LiveCloudJob> register_live_cloud_job(LiveCloudJobs& jobs, const std::string& job_id, LiveCloudJob entry) {
  std::optional<LiveCloudJob> replaced;
  if (auto it = jobs.find(job_id); it != jobs.end()) replaced = std::move(it->second);
  jobs[job_id] = std::move(entry);
  return replaced;
}

CloudJobGuard::~CloudJobGuard() {
  {
    auto locked = lock_cloud_jobs();
    locked.jobs.erase(job_id_);
  }
  if (armed_ && box_ && backend_) rt::spawn(remove_cloud_box_later(backend_, std::move(*box_)));
}

void CloudJobGuard::set_box(const CloudBox& box) {
  box_ = box;
  auto locked = lock_cloud_jobs();
  if (auto it = locked.jobs.find(job_id_); it != locked.jobs.end()) it->second.box = box;
}

std::string make_cloud_job_id(int64_t thread_id) { return fmt::format("pk-job-{}-{}", thread_id, uuid_v4().substr(0, 8)); }

std::string data_dir_digest(const std::filesystem::path& data_dir) {
  return crypto::sha256_hex(text::lossy_utf8(data_dir.string())).substr(0, 12);
}

std::chrono::milliseconds cloud_minute() {
  if (const char* raw = std::getenv("PELLAKIN_TEST_CLOUD_MINUTE_MS")) {
    std::string_view text(raw);
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc() && end == text.data() + text.size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::minutes(1);
}

bool is_cloud_swarm_child(core::Core& core, const agent::Agent& agent, std::optional<int64_t> thread_id) {
  if (!thread_id || !agent.cloud.enabled || agent.provider != "claude") return false;
  auto found = core.with_db([&](sqlite::Database& db) -> bool {
    if (!ensure_swarm_cloud_table(db)) return false;
    auto exists = db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM swarm_cloud c JOIN swarm_children s\n"
        "                       ON s.child_id = c.child_id WHERE c.child_id = ?1 AND c.agent_id = ?2)",
        *thread_id, agent.id);
    return exists && *exists && **exists == 1;
  });
  return found;
}

void post_cloud_failure(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                        std::string_view reason) {
  chat::post_agent_message(core, agent_id, thread_id, "system", fmt::format("The cloud job failed: {}", reason));
}

}  // namespace pellakin::cloud
