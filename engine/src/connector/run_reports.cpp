#include "engine/src/connector/run_reports.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "base/text/iso_timestamp.hpp"
#include "engine/src/pipeline/text_cut.hpp"

namespace pellakin::connector {
namespace {

using record::stored_only;

// The members every report has; the optional parts follow only when set.
constexpr record::Field<RunReport> report_fields[] = {
    {"id", &RunReport::id},         {"status", &RunReport::status},     {"answer", &RunReport::answer},
    {"error", &RunReport::error},   {"cost_usd", &RunReport::cost_usd}, {"duration_ms", &RunReport::duration_ms},
};

// The cost row's select list: the row's own columns, then the usage counts.
constexpr record::Field<CostReportRow> cost_row_columns[] = {
    {stored_only, &CostReportRow::task_id, 0}, {stored_only, &CostReportRow::agent, 1},
    {stored_only, &CostReportRow::kind, 2},    {stored_only, &CostReportRow::ts, 3},
};
constexpr record::Field<pipeline::RunCost> cost_usage_columns[] = {
    {stored_only, &pipeline::RunCost::input_tokens, 4},
    {stored_only, &pipeline::RunCost::cache_read_tokens, 5},
    {stored_only, &pipeline::RunCost::cache_write_5m_tokens, 6},
    {stored_only, &pipeline::RunCost::cache_write_1h_tokens, 7},
    {stored_only, &pipeline::RunCost::output_tokens, 8},
    {stored_only, &pipeline::RunCost::context_tokens, 9},
    {stored_only, &pipeline::RunCost::cold_start, 10},
};

}  // namespace

RunReport new_run_report(std::string id, std::string status) {
  RunReport report;
  report.id = std::move(id);
  report.status = std::move(status);
  return report;
}

RunReport failed_run_report(std::string id, std::string_view error) {
  auto report = new_run_report(std::move(id), "failed");
  report.error = pipeline::truncate_with_ellipsis(error, 500);
  return report;
}

bool is_final_status(std::string_view status) {
  return status == "done" || status == "failed" || status == "cancelled";
}

std::vector<Json> run_report_json(const std::vector<std::pair<std::string, RunReport>>& reports) {
  std::vector<Json> out;
  out.reserve(reports.size());
  for (const auto& [run_id, r] : reports) {
    Json o = record::to_json<RunReport>(r, report_fields);
    if (r.log_tail) o["log_tail"] = *r.log_tail;
    if (r.limit) {
      Json limit = Json::object();
      if (r.limit->kind) limit["kind"] = *r.limit->kind;
      if (r.limit->resets_at) limit["resets_at"] = text::format_utc_time_ms(*r.limit->resets_at);
      o["limit"] = std::move(limit);
    }
    if (r.usage) o["usage"] = pipeline::usage_json(r.usage);
    if (r.continued_from_summary) o["continued_from_summary"] = true;
    if (r.result) o["result"] = *r.result;
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<Json> run_learning_json(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto run_id = entry.find("run_id");
  auto text = entry.find("text");
  auto at = entry.find("at_ms");
  auto usage = entry.find("usage");
  auto warm = entry.find("warm");
  if (run_id == entry.end() || !run_id->is_string() || text == entry.end() || !text->is_string()) return std::nullopt;
  if (at == entry.end() || !at->is_number_integer()) return std::nullopt;
  if (at->is_number_unsigned() && at->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (usage == entry.end() || warm == entry.end() || !warm->is_boolean()) return std::nullopt;
  Json out = Json::object();
  out["run_id"] = *run_id;
  out["text"] = *text;
  out["at"] = text::format_utc_time_ms(at->get<int64_t>());
  out["usage"] = *usage;
  out["warm"] = *warm;
  return out;
}

sqlite::Result<CostReportRow> read_cost_report_row(const sqlite::Statement& st) {
  CostReportRow row;
  auto read = record::read_row<CostReportRow>(st, row, cost_row_columns);
  if (read) read = record::read_row<pipeline::RunCost>(st, row.usage, cost_usage_columns);
  if (!read) return std::unexpected(read.error());
  return row;
}

std::vector<Json> agent_usage_entries(const std::vector<CostReportRow>& rows) {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    Json o = Json::object();
    o["agent_id"] = row.agent;
    o["kind"] = row.kind;
    o["at"] = text::format_utc_time_ms(row.ts);
    o["usage"] = pipeline::usage_json(row.usage);
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::string> json_string_list(const std::optional<Json>& value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace pellakin::connector
