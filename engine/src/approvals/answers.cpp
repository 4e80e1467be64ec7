#include "engine/src/approvals/answers.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/record/record_fields.hpp"
#include "base/sqlite/collect_rows.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/permission.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::approvals {
namespace {

constexpr std::size_t kMaxAnswerBytes = 32768;

bool is_ascii_space_or_punct(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126) ||
         (c >= 9 && c <= 13) || c == 32;
}

std::string read_rule_kind(sqlite::Database& db, int64_t id) {
  auto v = db.query_value<std::string>("SELECT rule_kind FROM approvals WHERE id = ?1", id);
  return v && *v ? **v : std::string();
}

struct Decided {
  std::string status;
  std::optional<std::string> stored_answer;
  ApprovalOutcome outcome;
};

constexpr record::Field<ApprovalRule> approval_rule_fields[] = {
    {"id", &ApprovalRule::id},      {"agentId", &ApprovalRule::agent_id},
    {"tool", &ApprovalRule::tool},  {"createdAt", &ApprovalRule::created_at},
};

}  // namespace

bool offers_confirm(const std::vector<std::string>& options) {
  for (const auto& o : options)
    if (o == "confirm") return true;
  return false;
}

bool is_typed_confirm(std::string_view answer) {
  std::string_view rest = text::trim(answer);
  for (;;) {
    std::string_view before = rest;
    while (!rest.empty() && is_ascii_space_or_punct(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    while (!rest.empty() && is_ascii_space_or_punct(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
    rest = text::trim(rest);
    if (rest == before) break;
  }
  return rest.size() == 7 && text::ascii_lower(rest) == "confirm";
}

Result<Approval> answer_approval_row(core::Core& core, int64_t id, std::string_view decision,
                                     std::optional<std::string> answer, bool remember) {
  install_approval_hooks();
  std::string trimmed = answer ? std::string(text::trim(*answer)) : std::string();
  std::optional<SessionGrant> grant;
  ApprovalOutcome outcome;
  auto answered = core.with_db([&](sqlite::Database& db) -> Result<Approval> {
    auto st = db.prepare(fmt::format("SELECT {} FROM approvals WHERE id = ?1", APPROVAL_COLUMNS));
    if (!st) return fail(st.error().message);
    if (auto b = st->bind(1, id); !b) return fail(b.error().message);
    auto has = st->step();
    if (!has) return fail(has.error().message);
    if (!*has) return fail("Approval not found");
    auto current = map_approval_row(*st);
    if (!current) return fail(current.error().message);
    st->reset();
    if (current->status != "pending") return fail("Approval is not pending");
    bool is_question = current->kind == "question";

    if (current->kind.starts_with("computer")) {
      if (remember || decision == "allow_session") return fail("Computer actions cannot be remembered");
      if (current->kind == "computer_danger" && decision == "allow" && offers_confirm(current->options) &&
          !is_typed_confirm(trimmed)) {
        return fail(fmt::format("Say or type \"{}\" to allow this action", "confirm"));
      }
    }
    Decided d;
    if (decision == "deny") {
      d = {"denied", std::nullopt, {ApprovalOutcome::Kind::deny, {}}};
    } else if (decision == "allow" || decision == "allow_session") {
      if (is_question) return fail("A question takes an answer");
      d = {"allowed", std::nullopt, {ApprovalOutcome::Kind::allow, {}}};
    } else if (decision == "answer") {
      if (!is_question) return fail("Only a question takes an answer");
      if (trimmed.empty()) return fail("Answer is required");
      if (trimmed.size() > kMaxAnswerBytes) return fail("Answer is too long");
      d = {"answered", rt::redact_secrets(trimmed), {ApprovalOutcome::Kind::answer, trimmed}};
    } else {
      return fail(fmt::format("Unknown decision: {}", text::quoted_value(decision)));
    }

    int64_t now = now_unix_ms();
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    auto upd = db.prepare(fmt::format(
        "UPDATE approvals SET status = ?2, answer = ?3, resolved_at = ?4 WHERE id = ?1 AND status = 'pending' "
        "RETURNING {}",
        APPROVAL_COLUMNS));
    if (!upd) return fail(upd.error().message);
    if (auto b = upd->bind_all(id, d.status, d.stored_answer, now); !b) return fail(b.error().message);
    auto row_step = upd->step();
    if (!row_step) return fail(row_step.error().message);
    if (!*row_step) return fail("Approval is not pending");  // the transaction rolls back
    auto after = map_approval_row(*upd);
    if (!after) return fail(after.error().message);
    if (auto rest = upd->step(); !rest) return fail(rest.error().message);

    std::string rule_kind = read_rule_kind(db, id);
    bool tool_like = (after->kind == "tool" || after->kind == "file") && !is_command_rule_kind(rule_kind);
    if (remember && decision == "allow") {
      sqlite::Result<int> inserted = 0;
      if (after->kind == "command" && after->command_prefix) {
        inserted = db.execute(
            "INSERT OR IGNORE INTO approval_rules (agent_id, tool, created_at, kind) VALUES (?1, ?2, ?3, ?4)",
            after->agent_id, "$ " + *after->command_prefix, now, "command-prefix");
      } else if (tool_like) {
        inserted = db.execute(
            "INSERT OR IGNORE INTO approval_rules (agent_id, tool, created_at, kind) "
            "VALUES (?1, ?2, ?3, (SELECT rule_kind FROM approvals WHERE id = ?4))",
            after->agent_id, after->title, now, id);
      }
      if (!inserted) return fail(inserted.error().message);
    }
    if (decision == "allow_session") {
      if (after->kind == "command" && after->command_prefix) {
        grant = SessionGrant{after->thread_id, after->agent_id, *after->command_prefix, "command-prefix"};
      } else if (after->kind == "command") {
        grant = SessionGrant{after->thread_id, after->agent_id, after->detail, "command-exact"};
      } else if (tool_like) {
        grant = SessionGrant{after->thread_id, after->agent_id, after->title, rule_kind};
      }
    }
    if (auto c = tx->commit(); !c) {
      grant.reset();
      return fail(c.error().message);
    }
    // Only a committed answer grants anything.
    if (grant) add_session_grant(std::move(*grant));
    outcome = d.outcome;
    return std::move(*after);
  });
  if (!answered) return answered;

  auto waiter = core.approval_waiters.with([&](auto& map) -> std::optional<core::OneShotSender<ApprovalOutcome>> {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    auto sender = std::move(it->second);
    map.erase(it);
    return sender;
  });
  if (waiter) waiter->send(std::move(outcome));
  announce_approval(core, *answered);
  core::report_approval_resolved(core, answered->id, answered->status, answered->answer);
  return answered;
}

Result<std::vector<Approval>> list_approvals(core::Core& core, const std::optional<std::string>& agent_id,
                                             const std::optional<std::string>& status) {
  std::string wanted = status.value_or("pending");
  if (wanted != "all" && wanted != "pending" && wanted != "allowed" && wanted != "denied" && wanted != "answered" &&
      wanted != "expired") {
    return failf("Unknown approval status: {}", text::quoted_value(wanted));
  }
  return core.with_db([&](sqlite::Database& db) -> Result<std::vector<Approval>> {
    auto st = db.query(fmt::format("SELECT {} FROM approvals WHERE (?1 IS NULL OR agent_id = ?1) AND (?2 = 'all' OR "
                                   "status = ?2) ORDER BY id DESC LIMIT ?3",
                                   APPROVAL_COLUMNS),
                       agent_id, wanted, int64_t{200});
    if (!st) return fail(st.error().message);
    return sqlite::collect_rows(*st, map_approval_row);
  });
}

Json approval_rule_json(const ApprovalRule& rule) {
  return record::to_json<ApprovalRule>(rule, approval_rule_fields);
}

Result<std::vector<ApprovalRule>> list_approval_rules(core::Core& core, std::string_view agent_id) {
  return core.with_db([&](sqlite::Database& db) -> Result<std::vector<ApprovalRule>> {
    auto st = db.query("SELECT id, agent_id, tool, created_at FROM approval_rules WHERE agent_id = ?1 ORDER BY id",
                       agent_id);
    if (!st) return fail(st.error().message);
    return sqlite::collect_rows(*st, [](const sqlite::Statement& row) {
      return ApprovalRule{row.int64(0), row.text(1), row.text(2), row.int64(3)};
    });
  });
}

Status delete_approval_rule(core::Core& core, int64_t id) {
  auto r = core.with_db([&](sqlite::Database& db) { return db.execute("DELETE FROM approval_rules WHERE id = ?1", id); });
  if (!r) return fail(r.error().message);
  return {};
}

}  // namespace pellakin::approvals
