#pragma once
// The records a runtime/report body is made of: one report per handed-over run, the usage of
// unreported agent turns, and the learnings of learn turns; each with its JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/pipeline/run_learnings.hpp"

namespace pellakin::connector {

struct RunLimit {
  std::optional<std::string> kind;  // "five_hour", "weekly"
  std::optional<int64_t> resets_at;  // Unix ms
  bool operator==(const RunLimit&) const = default;
};

struct RunReport {
  std::string id;
  std::string status;
  std::optional<std::string> answer;
  std::optional<std::string> error;
  std::optional<double> cost_usd;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> log_tail;
  std::optional<RunLimit> limit;
  std::optional<pipeline::RunCost> usage;
  bool continued_from_summary = false;
  std::optional<Json> result;
};

RunReport new_run_report(std::string id, std::string status);
// Status "failed" with the error trimmed and cut to 500 characters.
RunReport failed_run_report(std::string id, std::string_view error);
bool is_final_status(std::string_view status);

// One object per report, keys sorted; the run id of each pair is the sender's, not written.
std::vector<Json> run_report_json(const std::vector<std::pair<std::string, RunReport>>& reports);
// The report form of one stored learning, or none when a key is missing or of another type.
std::optional<Json> run_learning_json(const Json& entry);

// One unreported cost row of a service agent's turn.
struct CostReportRow {
  int64_t task_id = 0;
  std::string agent;  // the service's agent id
  std::string kind;
  int64_t ts = 0;
  pipeline::RunCost usage;
};
sqlite::Result<CostReportRow> read_cost_report_row(const sqlite::Statement& row);
std::vector<Json> agent_usage_entries(const std::vector<CostReportRow>& rows);

// The strings of an array, in order; anything else gives none.
std::vector<std::string> json_string_list(const std::optional<Json>& value);

}  // namespace pellakin::connector
