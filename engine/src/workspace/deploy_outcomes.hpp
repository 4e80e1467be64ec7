#pragma once
// How the deploys ended that their runs did not read themselves: a short history per data
// folder, from which the runner tells the app which deploys ended.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::workspace {

struct DeployOutcome {
  std::optional<int64_t> exit_code;
  std::string folder;
  std::string commit;
  std::optional<std::string> run_id;
  std::string outcome;  // "green", "red", "timed out" or "failed"
  int64_t at_ms = 0;
  bool taken = false;
  bool operator==(const DeployOutcome&) const = default;
};

// The verdict of a deploy report: from its first line, and the number on its first "exit: " line.
std::string deploy_outcome_word(std::string_view report);
std::optional<int64_t> deploy_exit_code(std::string_view report);

// The service's run a handed-over task's deploy asks serve, kept until its deploy ends.
void set_handover_run_id(const std::string& data_dir, int64_t task_id, std::string run_id);
void drop_handover_run_id(const std::string& data_dir, int64_t task_id);

// Appends the outcome to the data folder's history, which keeps the newest ten; the outcome
// names the task's handed-over run, whose entry it takes.
void report_deploy_end(const std::string& data_dir, int64_t task_id, const std::string& folder,
                       const std::string& report, const std::string& commit);

// The data folder's history, oldest first.
std::vector<DeployOutcome> recent_deploy_ends(const std::string& data_dir);

// Every untaken outcome of those runs is marked taken.
void mark_deploy_ends_taken(const std::string& data_dir, const std::vector<std::string>& run_ids);

}  // namespace pellakin::workspace
