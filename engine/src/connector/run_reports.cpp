#include "engine/src/connector/run_reports.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/sqlite/row_values.hpp"
#include "base/text/iso_timestamp.hpp"
#include "engine/src/pipeline/text_cut.hpp"

namespace pellakin::connector {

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
    Json o = Json::object();
    o["id"] = r.id;
    o["status"] = r.status;
    o["answer"] = r.answer ? Json(*r.answer) : Json(nullptr);
    o["error"] = r.error ? Json(*r.error) : Json(nullptr);
    o["cost_usd"] = r.cost_usd && std::isfinite(*r.cost_usd) ? Json(*r.cost_usd) : Json(nullptr);
    o["duration_ms"] = r.duration_ms ? Json(*r.duration_ms) : Json(nullptr);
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
  namespace r = sqlite::row;
  CostReportRow row;
  r::Reader read{st, std::nullopt};
  read(row.task_id, r::integer, 0);
  read(row.agent, r::text, 1);
  read(row.kind, r::text, 2);
  read(row.ts, r::integer, 3);
  read(row.usage.input_tokens, r::integer, 4);
  read(row.usage.cache_read_tokens, r::integer, 5);
  read(row.usage.cache_write_5m_tokens, r::integer, 6);
  read(row.usage.cache_write_1h_tokens, r::integer, 7);
  read(row.usage.output_tokens, r::integer, 8);
  read(row.usage.context_tokens, r::opt_integer, 9);
  read(row.usage.cold_start, r::flag, 10);
  if (read.error) return std::unexpected(*read.error);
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
