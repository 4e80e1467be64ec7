#include "engine/src/pipeline/run_learnings.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::pipeline {
namespace {

constexpr int64_t kLearningMaxAgeMs = 21'600'000;
constexpr std::size_t kLearningMaxEntries = 50;
constexpr std::size_t kLearningMaxChars = 8000;

constexpr record::Field<RunCost> run_cost_fields[] = {
    {"input_tokens", &RunCost::input_tokens}, {"cache_read_tokens", &RunCost::cache_read_tokens},
    {"cache_write_5m_tokens", &RunCost::cache_write_5m_tokens},
    {"cache_write_1h_tokens", &RunCost::cache_write_1h_tokens}, {"output_tokens", &RunCost::output_tokens},
    {"context_tokens", &RunCost::context_tokens}, {"cold_start", &RunCost::cold_start},
};

}  // namespace

sqlite::Result<std::optional<RunCost>> read_run_cost(sqlite::Database& db, int64_t task_id) {
  auto st = db.query(
      "SELECT input_tokens, cache_read_tokens, cache_write_5m_tokens, cache_write_1h_tokens, output_tokens, "
      "context_tokens, cold_start FROM run_costs WHERE task_id = ?1",
      task_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<RunCost>();
  return std::optional<RunCost>(RunCost{st->int64(0), st->int64(1), st->int64(2), st->int64(3), st->int64(4),
                                        st->opt_int64(5), st->int64(6) != 0});
}

Json usage_json(const std::optional<RunCost>& cost) {
  return record::to_json<RunCost>(cost.value_or(RunCost{}), run_cost_fields);
}

bool json_at_ms(const Json& value, int64_t now_ms) {
  if (!value.is_object()) return false;
  auto at = value.find("at_ms");
  if (at == value.end() || !(at->is_number_integer() || at->is_number_unsigned())) return false;
  if (at->is_number_integer() && at->get<int64_t>() < 0) return false;
  if (at->is_number_unsigned() && at->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  const int64_t t = at->get<int64_t>();
  return t > now_ms || now_ms - t < kLearningMaxAgeMs;
}

std::vector<Json> run_learnings_setting(sqlite::Database& db) {
  auto stored = db::read_setting(db, "run_learnings");
  if (!stored || !*stored) return {};
  auto parsed = json::parse(**stored);
  if (!parsed || !parsed->is_array()) return {};
  return std::vector<Json>(parsed->begin(), parsed->end());
}

void save_run_learnings(sqlite::Database& db, const std::vector<Json>& list) {
  (void)db::put_setting(db, "run_learnings", json::write(Json(list)));
}

void add_run_learning(sqlite::Database& db, std::string_view run_id, std::string_view text, int64_t now_ms,
                      int64_t learn_task_id) {
  auto cost = read_run_cost(db, learn_task_id);
  std::vector<Json> kept;
  for (auto& entry : run_learnings_setting(db)) {
    if (!json_at_ms(entry, now_ms)) continue;
    if (auto id = entry.find("run_id"); id != entry.end() && id->is_string() && id->get<std::string>() == run_id)
      continue;
    kept.push_back(std::move(entry));
  }
  Json entry = Json::object();
  entry["run_id"] = std::string(run_id);
  entry["text"] = text::copy_n_chars(text::trim(text), kLearningMaxChars);
  entry["at_ms"] = now_ms;
  entry["usage"] = usage_json(cost ? *cost : std::nullopt);
  entry["warm"] = true;
  kept.push_back(std::move(entry));
  if (kept.size() > kLearningMaxEntries) kept.erase(kept.begin(), kept.end() - kLearningMaxEntries);
  save_run_learnings(db, kept);
}

}  // namespace pellakin::pipeline
