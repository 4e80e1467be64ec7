#include "engine/src/core/approval_expiry.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::core {

Approval map_approval_row(const sqlite::Statement& row) {
  Approval a;
  a.id = row.int64(0);
  a.agent_id = row.text(1);
  a.thread_id = row.opt_int64(2);
  a.kind = row.text(3);
  a.title = row.text(4);
  a.detail = row.text(5);
  if (auto parsed = json::parse(row.text(6)); parsed && parsed->is_array()) {
    for (const auto& o : *parsed) {
      if (!o.is_string()) {
        a.options.clear();
        break;
      }
      a.options.push_back(o.get<std::string>());
    }
  }
  a.status = row.text(7);
  a.answer = row.opt_text(8);
  a.created_at = row.int64(9);
  a.resolved_at = row.opt_int64(10);
  return a;
}

Result<std::vector<Approval>> expire_approvals(Core& core, std::string_view extra_sql,
                                               const std::vector<SqlValue>& params) {
  std::string sql = fmt::format(
      "UPDATE approvals SET status = 'expired', resolved_at = ?1 WHERE status = 'pending' {} RETURNING {}", extra_sql,
      APPROVAL_COLUMNS);
  auto rows = core.with_db([&](sqlite::Database& db) -> Result<std::vector<Approval>> {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, now_unix_ms()); !b) return std::unexpected(b.error());
    int index = 2;
    for (const auto& p : params) {
      auto b = std::visit([&](const auto& v) { return st->bind(index, v); }, p);
      if (!b) return std::unexpected(b.error());
      ++index;
    }
    std::vector<Approval> out;
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      out.push_back(map_approval_row(*st));
    }
    return out;
  });
  if (!rows) return rows;
  std::vector<OneShotSender<ApprovalOutcome>> waiters;
  core.approval_waiters.with([&](auto& map) {
    for (const auto& a : *rows) {
      auto it = map.find(a.id);
      if (it == map.end()) continue;
      waiters.push_back(std::move(it->second));
      map.erase(it);
    }
  });
  for (auto& w : waiters) w.send(ApprovalOutcome{ApprovalOutcome::Kind::closed, {}});
  for (const auto& a : *rows) emit_event_json(core, events::approval, approval_json(a));
  return rows;
}

}  // namespace pellakin::core
