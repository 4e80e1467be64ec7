#include "engine/src/pipeline/checkpoint_refs.hpp"

#include <limits>

namespace pellakin::pipeline {
namespace {
constexpr std::string_view ref_prefix = "refs/pellakin/ck/";

std::optional<int64_t> parse_task_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Gathered as a negative number, so the smallest 64-bit value fits too.
  int64_t value = 0;
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == min) return std::nullopt;
  return -value;
}
}  // namespace

std::optional<CheckpointPair> parse_checkpoint_ref(std::string_view line) {
  if (!line.starts_with(ref_prefix)) return std::nullopt;
  std::string_view rest = line.substr(ref_prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view key = rest.substr(0, slash);
  std::string_view task = rest.substr(slash + 1);
  task = task.substr(0, task.find('/'));
  auto id = parse_task_id(task);
  if (!id) return std::nullopt;
  return CheckpointPair{std::string(key), *id};
}

std::optional<int64_t> next_stale_checkpoint_task(CheckpointPairs& pairs, std::string_view agent_key,
                                                  std::string_view agent_id, core::Core& core) {
  while (!pairs.empty()) {
    auto pair = pairs.extract(pairs.begin()).value();
    if (pair.agent_key != agent_key) continue;
    auto needed = core.with_db([&](sqlite::Database& db) {
      return db.query_value<int64_t>(
          "SELECT EXISTS(SELECT 1 FROM tasks WHERE id = ?1 AND (agent_id <> ?2 OR checkpoint_before IS NOT NULL OR "
          "checkpoint_after IS NOT NULL OR status IN ('running', 'queued')))",
          pair.task_id, agent_id);
    });
    if (needed && *needed && **needed == 0) return pair.task_id;
  }
  return std::nullopt;
}

}  // namespace pellakin::pipeline
