#pragma once
// The data of a runtime/sync answer. Nine members are typed and make the whole answer unreadable
// when they are malformed; the others are kept as they came and judged where they are used.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/connector/service_records.hpp"

namespace pellakin::connector {

// Members in declared order (the array form's order).
struct SyncData {
  std::optional<int64_t> poll_after_ms;
  std::optional<int64_t> lease_seconds;
  std::vector<RemoteAgent> agents;
  std::vector<RemoteRun> runs;
  std::vector<std::string> cancel_run_ids;
  std::optional<Json> upgrade_required;
  std::optional<Json> usage_report;
  std::optional<Json> deploy_end_report;
  std::optional<Json> daily_cap_reached;
  std::optional<Json> summary_report;
  std::optional<Json> ping_report;
  std::optional<Json> learn_report;
  std::optional<Json> memory_sync;
  std::optional<Json> memory_seq;
  std::optional<Json> skill_sync;
  std::optional<Json> skill_seq;
  std::optional<Json> job_sync;
  std::optional<Json> approvals_sync;
  std::optional<Json> jobs_waiting;
  std::optional<bool> machine_sync;
  std::optional<LoginAsk> claude_login;
  std::optional<LoginAsk> github_login;
  std::optional<Json> secrets;
  std::optional<LoginAsk> codex_login;
  std::optional<Json> dev_folders_sync;
  std::optional<Json> dev_folder_ask;
  std::optional<Json> dev_folder_remove;
  std::optional<Json> long_poll;
  std::optional<Json> models_seen;
  std::optional<Json> steers;
  std::optional<Json> max_parallel_runs;
};

struct RemoteSecret {
  std::string id;
  std::string agent_id;
  std::string name;
  std::string value;  // never logged
};

struct RemoteSteer {
  std::string id;      // 1 to 64 of A-Z a-z 0-9 - _
  std::string run_id;  // 1 to 64 bytes
  std::string text;    // 1 to 8,000 characters
};

Result<SyncData> read_sync_data(const Json& value);
// Nothing for an entry of another shape; the caller skips it.
std::optional<RemoteSecret> read_remote_secret(const Json& value);
std::optional<RemoteSteer> read_remote_steer(const Json& value);

// max_parallel_runs as a cap: an integer from 1 to 16, else none.
std::optional<int64_t> parallel_run_cap(const std::optional<Json>& value);

}  // namespace pellakin::connector
