#include "engine/src/workspace/deploy_jobs.hpp"

#include <atomic>
#include <map>
#include <utility>

#include "engine/src/coding_git/git_relay_config.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/workspace/deploy_outcomes.hpp"

namespace pellakin::workspace {

namespace {

struct DeployJobTable {
  std::mutex lock;
  std::map<std::pair<std::string, int64_t>, std::shared_ptr<DeployJob>> jobs;
};

DeployJobTable& deploy_job_table() {
  static auto* table = new DeployJobTable();
  return *table;
}

struct RelayRunTable {
  std::mutex lock;
  std::map<std::pair<std::string, int64_t>, std::shared_ptr<coding_git::PushedCommitCell>> runs;
};

RelayRunTable& relay_run_table() {
  static auto* table = new RelayRunTable();
  return *table;
}

struct DeployChangeTimes {
  std::mutex lock;
  std::map<std::string, DeployClock::time_point> stamps;  // by path, compared component-wise
};

DeployChangeTimes& deploy_change_times() {
  static auto* table = new DeployChangeTimes();
  return *table;
}

std::string deploy_path_key(const std::string& path) { return sandbox::normalize_lexically(path); }

std::atomic<bool>& deploy_slot_taken() {
  static std::atomic<bool> taken{false};
  return taken;
}

}  // namespace

std::shared_ptr<DeployJob> deploy_job_for(const std::string& data_dir, int64_t task_id) {
  auto& table = deploy_job_table();
  std::lock_guard hold(table.lock);
  auto& job = table.jobs[{data_dir, task_id}];
  if (!job) job = std::make_shared<DeployJob>();
  return job;
}

// test seam
std::shared_ptr<DeployJob> find_deploy_job(const std::string& data_dir, int64_t task_id) {
  auto& table = deploy_job_table();
  std::lock_guard hold(table.lock);
  auto found = table.jobs.find({data_dir, task_id});
  return found == table.jobs.end() ? nullptr : found->second;
}

void remove_deploy_job(const std::string& data_dir, int64_t task_id) {
  auto& table = deploy_job_table();
  std::lock_guard hold(table.lock);
  table.jobs.erase({data_dir, task_id});
}

std::shared_ptr<coding_git::PushedCommitCell> relay_run_pushed_commit(const std::string& data_dir, int64_t task_id) {
  auto& table = relay_run_table();
  std::lock_guard hold(table.lock);
  auto& cell = table.runs[{data_dir, task_id}];
  if (!cell) cell = std::make_shared<coding_git::PushedCommitCell>();
  return cell;
}

void deploy_job_state(const std::string& data_dir, int64_t task_id) {
  {
    auto& relays = relay_run_table();
    std::lock_guard hold(relays.lock);
    relays.runs.erase({data_dir, task_id});
  }
  std::shared_ptr<DeployJob> job;
  std::optional<std::pair<std::string, std::string>> unreported;  // commit, answer
  {
    // Table lock, then the job's lock: the runner never takes them the other way round.
    auto& table = deploy_job_table();
    std::lock_guard hold(table.lock);
    auto found = table.jobs.find({data_dir, task_id});
    if (found == table.jobs.end()) return;
    job = found->second;
    std::lock_guard phase(job->lock);
    if (job->phase.kind == DeployPhase::Kind::running) {
      job->end_report_wanted = true;
      return;
    }
    if (job->phase.kind == DeployPhase::Kind::done && !job->delivered)
      unreported.emplace(job->phase.commit, job->phase.answer);
    table.jobs.erase(found);
  }
  if (!unreported) return;
  std::optional<std::string> name;
  {
    std::lock_guard hold(job->name_lock);
    name = job->project_name;
  }
  report_deploy_end(data_dir, task_id, name.value_or(""), unreported->second, unreported->first);
}

void stamp_deploy_change(const std::string& project_dir) {
  auto& table = deploy_change_times();
  std::lock_guard hold(table.lock);
  table.stamps[deploy_path_key(project_dir)] = DeployClock::now();
}

bool deploy_changed_since(const std::string& project_dir, DeployClock::time_point since) {
  auto& table = deploy_change_times();
  std::lock_guard hold(table.lock);
  auto found = table.stamps.find(deploy_path_key(project_dir));
  return found != table.stamps.end() && found->second >= since;
}

void DeploySlotPermit::release() {
  if (!held_) return;
  held_ = false;
  deploy_slot_taken().store(false);
}

std::optional<DeploySlotPermit> try_take_deploy_slot() {
  bool expected = false;
  if (!deploy_slot_taken().compare_exchange_strong(expected, true)) return std::nullopt;
  DeploySlotPermit permit;
  permit.held_ = true;
  return permit;
}

}  // namespace pellakin::workspace
