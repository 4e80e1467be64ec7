#include "engine/src/connector_sync/run_report_exchange.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/connector_sync/connector_task.hpp"
#include "engine/src/connector_sync/remote_run_start.hpp"
#include "engine/src/connector_sync/run_status.hpp"
#include "engine/src/connector_sync/screen_steps.hpp"
#include "engine/src/pipeline/run_learnings.hpp"
#include "engine/src/run/coding_report.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::connector {
namespace {

constexpr int64_t kCostWindowMs = 604'800'000;
constexpr int64_t kLearningWindowMs = 21'600'000;

struct SentReport {
  std::string run_id;
  RunReport report;
  std::optional<int64_t> task_id;
};

// Texts the service sees pass the redaction.
void redact_report(RunReport& report) {
  if (report.answer) report.answer = rt::redact_secrets(*report.answer);
  if (report.error) report.error = rt::redact_secrets(*report.error);
  if (report.log_tail) report.log_tail = rt::redact_secrets(*report.log_tail);
}

std::vector<SentReport> due_reports(ConnectorState& state, const std::vector<ConnectorRunRow>& rows, int64_t now) {
  auto& core = *state.core;
  std::vector<SentReport> out;
  for (const auto& row : rows) {
    std::optional<pipeline::TaskOutcome> outcome;
    if (row.local_task_id) outcome = pipeline::task_outcome(core, *row.local_task_id);
    int64_t done_for = 0;
    if (outcome && outcome->status == "done" && !outcome->answer) {
      auto [it, fresh] = state.done_without_answer.try_emplace(row.remote_id, now);
      done_for = now - it->second;
    }
    auto result = outcome ? run::outcome_coding_report(*outcome) : std::nullopt;
    auto report = connector_run_status(RunStatusInput{row, outcome, done_for, state.restarted_runs.contains(row.remote_id),
                                                      now, state.lease_seconds, std::move(result)});
    if (!report) continue;
    if (!state.switches.usage_report) report->usage.reset();
    if (!state.switches.summary_report) report->continued_from_summary = false;
    redact_report(*report);
    out.push_back(SentReport{row.remote_id, std::move(*report), row.local_task_id});
  }
  return out;
}

// The learnings of the last six hours, the list written back shorter when some were too old.
std::vector<Json> recent_run_learnings(sqlite::Database& db, int64_t now) {
  auto stored = pipeline::run_learnings_setting(db);
  std::vector<Json> kept;
  for (auto& entry : stored) {
    if (!entry.is_object()) continue;
    auto at = entry.find("at_ms");
    if (at == entry.end() || !at->is_number_integer()) continue;
    if (at->is_number_unsigned() && at->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) continue;
    int64_t t = at->get<int64_t>();
    // Saturating age; entries dated ahead are kept.
    bool young = t >= now || (now - t >= 0 && now - t < kLearningWindowMs);
    if (young) kept.push_back(entry);
  }
  if (kept.size() != stored.size()) pipeline::save_run_learnings(db, kept);
  std::vector<Json> out;
  for (const auto& entry : kept)
    if (auto form = run_learning_json(entry)) {
      if ((*form)["text"].is_string()) (*form)["text"] = rt::redact_secrets((*form)["text"].get<std::string>());
      out.push_back(std::move(*form));
    }
  return out;
}

void drop_taken_learnings(sqlite::Database& db, const std::vector<std::string>& run_ids) {
  if (run_ids.empty()) return;
  auto stored = pipeline::run_learnings_setting(db);
  std::erase_if(stored, [&](const Json& entry) {
    auto id = entry.is_object() ? entry.find("run_id") : entry.end();
    return id != entry.end() && id->is_string() && std::ranges::find(run_ids, id->get<std::string>()) != run_ids.end();
  });
  pipeline::save_run_learnings(db, stored);
}

void forget_run(ConnectorState& state, sqlite::Database& db, const SentReport& sent) {
  if (sent.task_id) forget_run_task(*state.core, *sent.task_id);
  (void)db.execute("DELETE FROM connector_runs WHERE remote_id = ?1", sent.run_id);
  state.done_without_answer.erase(sent.run_id);
  state.restarted_runs.erase(sent.run_id);
  state.run_tasks.erase(sent.run_id);
  state.screen_summaries_sent.erase(sent.run_id);
}

std::map<std::string, bool> accepted_results(const Json& answer) {
  std::map<std::string, bool> out;
  auto results = answer.is_object() ? answer.find("results") : answer.end();
  if (results == answer.end() || !results->is_array()) return out;
  for (const auto& item : *results) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) continue;
    auto accepted = item.find("accepted");
    out[id->get<std::string>()] = accepted == item.end() || !accepted->is_boolean() || accepted->get<bool>();
  }
  return out;
}

}  // namespace

std::vector<CostReportRow> unreported_costs(sqlite::Database& db, int64_t now_ms, bool summary, bool ping, bool learn) {
  std::vector<CostReportRow> out;
  auto st = db.query(
      "SELECT c.task_id, a.remote_id, c.kind, c.ts, c.input_tokens, c.cache_read_tokens, c.cache_write_5m_tokens, "
      "c.cache_write_1h_tokens, c.output_tokens, c.context_tokens, c.cold_start "
      "FROM run_costs c JOIN connector_agents a ON a.local_id = c.agent_id "
      "WHERE c.reported_at IS NULL AND c.kind != 'run' AND c.ts >= ?1 "
      "AND (c.kind != 'summary' OR ?2) AND (c.kind != 'ping' OR ?3) AND (c.kind != 'learn' OR ?4) "
      "ORDER BY c.ts, c.task_id LIMIT 50",
      now_ms - kCostWindowMs, summary ? 1 : 0, ping ? 1 : 0, learn ? 1 : 0);
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    if (auto read = read_cost_report_row(*st)) out.push_back(std::move(*read));
  }
  return out;
}

void mark_costs_reported(sqlite::Database& db, const std::vector<CostReportRow>& rows, int64_t now_ms) {
  for (const auto& row : rows)
    (void)db.execute("UPDATE run_costs SET reported_at = ?3 WHERE task_id = ?1 AND ts = ?2", row.task_id, row.ts, now_ms);
}

std::vector<Json> deploy_end_entries(const std::vector<workspace::DeployOutcome>& ends) {
  std::vector<Json> out;
  for (const auto& end : ends) {
    if (end.taken || !end.run_id) continue;
    Json entry = Json::object();
    entry["run_id"] = *end.run_id;
    entry["commit"] = end.commit;
    entry["outcome"] = end.outcome;
    entry["exit"] = end.exit_code ? Json(*end.exit_code) : Json(nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

rt::Task<std::optional<RuntimeCallError>> run_report_exchange(ConnectorState& state) {
  auto core = state.core;
  const int64_t now = state.clocks.wall();
  auto notes = core->run_notes.with([](auto& list) { return std::exchange(list, {}); });
  for (const auto& [task, text] : notes) connector_warn(state, "workspace", fmt::format("task {}: {}", task, text));

  auto rows = core->with_db([](sqlite::Database& db) { return load_connector_runs(db); });
  state.run_tasks.clear();
  for (const auto& row : rows)
    if (row.local_task_id) state.run_tasks[row.remote_id] = *row.local_task_id;
  auto reports = due_reports(state, rows, now);

  const auto& sw = state.switches;
  std::vector<CostReportRow> costs;
  std::vector<Json> learnings;
  core->with_db([&](sqlite::Database& db) {
    if (sw.usage_report) costs = unreported_costs(db, now, sw.summary_report, sw.ping_report, sw.learn_report);
    if (sw.learn_report) learnings = recent_run_learnings(db, now);
  });
  auto cancelled = std::exchange(state.cancelled_unknown_runs, {});
  for (const auto& id : cancelled) reports.push_back(SentReport{id, new_run_report(id, "cancelled"), std::nullopt});
  std::vector<Json> deploy_ends;
  if (sw.deploy_end_report) deploy_ends = deploy_end_entries(workspace::recent_deploy_ends(core->data_dir.string()));
  if (reports.empty() && costs.empty() && deploy_ends.empty() && learnings.empty()) co_return std::nullopt;

  // A finished run's screen work is summed up once, however often the report itself fails.
  for (const auto& sent : reports) {
    if (!sent.task_id || !is_final_status(sent.report.status) || state.screen_summaries_sent.contains(sent.run_id))
      continue;
    if (!has_screen_steps(*core, *sent.task_id)) continue;
    state.screen_summaries_sent.insert(sent.run_id);
    auto posting = post_screen_steps(state, *sent.task_id, 3);
    co_await std::move(posting);
  }

  std::vector<std::pair<std::string, RunReport>> pairs;
  for (const auto& sent : reports) pairs.emplace_back(sent.run_id, sent.report);
  Json body = Json::object();
  body["runs"] = run_report_json(pairs);
  if (!costs.empty()) body["agent_usage"] = agent_usage_entries(costs);
  if (!deploy_ends.empty()) body["deploy_ends"] = deploy_ends;
  if (!learnings.empty()) body["run_learnings"] = learnings;
  auto posting = post_runtime(state, "runtime/report", std::move(body));
  auto answer = co_await std::move(posting);
  if (!answer) {
    auto& kept = state.cancelled_unknown_runs;
    for (const auto& id : cancelled)
      if (std::ranges::find(kept, id) == kept.end()) kept.push_back(id);
    co_return answer.error();
  }

  const Json& data = *answer;
  auto member = [&](const char* key) -> std::optional<Json> {
    if (!data.is_object() || !data.contains(key)) return std::nullopt;
    return data[key];
  };
  workspace::mark_deploy_ends_taken(core->data_dir.string(), json_string_list(member("deploy_ends_taken")));
  auto results = accepted_results(data);
  std::vector<int64_t> refused;
  core->with_db([&](sqlite::Database& db) {
    drop_taken_learnings(db, json_string_list(member("run_learnings_taken")));
    mark_costs_reported(db, costs, now);
    for (const auto& sent : reports) {
      auto result = results.find(sent.run_id);
      bool accepted = result == results.end() || result->second;
      if (!accepted) {
        if (state.runner_host && sent.task_id) refused.push_back(*sent.task_id);
        forget_run(state, db, sent);
      } else if (is_final_status(sent.report.status)) {
        forget_run(state, db, sent);
      } else {
        (void)db.execute("UPDATE connector_runs SET last_status = ?2, last_report_at = ?3 WHERE remote_id = ?1",
                         sent.run_id, sent.report.status, now);
      }
    }
  });
  for (int64_t task : refused) withdraw_run_entries(*core, task);
  auto cancelling = cancel_connector_tasks(core, refused);
  co_await std::move(cancelling);
  co_return std::nullopt;
}

}  // namespace pellakin::connector
