#pragma once
// The owner's view of the model router's log: one agent's newest routing decisions.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::run {

struct RouteLogEntry {
  int64_t id = 0;
  int64_t ts = 0;
  std::string agent_id;
  int64_t thread_key = 0;
  std::optional<int64_t> task_id;
  std::optional<std::string> tier;
  std::string source;
  std::string reason;
  std::optional<double> confidence;
  std::optional<std::string> model_from;
  std::optional<std::string> model_to;
  bool applied = false;
};

Json route_log_entry_json(const RouteLogEntry& entry);

// 100 when absent, else kept within 1..500.
int64_t route_log_limit(std::optional<int64_t> limit);

// The agent's newest rows first; "agent not found" or the database error's text. The caller
// holds the database lock.
Result<std::vector<RouteLogEntry>> read_route_log(sqlite::Database& db, const std::string& agent_id,
                                                  std::optional<int64_t> limit);

Result<dispatch::BlockingJob> list_route_log_command(const dispatch::CommandContext& ctx, dispatch::AgentLimitRequest r);

}  // namespace pellakin::run
