#include "engine/src/workspace/deploy_outcomes.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/text/split.hpp"
#include "base/text/whole_integer.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::workspace {

namespace {

constexpr std::size_t deploy_history_length = 10;

struct DeployOutcomeHistory {
  std::mutex lock;
  std::map<std::string, std::vector<DeployOutcome>> by_data_dir;
};

DeployOutcomeHistory& deploy_outcome_history() {
  static auto* history = new DeployOutcomeHistory();
  return *history;
}

struct HandoverRunIds {
  std::mutex lock;
  std::map<std::pair<std::string, int64_t>, std::string> by_task;
};

HandoverRunIds& handover_run_ids() {
  static auto* table = new HandoverRunIds();
  return *table;
}

std::optional<std::string> take_handover_run_id(const std::string& data_dir, int64_t task_id) {
  auto& table = handover_run_ids();
  std::lock_guard hold(table.lock);
  auto found = table.by_task.find({data_dir, task_id});
  if (found == table.by_task.end()) return std::nullopt;
  auto id = std::move(found->second);
  table.by_task.erase(found);
  return id;
}

int64_t deploy_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : ms.count();
}

}  // namespace

std::string deploy_outcome_word(std::string_view report) {
  std::string_view first = report.substr(0, report.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (first.find("done, green") != std::string_view::npos) return "green";
  if (first.find("done, red") != std::string_view::npos) return "red";
  if (first.find("timed out") != std::string_view::npos) return "timed out";
  return "failed";
}

std::optional<int64_t> deploy_exit_code(std::string_view report) {
  for (auto line : text::split(report, '\n')) {
    if (line.starts_with("exit: ")) {
      return text::parse_integer<int64_t>(text::trim_ascii(line.substr(6)));
    }
  }
  return std::nullopt;
}

void set_handover_run_id(const std::string& data_dir, int64_t task_id, std::string run_id) {
  auto& table = handover_run_ids();
  std::lock_guard hold(table.lock);
  table.by_task[{data_dir, task_id}] = std::move(run_id);
}

void drop_handover_run_id(const std::string& data_dir, int64_t task_id) { (void)take_handover_run_id(data_dir, task_id); }

void report_deploy_end(const std::string& data_dir, int64_t task_id, const std::string& folder,
                       const std::string& report, const std::string& commit) {
  DeployOutcome outcome;
  outcome.run_id = take_handover_run_id(data_dir, task_id);
  outcome.exit_code = deploy_exit_code(report);
  outcome.folder = folder;
  outcome.commit = commit;
  outcome.outcome = deploy_outcome_word(report);
  outcome.at_ms = deploy_now_ms();
  auto& history = deploy_outcome_history();
  std::lock_guard hold(history.lock);
  auto& list = history.by_data_dir[data_dir];
  list.push_back(std::move(outcome));
  if (list.size() > deploy_history_length) list.erase(list.begin());
}

std::vector<DeployOutcome> recent_deploy_ends(const std::string& data_dir) {
  auto& history = deploy_outcome_history();
  std::lock_guard hold(history.lock);
  auto found = history.by_data_dir.find(data_dir);
  return found == history.by_data_dir.end() ? std::vector<DeployOutcome>{} : found->second;
}

void mark_deploy_ends_taken(const std::string& data_dir, const std::vector<std::string>& run_ids) {
  if (run_ids.empty()) return;
  auto& history = deploy_outcome_history();
  std::lock_guard hold(history.lock);
  auto found = history.by_data_dir.find(data_dir);
  if (found == history.by_data_dir.end()) return;
  for (auto& end : found->second)
    if (end.run_id && std::find(run_ids.begin(), run_ids.end(), *end.run_id) != run_ids.end()) end.taken = true;
}

}  // namespace pellakin::workspace
