#include "engine/src/approvals/records.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/approvals/approval.hpp"
#include "engine/src/approvals/command_prefix.hpp"
#include "engine/src/approvals/truncate.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::approvals {
sqlite::Result<Approval> query_approval_row(sqlite::Statement& st) {
  auto has = st.step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(sqlite::Error{100, "Query returned no rows"});
  return map_approval_row(st);
}

Result<PendingApproval> ask_approval(core::Core& core, std::string_view agent_id, ThreadSelector thread,
                                     bool is_question, ApprovalRequest request) {
  install_approval_hooks();
  auto [sender, receiver] = core::one_shot<ApprovalOutcome>();
  Json options = Json::array();
  for (const auto& o : request.options) options.push_back(o);
  std::string options_json = json::write(options);
  std::string title = truncate_to_string(rt::redact_secrets(request.title), 200);
  std::string detail = truncate_with_byte_count(rt::redact_secrets(request.detail));
  auto stored = core.with_db([&](sqlite::Database& db) -> Result<Approval> {
    auto st = db.prepare(fmt::format(
        "INSERT INTO approvals (agent_id, thread_id, kind, title, detail, options_json, created_at, rule_kind) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) RETURNING {}",
        APPROVAL_COLUMNS));
    if (!st) return fail(st.error().message);
    if (auto b = st->bind_all(agent_id, thread.stored(), request.kind, title, detail, options_json, now_unix_ms(),
                              request.rule_kind);
        !b) {
      return fail(b.error().message);
    }
    auto row = query_approval_row(*st);
    if (!row) return fail(row.error().message);
    // Registered before the lock goes, so no answer can come before its waiter.
    core.approval_waiters.with([&](auto& map) { map[row->id] = std::move(sender); });
    return *row;
  });
  if (!stored) return std::unexpected(stored.error());
  announce_approval(core, *stored);
  return PendingApproval{stored->id, std::move(receiver), is_question};
}

rt::Task<ApprovalOutcome> wait_approval_answer(core::CorePtr core, int64_t approval_id,
                                               core::OneShotReceiver<ApprovalOutcome> answer) {
  using Clock = std::chrono::steady_clock;
  auto limit = core->approval_wait_limit.snapshot();
  auto ex = co_await rt::asio::this_coro::executor;
  auto timer = std::make_shared<rt::asio::steady_timer>(ex);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now());
  if (limit <= room) {  // a limit that overflows the clock means no deadline
    timer->expires_after(limit);
    // The expiry closes the waiter's channel, which ends the receive below.
    timer->async_wait([core, approval_id, timed_out](boost::system::error_code ec) {
      if (ec) return;
      timed_out->store(true);
      expire_approvals(*core, ApprovalFilter::approval(approval_id));
    });
  }
  auto value = co_await answer.recv();
  timer->cancel();
  // An answer that arrived wins over the deadline; the expiry of the deadline itself delivers
  // `closed`, which is this wait's time-out.
  bool closed = !value || value->kind == ApprovalOutcome::Kind::closed;
  if (closed && timed_out->load()) co_return ApprovalOutcome{ApprovalOutcome::Kind::timed_out, {}};
  if (value) co_return *value;
  co_return ApprovalOutcome{ApprovalOutcome::Kind::closed, {}};
}

Json permission_prompt_reply(const ApprovalOutcome& outcome) {
  using enum ApprovalOutcome::Kind;
  Json reply = Json::object();
  switch (outcome.kind) {
    case allow:
      reply["behavior"] = "allow";
      break;
    case deny:
    case answer:
      reply["behavior"] = "deny";
      reply["message"] = "The user denied this tool call";
      break;
    case closed:
    case timed_out:
      reply["behavior"] = "deny";
      reply["message"] = "Nobody answered this permission request";
      break;
  }
  return reply;
}

std::string question_reply_text(const ApprovalOutcome& outcome) {
  using enum ApprovalOutcome::Kind;
  switch (outcome.kind) {
    case answer:
      return outcome.answer;
    case allow:
    case deny:
      return "The user declined to answer";
    case closed:
    case timed_out:
      break;
  }
  return "No answer from the user";
}

void announce_approval(core::Core& core, const Approval& approval) {
  emit_approval_event(core, approval);
  if (auto agent = core::get_agent(core, approval.agent_id)) core::emit_agent_event(core, *agent);
}

}  // namespace pellakin::approvals
