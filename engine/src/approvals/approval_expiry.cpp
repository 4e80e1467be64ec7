#include "engine/src/approvals/approval_expiry.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/core/clock.hpp"
#include "base/sqlite/row_values.hpp"
#include "engine/src/approvals/command_prefix.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::approvals {
namespace {

std::string_view kind_sql(ApprovalFilter::Kind kind) {
  using enum ApprovalFilter::Kind;
  switch (kind) {
    case all:
      return "";
    case id:
      return "AND id = ?2";
    case agent:
      return "AND agent_id = ?2";
    case agent_outside_workflows:
      return "AND agent_id = ?2 AND id NOT IN (SELECT approval_id FROM workflow_steps WHERE approval_id IS NOT NULL)";
    case agent_thread_outside_workflows:
      return "AND agent_id = ?2 AND thread_id IS ?3 AND id NOT IN "
             "(SELECT approval_id FROM workflow_steps WHERE approval_id IS NOT NULL)";
  }
  return "AND 0";
}

std::string filter_sql(const ApprovalFilter& f) {
  std::string sql(kind_sql(f.kind));
  if (f.spared_kind) sql += " AND kind IS NOT ?4";
  return sql;
}

sqlite::Result<void> bind_filter(sqlite::Statement& st, const ApprovalFilter& f) {
  if (f.spared_kind) {
    if (auto b = st.bind(4, *f.spared_kind); !b) return b;
  }
  using enum ApprovalFilter::Kind;
  switch (f.kind) {
    case all:
      return {};
    case id:
      return st.bind(2, f.id);
    case agent:
    case agent_outside_workflows:
      return st.bind(2, f.agent_id);
    case agent_thread_outside_workflows: {
      if (auto b = st.bind(2, f.agent_id); !b) return b;
      if (f.thread_id) return st.bind(3, *f.thread_id);
      return st.bind(3, nullptr);
    }
  }
  return {};
}

}  // namespace

sqlite::Result<Approval> map_approval_row(const sqlite::Statement& row) {
  namespace r = sqlite::row;
  Approval a;
  std::string options_json;
  r::Reader read{row};
  read(a.id, r::integer, 0);
  read(a.agent_id, r::text, 1);
  read(a.thread_id, r::opt_integer, 2);
  read(a.kind, r::text, 3);
  read(a.title, r::text, 4);
  read(a.detail, r::text, 5);
  read(options_json, r::text, 6);
  read(a.status, r::text, 7);
  read(a.answer, r::opt_text, 8);
  read(a.created_at, r::integer, 9);
  read(a.resolved_at, r::opt_integer, 10);
  if (read.error) return std::unexpected(*read.error);
  if (auto parsed = json::parse(options_json); parsed && parsed->is_array()) {
    for (const auto& o : *parsed) {
      if (!o.is_string()) {
        a.options.clear();
        break;
      }
      a.options.push_back(o.get<std::string>());
    }
  }
  return approval_with_command_prefix(std::move(a));
}

void expire_held_card(core::Core& core, int64_t approval_id) {
  expire_approvals(core, ApprovalFilter::approval(approval_id));
}

void install_approval_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::set_chat_approval_expiry([](core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id) {
      // A card held for the owner's word on another agent's task is no run's of this chat: it stays.
      expire_approvals(core, ApprovalFilter::of_chat_outside_workflows(std::string(agent_id), thread_id)
                                 .sparing(std::string(kHeldMessageKind)));
    });
    core::set_held_card_expiry(expire_held_card);
  });
}

std::vector<Approval> expire_approvals(core::Core& core, const ApprovalFilter& filter) {
  std::string sql = fmt::format(
      "UPDATE approvals SET status = 'expired', resolved_at = ?1 WHERE status = 'pending' {} RETURNING {}",
      filter_sql(filter), APPROVAL_COLUMNS);
  std::vector<Approval> rows;
  std::vector<int64_t> woken;  // every changed row whose id could be read
  core.with_db([&](sqlite::Database& db) {
    // Mostly nothing is pending: a read answers then, without the write lock (a failed read
    // leaves the update to decide).
    {
      auto pending = db.prepare(
          fmt::format("SELECT EXISTS(SELECT 1 FROM approvals WHERE status = 'pending' {})", filter_sql(filter)));
      if (pending && bind_filter(*pending, filter)) {
        if (auto row = pending->step(); row && *row && pending->int64(0) == 0) return;
      }
    }  // let go before the update, so its read ends here
    auto st = db.prepare(sql);
    if (!st) return;
    if (!st->bind(1, now_unix_ms()) || !bind_filter(*st, filter)) return;
    // The update is done by the first step; a row that does not read is skipped, not the rest.
    for (;;) {
      auto has = st->step();
      if (!has || !*has) break;
      auto id = sqlite::row::integer(*st, 0);
      if (!id) continue;
      woken.push_back(*id);
      if (auto a = map_approval_row(*st)) rows.push_back(std::move(*a));
    }
  });
  std::vector<core::OneShotSender<ApprovalOutcome>> waiters;
  core.approval_waiters.with([&](auto& map) {
    for (int64_t id : woken) {
      auto it = map.find(id);
      if (it == map.end()) continue;
      waiters.push_back(std::move(it->second));
      map.erase(it);
    }
  });
  for (auto& w : waiters) w.send(ApprovalOutcome{ApprovalOutcome::Kind::closed, {}});
  std::set<std::string> agents;
  for (const auto& a : rows) {
    core::emit_event_json(core, core::events::approval, approval_json(a));
    agents.insert(a.agent_id);
  }
  for (const auto& id : agents)
    if (auto agent = core::get_agent(core, id)) core::emit_agent_event(core, *agent);
  for (const auto& a : rows) core::report_approval_resolved(core, a.id, a.status, a.answer);
  return rows;
}

}  // namespace pellakin::approvals
