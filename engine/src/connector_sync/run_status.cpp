#include "engine/src/connector_sync/run_status.hpp"

#include <algorithm>

#include "engine/src/pipeline/text_cut.hpp"

namespace pellakin::connector {
namespace {

bool heartbeat_due(const ConnectorRunRow& row, std::string_view status, int64_t now, int64_t heartbeat) {
  return row.last_status != status || now - row.last_report_at >= heartbeat;
}

std::optional<RunReport> waiting_limit_report(const RunStatusInput& in, const pipeline::TaskLimit& limit) {
  if (!heartbeat_due(in.row, "waiting_limit", in.now_ms, heartbeat_ms(in.lease_seconds))) return std::nullopt;
  auto report = new_run_report(in.row.remote_id, "waiting_limit");
  report.limit = RunLimit{limit.kind, limit.resets_at};
  return report;
}

std::optional<RunReport> by_task_status(const RunStatusInput& in) {
  const auto& out = *in.outcome;
  const auto& id = in.row.remote_id;
  if (out.status == "done") {
    if (!out.answer && in.done_for_ms < 3'000) return std::nullopt;
    auto report = new_run_report(id, "done");
    report.answer = out.answer ? pipeline::truncate_with_ellipsis(*out.answer, 99'000) : "(no answer)";
    report.cost_usd = out.cost_usd;
    report.duration_ms = out.duration_ms;
    return report;
  }
  if (out.status == "failed") {
    if (in.restarted) return failed_run_report(id, "instance_restarted");
    auto report = failed_run_report(id, out.error.value_or("Task failed"));
    report.cost_usd = out.cost_usd;
    report.duration_ms = out.duration_ms;
    return report;
  }
  if (out.status == "queued") {
    if (!out.limit) return std::nullopt;
    return waiting_limit_report(in, *out.limit);
  }
  if (out.status == "running") {
    if (in.row.last_status == "running" && in.now_ms - in.row.last_report_at < heartbeat_ms(in.lease_seconds))
      return std::nullopt;
    return new_run_report(id, "running");
  }
  if (out.status == "cancelled") return new_run_report(id, "cancelled");
  return std::nullopt;
}

}  // namespace

int64_t heartbeat_ms(int64_t lease_seconds) { return std::max<int64_t>(lease_seconds, 3) * 1000 / 3; }

std::optional<RunReport> connector_run_status(const RunStatusInput& in) {
  if (in.row.fail_reason) return failed_run_report(in.row.remote_id, *in.row.fail_reason);
  if (!in.outcome) return failed_run_report(in.row.remote_id, in.restarted ? "instance_restarted" : "task_missing");
  auto report = by_task_status(in);
  if (!report) return report;
  const auto& out = *in.outcome;
  report->log_tail = out.log_tail;
  report->continued_from_summary = out.continued_from_summary;
  if (report->status == "done" || report->status == "failed") report->usage = out.usage;
  if (is_final_status(report->status)) report->result = in.result;
  return report;
}

}  // namespace pellakin::connector
