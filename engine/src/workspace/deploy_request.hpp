#pragma once
// A run's request to deploy the commit it pushed: the owner's stored command for the project
// runs once for that commit, one deploy on the computer at a time, and the agent gets a text it
// can act on (every answer starts "deploy: ").
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/git_relay_config.hpp"
#include "engine/src/workspace/deploy_jobs.hpp"

namespace pellakin::workspace {

struct DeployContext {
  std::string data_dir;
  std::string project_dir;  // canonical; the key into deploy.json
  std::string branch;
  std::vector<std::string> run_places;     // folders a run can change
  std::optional<std::string> run_places_unread;  // why they are not all known: nothing is deployed
  std::vector<std::string> allowed_roots;  // what the stored commands named when the turn started
  DeployClock::time_point run_started;
  std::shared_ptr<coding_git::PushedCommitCell> run_pushed_commit;
  int64_t task_id = 0;
  // How long a deploy program may run, and how long a request waits for its verdict.
  std::chrono::milliseconds run_limit = std::chrono::minutes(25);
  std::chrono::milliseconds answer_wait = std::chrono::seconds(90);
};

// Never fails: every outcome is an answer text.
rt::Task<std::string> deploy_request(std::shared_ptr<const DeployContext> context);

// The relay's deploy callback for the context.
coding_git::DeployCallback deploy_callback(std::shared_ptr<const DeployContext> context);

// The last 40 lines of the output, each cut to 300 characters, redacted.
std::string deploy_output_tail(std::string_view bytes);

}  // namespace pellakin::workspace
