#pragma once
// The process-wide state of deploys: one job per run that asked to deploy, the instants at which
// each project's deploy command was last stored, and the one permit that lets a deploy program
// run on this computer. Every table has its own lock, held only for one look or change.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/rt/stop_signal.hpp"

namespace pellakin::coding_git {
class PushedCommitCell;
}

namespace pellakin::workspace {

using DeployClock = std::chrono::steady_clock;

struct DeployPhase {
  enum class Kind { idle, running, done };
  Kind kind = Kind::idle;
  std::string commit;              // running and done
  DeployClock::time_point started;  // running
  std::string answer;              // done
  std::vector<std::string> secrets;  // done: the values registered for the run
};

struct DeployJob {
  std::mutex lock;  // phase, delivered, end_report_wanted, changed
  DeployPhase phase;
  // Replaced by a fresh one at every change; the old one is set to wake its waiters.
  rt::StopSignalPtr changed = rt::StopSignal::create();
  bool delivered = false;
  bool end_report_wanted = false;

  std::mutex name_lock;
  std::optional<std::string> project_name;
};

// The run's job, a new idle one when it has none.
std::shared_ptr<DeployJob> deploy_job_for(const std::string& data_dir, int64_t task_id);
// The run's job, if any.
std::shared_ptr<DeployJob> find_deploy_job(const std::string& data_dir, int64_t task_id);
void remove_deploy_job(const std::string& data_dir, int64_t task_id);

// What the run pushed through the git relay, shared by all of its turns, so that a later turn
// may deploy what an earlier one pushed. A new empty cell for a run that has none.
std::shared_ptr<coding_git::PushedCommitCell> relay_run_pushed_commit(const std::string& data_dir, int64_t task_id);

// The end of a run: its pushed commit is forgotten; a running deploy is told to make its end
// report and stays; any other job goes, and a finished one whose answer no request handed out
// is reported now.
void deploy_job_state(const std::string& data_dir, int64_t task_id);

// The connector's store of a project's deploy command stamps the project before and after it
// replaces the file.
void stamp_deploy_change(const std::string& project_dir);
// The project's command was stored at or after `since`.
bool deploy_changed_since(const std::string& project_dir, DeployClock::time_point since);

// The one deploy that may run on this computer; free again when the permit goes.
class DeploySlotPermit {
 public:
  DeploySlotPermit() = default;
  DeploySlotPermit(DeploySlotPermit&& other) noexcept : held_(other.held_) { other.held_ = false; }
  DeploySlotPermit& operator=(DeploySlotPermit&& other) noexcept {
    if (this != &other) {
      release();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  ~DeploySlotPermit() { release(); }
  explicit operator bool() const { return held_; }
  void release();

 private:
  friend std::optional<DeploySlotPermit> try_take_deploy_slot();
  bool held_ = false;
};
// Never waits: nothing while another deploy holds the permit.
std::optional<DeploySlotPermit> try_take_deploy_slot();

}  // namespace pellakin::workspace
