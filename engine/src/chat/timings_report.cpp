#include "engine/src/chat/timings_report.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/pipeline/task_timings.hpp"

namespace pellakin::chat {
namespace {

constexpr std::string_view kTimingColumns =
    "queue_ms, pre_ms, start_ms, model_ms, post_ms, approval_ms, total_ms, COALESCE(check_ms, 0)";

Result<int64_t> timing_integer(const sqlite::Statement& row, int col) {
  if (row.column_type(col) != SQLITE_INTEGER) return failf("Invalid column type at index {}", col);
  return row.int64(col);
}

// The columns of kTimingColumns, in its order; any that is not an integer fails the read.
Result<pipeline::TimingDurations> map_timing_row(const sqlite::Statement& row) {
  int64_t v[8];
  for (int i = 0; i < 8; ++i) {
    auto figure = timing_integer(row, i);
    if (!figure) return std::unexpected(figure.error());
    v[i] = *figure;
  }
  return pipeline::TimingDurations{0, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

Json timing_figures_json(const pipeline::TimingDurations& t) {
  return Json{{"queueMs", t.queue_ms}, {"preMs", t.pre_ms},           {"startMs", t.start_ms},
              {"modelMs", t.model_ms}, {"postMs", t.post_ms},         {"approvalMs", t.approval_ms},
              {"checkMs", t.check_ms}, {"totalMs", t.total_ms}};
}

Json median_json(const std::vector<TimingSummaryRow>& rows, TimingFigure figure) {
  auto m = median_of(rows, figure);
  return m ? Json(*m) : Json(nullptr);
}

}  // namespace

std::optional<int64_t> median_of(const std::vector<TimingSummaryRow>& rows, TimingFigure figure) {
  if (rows.empty()) return std::nullopt;
  std::vector<int64_t> values;
  values.reserve(rows.size());
  for (const auto& r : rows) values.push_back(r.timing.*figure);
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  // Summed wide so that two large figures cannot overflow; the half rounds towards -inf.
  const __int128 sum = static_cast<__int128>(values[n / 2 - 1]) + values[n / 2];
  __int128 half = sum / 2;
  if (sum % 2 != 0 && sum < 0) half -= 1;
  return static_cast<int64_t>(half);
}

void sort_slowest_first(std::vector<const TimingSummaryRow*>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const TimingSummaryRow* a, const TimingSummaryRow* b) {
    if (a->timing.total_ms != b->timing.total_ms) return a->timing.total_ms > b->timing.total_ms;
    return a->task_id > b->task_id;
  });
}

std::string_view top_part(const pipeline::TimingDurations& t) {
  using D = pipeline::TimingDurations;
  static constexpr std::pair<std::string_view, TimingFigure> phases[] = {
      {"queue", &D::queue_ms}, {"pre", &D::pre_ms},   {"start", &D::start_ms},       {"model", &D::model_ms},
      {"post", &D::post_ms},   {"approval", &D::approval_ms}, {"check", &D::check_ms}};
  std::string_view top = phases[0].first;
  int64_t best = t.*phases[0].second;
  for (const auto& [name, figure] : phases) {
    if (t.*figure > best) {
      best = t.*figure;
      top = name;
    }
  }
  return top;
}

Result<std::string> task_timings_body(core::Core& core, const std::string& agent_id, int64_t task_id) {
  if (!core::get_agent(core, agent_id)) return fail("agent not found");
  auto timing = core.with_db([&](sqlite::Database& db) -> Result<std::optional<pipeline::TimingDurations>> {
    if (auto ok = pipeline::ensure_task_timings_table(db); !ok) return std::unexpected(ok.error());
    auto st = db.query(std::string("SELECT ") + std::string(kTimingColumns) +
                           " FROM task_timings WHERE task_id = ?1 AND agent_id = ?2 AND end_at IS NOT NULL",
                       task_id, agent_id);
    if (!st) return std::unexpected(st.error().message);
    auto row = st->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) return std::optional<pipeline::TimingDurations>();
    auto t = map_timing_row(*st);
    if (!t) return std::unexpected(t.error());
    return std::optional<pipeline::TimingDurations>(*t);
  });
  if (!timing) return std::unexpected(timing.error());
  if (!*timing) return std::string("null");
  return json::write(timing_figures_json(**timing));
}

Result<std::string> timings_summary_body(core::Core& core, const std::string& agent_id, std::optional<int64_t> limit) {
  if (!core::get_agent(core, agent_id)) return fail("agent not found");
  const int64_t count = limit ? std::clamp<int64_t>(*limit, 1, kMaxSummaryRuns) : kDefaultSummaryRuns;
  return core.with_db([&](sqlite::Database& db) -> Result<std::string> {
    if (auto ok = pipeline::ensure_task_timings_table(db); !ok) return std::unexpected(ok.error());
    auto st = db.query(std::string("SELECT ") + std::string(kTimingColumns) +
                           ", task_id FROM task_timings WHERE agent_id = ?1 AND end_at IS NOT NULL "
                           "ORDER BY task_id DESC LIMIT ?2",
                       agent_id, count);
    if (!st) return std::unexpected(st.error().message);
    std::vector<TimingSummaryRow> rows;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error().message);
      if (!*row) break;
      auto t = map_timing_row(*st);
      if (!t) return std::unexpected(t.error());
      auto id = timing_integer(*st, 8);
      if (!id) return std::unexpected(id.error());
      rows.push_back({*t, *id});
    }
    std::vector<const TimingSummaryRow*> slowest;
    for (const auto& r : rows) slowest.push_back(&r);
    if (slowest.size() >= 2) sort_slowest_first(slowest);
    if (slowest.size() > 5) slowest.resize(5);
    Json top = Json::array();
    for (const auto* r : slowest) {
      top.push_back(Json{{"taskId", r->task_id}, {"totalMs", r->timing.total_ms}, {"topPart", top_part(r->timing)}});
    }
    using D = pipeline::TimingDurations;
    Json parts = {{"queueMs", median_json(rows, &D::queue_ms)},   {"preMs", median_json(rows, &D::pre_ms)},
                  {"startMs", median_json(rows, &D::start_ms)},   {"modelMs", median_json(rows, &D::model_ms)},
                  {"postMs", median_json(rows, &D::post_ms)},     {"approvalMs", median_json(rows, &D::approval_ms)},
                  {"checkMs", median_json(rows, &D::check_ms)}};
    Json out = {{"runs", static_cast<int64_t>(rows.size())},
                {"medianTotalMs", median_json(rows, &D::total_ms)},
                {"medianByPart", parts},
                {"slowest", top}};
    return json::write(out);
  });
}

}  // namespace pellakin::chat
