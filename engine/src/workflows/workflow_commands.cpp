#include "engine/src/workflows/workflow_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/agent/task_stop.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/workflows/workflow_engine.hpp"
#include "engine/src/workflows/workflow_save.hpp"

namespace pellakin::workflows {
namespace {

using dispatch::BlockingJob;
using dispatch::CommandReply;

struct OpenStepRef {
  std::optional<int64_t> task_id, approval_id;
  std::optional<std::string> task_status, agent_id;
  std::optional<int64_t> thread_id;
};

void close_open_step(core::Core& core, const OpenStepRef& s) {
  if (s.task_id && s.task_status) {
    if (*s.task_status == "running") {
      (void)agent::stop_running_task(core, *s.task_id);
    } else if (*s.task_status == "queued") {
      (void)agent::cancel_queued_task(core, *s.task_id);
    }
  }
  if (s.approval_id) approvals::expire_approvals(core, approvals::ApprovalFilter::approval(*s.approval_id));
}

}  // namespace

Result<WorkflowRun> cancel_workflow_run_tx(core::Core& core, int64_t run_id) {
  std::vector<OpenStepRef> open;
  auto cancelled = core.with_db([&](sqlite::Database& db) -> Result<WorkflowRun> {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    auto run = load_workflow_run(db, run_id);
    if (!run) return fail(run.error().message);
    if (!*run) return fail("Unknown workflow run");
    auto st = db.query(
        "SELECT s.task_id, s.approval_id, t.status, t.agent_id, t.thread_id FROM workflow_steps s LEFT JOIN tasks t ON "
        "t.id = s.task_id WHERE s.run_id = ?1 AND s.status IN ('pending', 'running', 'waiting')",
        run_id);
    if (!st) return fail(st.error().message);
    for (;;) {
      auto has = st->step();
      if (!has) return fail(has.error().message);
      if (!*has) break;
      auto opt_int = [&](int c) { return st->is_null(c) ? std::nullopt : std::optional<int64_t>(st->int64(c)); };
      open.push_back(OpenStepRef{opt_int(0), opt_int(1), st->opt_text(2), st->opt_text(3), opt_int(4)});
    }
    auto ended = finish_workflow_run(db, run_id, "cancelled", std::nullopt);
    if (!ended) return fail(ended.error().message);
    if (!*ended) return fail("Run is not active");
    if (auto r = db.execute("UPDATE workflow_steps SET status = 'skipped', finished_at = ?2 WHERE run_id = ?1 AND "
                            "status IN ('pending', 'running', 'waiting')",
                            run_id, now_unix_ms());
        !r)
      return fail(r.error().message);
    auto after = load_workflow_run(db, run_id);
    if (!after) return fail(after.error().message);
    if (!*after) return fail("Unknown workflow run");
    if (auto c = tx->commit(); !c) return fail(c.error().message);
    return std::move(**after);
  });
  if (!cancelled) return cancelled;
  for (const auto& s : open) close_open_step(core, s);
  emit_workflow_run(core, run_id);
  return cancelled;
}

Result<BlockingJob> list_workflows_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return BlockingJob([core = ctx.core]() -> CommandReply {
    auto all = load_workflows(*core);
    if (!all) return std::unexpected(all.error());
    std::string out = "[";
    for (std::size_t i = 0; i < all->size(); ++i) {
      if (i) out += ',';
      out += workflow_json((*all)[i]);
    }
    return out + "]";
  });
}

Result<BlockingJob> save_workflow_command(const dispatch::CommandContext& ctx, WorkflowSave save) {
  return BlockingJob([core = ctx.core, save = std::move(save)]() -> CommandReply {
    auto saved = check_and_save_workflow(*core, save);
    if (!saved) return std::unexpected(saved.error());
    return workflow_json(*saved);
  });
}

Result<BlockingJob> delete_workflow_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  return BlockingJob([core = ctx.core, id = r.id]() -> CommandReply {
    auto active_runs = [&](sqlite::Database& db) -> Result<std::vector<int64_t>> {
      auto st = db.query("SELECT id FROM workflow_runs WHERE workflow_id = ?1 AND status IN ('running', 'waiting')", id);
      if (!st) return fail(st.error().message);
      std::vector<int64_t> ids;
      for (;;) {
        auto has = st->step();
        if (!has) return fail(has.error().message);
        if (!*has) return ids;
        ids.push_back(st->int64(0));
      }
    };
    auto runs = core->with_db([&](sqlite::Database& db) -> Result<std::vector<int64_t>> {
      auto w = load_workflow(db, id);
      if (!w) return fail(w.error().message);
      if (!*w) return fail("Unknown workflow");
      return active_runs(db);
    });
    if (!runs) return std::unexpected(runs.error());
    for (int64_t run : *runs) (void)cancel_workflow_run_tx(*core, run);
    // Runs started since the first pass are cancelled in the delete's own transaction.
    auto deleted = core->with_db([&](sqlite::Database& db) -> Status {
      auto tx = sqlite::Transaction::immediate(db);
      if (!tx) return fail(tx.error().message);
      auto again = active_runs(db);
      if (!again) return std::unexpected(again.error());
      for (int64_t run : *again)
        if (auto r = finish_workflow_run(db, run, "cancelled", std::nullopt); !r) return fail(r.error().message);
      if (auto r = db.execute("DELETE FROM workflows WHERE id = ?1", id); !r) return fail(r.error().message);
      if (auto c = tx->commit(); !c) return fail(c.error().message);
      return {};
    });
    if (!deleted) return std::unexpected(deleted.error());
    return std::string("null");
  });
}

Result<BlockingJob> run_workflow_command(const dispatch::CommandContext& ctx, dispatch::RunNowRequest r) {
  return BlockingJob([core = ctx.core, id = r.id, input = std::move(r.input)]() -> CommandReply {
    auto run = start_workflow_run(*core, id, input, RunOrigin::hand);
    if (!run) return std::unexpected(run.error());
    return json::write(workflow_run_json(*run));
  });
}

Result<BlockingJob> list_workflow_runs_command(const dispatch::CommandContext& ctx, dispatch::IdLimitRequest r) {
  const int64_t rows = r.limit ? std::clamp<int64_t>(*r.limit, 1, 200) : 50;
  return BlockingJob([core = ctx.core, id = r.id, rows]() -> CommandReply {
    return core->with_db([&](sqlite::Database& db) -> CommandReply {
      auto w = load_workflow(db, id);
      if (!w) return std::unexpected(w.error().message);
      if (!*w) return std::unexpected(std::string("Unknown workflow"));
      auto st = db.query(fmt::format("SELECT {} FROM workflow_runs WHERE workflow_id = ?1 ORDER BY id DESC LIMIT ?2",
                                     RUN_COLUMNS),
                         id, rows);
      if (!st) return std::unexpected(st.error().message);
      Json out = Json::array();
      for (;;) {
        auto has = st->step();
        if (!has) return std::unexpected(has.error().message);
        if (!*has) break;
        out.push_back(workflow_run_json(workflow_run_from_row(*st)));
      }
      return json::write(out);
    });
  });
}

Result<BlockingJob> get_workflow_run_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  return BlockingJob([core = ctx.core, id = r.id]() -> CommandReply {
    auto payload = core->with_db([&](sqlite::Database& db) { return workflow_run_payload(db, id); });
    if (!payload) return std::unexpected(payload.error().message);
    if (!*payload) return std::unexpected(std::string("Unknown workflow run"));
    return json::write(**payload);
  });
}

Result<BlockingJob> cancel_workflow_run_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  return BlockingJob([core = ctx.core, id = r.id]() -> CommandReply {
    auto run = cancel_workflow_run_tx(*core, id);
    if (!run) return std::unexpected(run.error());
    return json::write(workflow_run_json(*run));
  });
}

}  // namespace pellakin::workflows
