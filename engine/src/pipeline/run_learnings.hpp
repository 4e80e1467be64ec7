#pragma once
// The answers of learn turns waiting for the service connector: the "run_learnings" setting, a
// JSON array of {run_id, text, at_ms, usage, warm}, at most 50, none older than six hours, one
// per run. Also a task's cost row and its JSON form.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::pipeline {

struct RunCost {
  int64_t input_tokens = 0, cache_read_tokens = 0, cache_write_5m_tokens = 0, cache_write_1h_tokens = 0,
          output_tokens = 0;
  std::optional<int64_t> context_tokens;
  bool cold_start = false;
};

// None without a row. Hold the database lock.
sqlite::Result<std::optional<RunCost>> read_run_cost(sqlite::Database& db, int64_t task_id);
// The usage object; zeros (context null) without a row.
Json usage_json(const std::optional<RunCost>& cost);

// An object whose "at_ms" is a whole, non-negative number less than six hours before `now_ms`.
bool json_at_ms(const Json& value, int64_t now_ms);

// Anything but a JSON array reads as an empty list.
std::vector<Json> run_learnings_setting(sqlite::Database& db);
void save_run_learnings(sqlite::Database& db, const std::vector<Json>& list);

// Read, filter, append and store in one go: the caller holds the database lock across all of
// it, so two learn turns ending together both keep their entry. The text is cut to 8,000
// characters; `usage` is the learn task's cost row.
void add_run_learning(sqlite::Database& db, std::string_view run_id, std::string_view text, int64_t now_ms,
                      int64_t learn_task_id);

}  // namespace pellakin::pipeline
