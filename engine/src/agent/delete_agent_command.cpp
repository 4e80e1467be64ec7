#include "engine/src/agent/delete_agent_command.hpp"
#include "engine/src/telegram/bot_loop.hpp"
#include "engine/src/telegram/telegram_settings.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "base/sqlite/column.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent/session_cleanup.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/approvals/permission.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/coding_git/checkpoint_prune.hpp"
#include "engine/src/coding_git/process_tree.hpp"
#include "engine/src/coding_git/terminals.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/pending_run_queue.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/src/vault/vault_names.hpp"
#include "engine/src/vault/vault_rows.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::agent {
namespace {

std::vector<int64_t> del_id_column(core::Core& core, std::string_view sql, std::string_view agent_id) {
  return core.with_db([&](sqlite::Database& db) {
    return sqlite::query_column<int64_t>(db, sql, agent_id).value_or(std::vector<int64_t>());
  });
}

// Live runs: their stop signals dropped (which tells each to stop), their steering inputs
// closed, then every child program of the agent's runs killed, so that none outlives its agent.
void del_stop_live_runs(core::Core& core, const std::string& agent_id) {
  auto running = del_id_column(core, "SELECT id FROM tasks WHERE agent_id = ?1 AND status = 'running'", agent_id);
  std::vector<core::LiveTurn> dropped;
  core.live_turns.with([&](auto& map) {
    for (int64_t id : running) {
      if (auto node = map.extract(id)) dropped.push_back(std::move(node.mapped()));
    }
  });
  dropped.clear();
  std::vector<core::SteerEntry> inputs;
  core.steer_channels.with([&](auto& map) {
    for (int64_t id : running) {
      if (auto node = map.extract(fmt::format("{}#{}", agent_id, id))) inputs.push_back(std::move(node.mapped()));
    }
  });
  inputs.clear();
  run::end_agent_children(core, agent_id);
}

void del_kill_terminals(const std::string& agent_id) {
  std::vector<uint32_t> shells;
  {
    auto held = coding_git::lock_global_list_b();
    auto& list = coding_git::open_terminals(held);
    for (const auto& t : list) {
      if (t && t->agent_id == agent_id) shells.push_back(t->pid);
    }
    std::erase_if(list, [&](const auto& t) { return t && t->agent_id == agent_id; });
  }
  if (!shells.empty()) coding_git::pids_of_processes(shells);
}

// Another agent whose id begins with the same 8 characters would be handed the same names.
bool del_prefix_shared(core::Core& core, const std::string& agent_id) {
  auto shared = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM agents WHERE id <> ?1 AND upper(substr(id, 1, 8)) = upper(substr(?1, 1, 8)))",
        agent_id);
  });
  // When it cannot be told, nothing is removed that might be another agent's.
  return !shared || shared->value_or(1) != 0;
}

rt::Task<Status> del_vault_cleanup(core::CorePtr core, std::string agent_id) {
  auto names = core->with_db([&](sqlite::Database& db) {
    return sqlite::query_column<std::string>(db, "SELECT name FROM agent_vault WHERE agent_id = ?1", agent_id);
  });
  if (!names) co_return fail(db::sql_error_text(names.error()));
  std::vector<std::string> own;
  for (const auto& name : *names) {
    if (!vault::is_scoped_vault_name(name)) continue;
    if (vault::handoff_secret_name(agent_id, std::string_view(name).substr(12)) == name) own.push_back(name);
  }
  if (own.empty()) co_return Status{};
  if (del_prefix_shared(*core, agent_id)) {
    for (const auto& name : own) {
      std::fprintf(stderr, "error: handoff %s not removed on agent delete: another agent's id has the same prefix\n",
                   name.c_str());
    }
    co_return Status{};
  }
  // The store may be a keychain program: asked on the blocking pool, with no lock held.
  auto store = vault::vault_store(*core);
  auto remove_job = [store, own] {
    if (!store || !store->status().available) return;
    for (const auto& name : own) {
      if (auto r = store->remove(name); !r) {
        std::fprintf(stderr, "error: handoff %s not removed on agent delete: %s\n", name.c_str(), r.error().c_str());
      }
    }
  };
  auto removing = rt::run_blocking(std::move(remove_job));
  (void)co_await std::move(removing);
  auto rows = core->with_db([&](sqlite::Database& db) -> Status {
    for (const auto& name : own) {
      if (auto r = db.execute("DELETE FROM vault_entries WHERE name = ?1 AND source = 'handoff'", name); !r)
        return fail(db::sql_error_text(r.error()));
      if (auto r = db.execute("DELETE FROM agent_vault WHERE agent_id = ?1 AND name = ?2", agent_id, name); !r)
        return fail(db::sql_error_text(r.error()));
    }
    return {};
  });
  co_return rows;
}

// The agent's bulk rows go first in short statements: one cascade over all of them holds the
// database (and every other command) for as long as it takes. Between two statements the task
// steps aside for a moment, since a lock taken again at once would never reach its waiters.
// What is left, and every other table, goes with the row.
rt::Task<void> del_remove_bulk_rows(core::CorePtr core, std::string agent_id) {
  constexpr int64_t kBatch = 2000;
  for (std::string_view sql : {"DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE agent_id = ?1 LIMIT ?2)",
                               "DELETE FROM tasks WHERE id IN (SELECT id FROM tasks WHERE agent_id = ?1 LIMIT ?2)"}) {
    for (;;) {
      auto n = core->with_db([&](sqlite::Database& db) { return db.execute(sql, agent_id, kBatch); });
      if (!n || *n < kBatch) break;
      auto pause = rt::sleep_for(std::chrono::milliseconds(1));
      co_await std::move(pause);
    }
  }
}

void del_switch_off_telegram(core::Core& core, const std::string& agent_id) {
  bool was_bound = core.with_db([&](sqlite::Database& db) {
    auto bound = db::read_setting(db, "telegram_agent");
    if (!bound || !*bound || **bound != agent_id) return false;
    (void)db::write_setting(db, "telegram_agent", "");
    (void)db::write_setting(db, "telegram_enabled", "false");
    return true;
  });
  if (!was_bound) return;
  telegram::stop_telegram_bot(core);
  telegram::set_telegram_error(core, std::nullopt);
  telegram::telegram_status(core);
}

}  // namespace

rt::Task<Status> delete_agent_body(core::CorePtr core, std::string id) {
  auto channel_ids = del_id_column(*core, "SELECT channel_id FROM channel_members WHERE agent_id = ?1", id);
  kill_agent_warm_processes(*core, id);

  // The run loop ends (with the runs it started) before anything it could still touch goes; a
  // deferred one never starts.
  core::forget_deferred_run_queue(*core, id);
  auto stop_loop = core->run_loop_stops.with([&](auto& map) {
    std::function<void()> f;
    if (auto node = map.extract(id)) f = std::move(node.mapped());
    return f;
  });
  auto wake = core->run_loop_notifiers.with([&](auto& map) {
    std::shared_ptr<core::Notify> n;
    if (auto node = map.extract(id)) n = std::move(node.mapped());
    return n;
  });
  if (stop_loop) {
    auto join_job = [stop_loop] { stop_loop(); };
    auto joining = rt::run_blocking(std::move(join_job));
    (void)co_await std::move(joining);
  }

  approvals::expire_approvals(*core, approvals::ApprovalFilter::of_agent(id));
  clear_usage_hold(*core, id);
  core->held_task_lists.with([&](auto& map) { map.erase(id); });
  del_stop_live_runs(*core, id);

  auto agent = core::get_agent(*core, id);
  if (agent) {
    auto checkpointed = del_id_column(
        *core, "SELECT id FROM tasks WHERE agent_id = ?1 AND (checkpoint_before IS NOT NULL OR checkpoint_after IS NOT NULL)",
        id);
    if (!checkpointed.empty()) {
      auto dropping = coding_git::drop_task_checkpoints(core, *agent, std::nullopt, std::move(checkpointed));
      co_await std::move(dropping);
    }
  }
  approvals::clear_session_grants(id);
  del_kill_terminals(id);

  auto vault_cleanup = del_vault_cleanup(core, id);
  if (auto r = co_await std::move(vault_cleanup); !r) co_return r;

  auto trimming = del_remove_bulk_rows(core, id);
  co_await std::move(trimming);
  // The row goes last: a delete cut off before it (a stop, a failed write) leaves the agent listed,
  // to be deleted again, never files of an agent that is gone.
  if (agent) {
    if (auto dir = chat::attachments_dir(core->data_dir, id)) {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);  // links inside are removed, never followed
    }
    sandbox::remove_cache_layers(core->data_dir.string(), id);
  }
  auto deleted = core->with_db([&](sqlite::Database& db) { return db.execute("DELETE FROM agents WHERE id = ?1", id); });
  if (!deleted) co_return fail(db::sql_error_text(deleted.error()));
  core->with_db([&](sqlite::Database& db) { (void)db::delete_setting(db, fmt::format("composio.agent.{}", id)); });
  if (auto r = core::report_agent_channels_move_on(*core, channel_ids); !r) co_return r;
  core::report_agent_steps_orphaned(*core);
  del_switch_off_telegram(*core, id);
  wake.reset();
  co_return Status{};
}

rt::Task<dispatch::CommandReply> delete_agent_command(dispatch::CommandContext ctx, dispatch::TextIdRequest r) {
  auto body = delete_agent_body(ctx.core, std::move(r.id));
  auto done = co_await std::move(body);
  co_return dispatch::take_unit_reply(done);
}

}  // namespace pellakin::agent
