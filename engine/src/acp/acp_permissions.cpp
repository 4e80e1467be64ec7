#include "engine/src/acp/acp_permissions.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/approvals/thread_choice.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::acp {
namespace {


std::optional<Json> pick_option(const Json& options, std::string_view kind) {
  if (!options.is_array()) return std::nullopt;
  for (const auto& option : options) {
    if (!option.is_object()) continue;
    auto k = option.find("kind");
    if (k == option.end() || !k->is_string() || k->get<std::string>() != kind) continue;
    // The first option of the kind decides: without an id the next kind is tried.
    auto id = option.find("optionId");
    if (id == option.end()) return std::nullopt;
    return *id;
  }
  return std::nullopt;
}

rt::Task<core::ApprovalOutcome> owner_answer(core::CorePtr core, int64_t id,
                                             core::OneShotReceiver<core::ApprovalOutcome>& answer) {
  auto receiver = std::move(answer);
  co_return co_await approvals::wait_approval_answer(std::move(core), id, std::move(receiver));
}

PermissionVerdict verdict_of(const core::ApprovalOutcome& outcome) {
  using K = core::ApprovalOutcome::Kind;
  switch (outcome.kind) {
    case K::allow:
      return PermissionVerdict::Allow;
    case K::deny:
    case K::timed_out:
      return PermissionVerdict::Reject;
    case K::answer:
    case K::closed:
      break;
  }
  return PermissionVerdict::Cancel;
}

}  // namespace

Json cancelled_outcome() {
  Json inner = Json::object();
  inner["outcome"] = "cancelled";
  Json out = Json::object();
  out["outcome"] = std::move(inner);
  return out;
}

Json build_permission_outcome(std::string_view access, const std::optional<std::string>& kind, const Json& options,
                              bool cancelled) {
  if (cancelled) return cancelled_outcome();
  bool allow;
  if (access == "readonly") {
    allow = false;
  } else if (access == "edit") {
    allow = kind && (*kind == "read" || *kind == "edit" || *kind == "search" || *kind == "think");
  } else {
    allow = true;
  }
  const std::string_view first = allow ? "allow_once" : "reject_once";
  const std::string_view second = allow ? "allow_always" : "reject_always";
  auto id = pick_option(options, first);
  if (!id) id = pick_option(options, second);
  if (!id) return cancelled_outcome();
  Json inner = Json::object();
  inner["outcome"] = "selected";
  inner["optionId"] = std::move(*id);
  Json out = Json::object();
  out["outcome"] = std::move(inner);
  return out;
}

approvals::PermissionVerdict ask_owner_for_agent_action(core::Core& core, std::string_view agent_id, int64_t task_id,
                                                        approvals::ApprovalRequest request) {
  auto thread = core.with_db(
      [&](sqlite::Database& db) { return approvals::running_task_thread(db, agent_id, task_id); });
  return approvals::handle_permission_request(core, agent_id, thread, std::move(request));
}

rt::Task<PermissionVerdict> wait_owner_answer(approvals::PermissionVerdict decision, AcpClient& client) {
  if (auto* now = std::get_if<Json>(&decision)) {
    const Json* behavior = nullptr;
    if (now->is_object()) {
      auto r = now->find("result");
      if (r != now->end() && r->is_object()) {
        auto b = r->find("behavior");
        if (b != r->end()) behavior = &*b;
      }
    }
    co_return behavior && behavior->is_string() && behavior->get<std::string>() == "allow" ? PermissionVerdict::Allow
                                                                                          : PermissionVerdict::Reject;
  }
  auto* pending = std::get_if<approvals::PendingApproval>(&decision);
  if (!pending) co_return PermissionVerdict::Reject;
  int64_t id = pending->id;
  PermissionVerdict verdict = PermissionVerdict::Cancel;
  if (client.exit_status) {
    verdict = verdict_of(co_await owner_answer(client.core, id, pending->answer));
  } else {
    auto answering = owner_answer(client.core, id, pending->answer);
    auto exiting = acp_exit_watch(client);
    auto raced = rt::race(std::move(answering), std::move(exiting));
    auto r = co_await std::move(raced);
    if (r.index() == 0) {
      verdict = verdict_of(std::get<0>(r));
    } else {
      // The program is gone: nobody is left to act on an answer.
      approvals::expire_approvals(*client.core, approvals::ApprovalFilter::approval(id));
    }
  }
  client.last_activity = Clock::now();
  co_return verdict;
}

}  // namespace pellakin::acp
