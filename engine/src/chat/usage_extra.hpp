#pragma once
// Usage that belongs to no task (side questions, workflow judges), booked to an agent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::chat {

struct UsageExtra {
  std::string agent_id;
  int64_t at = 0;
  std::optional<std::string> model;
  int64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0,
          cache_write_1h_tokens = 0;
  double cost_usd = 0;
  std::string source;
};

// One `usage_extra` row; the caller holds the database lock.
sqlite::Result<void> insert_usage_extra(sqlite::Database& db, const UsageExtra& usage);

}  // namespace pellakin::chat
