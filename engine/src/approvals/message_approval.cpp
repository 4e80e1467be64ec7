#include "engine/src/approvals/message_approval.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "engine/src/approvals/records.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::approvals {
namespace {

using Deliver = std::move_only_function<void()>;
using Refused = std::move_only_function<void(bool withdrawn)>;

rt::Task<void> deliver_when_allowed(core::CorePtr core, int64_t approval_id, core::OneShotReceiver<ApprovalOutcome> answer,
                                    std::shared_ptr<Deliver> deliver, std::shared_ptr<Refused> refused) {
  auto waiting = wait_approval_answer(core, approval_id, std::move(answer));
  ApprovalOutcome outcome = co_await std::move(waiting);
  const bool allowed = outcome.kind == ApprovalOutcome::Kind::allow;
  if (!allowed && !*refused) co_return;
  const bool withdrawn = outcome.kind == ApprovalOutcome::Kind::closed;
  auto job = [deliver, refused, allowed, withdrawn] {
    if (allowed) (*deliver)();
    else (*refused)(withdrawn);
  };
  auto delivered = rt::run_blocking(std::move(job));
  co_await std::move(delivered);
}

}  // namespace

std::string reach_words(uint8_t gained) {
  std::string out;
  auto add = [&](ReachGrant grant, std::string_view words) {
    if (gained & grant) out += fmt::format("{}{}", out.empty() ? "" : ", ", words);
  };
  add(writes_home, "writing your home folder");
  add(reads_home, "reading your home folder");
  add(ssh_agent, "your ssh agent");
  add(credential_stores, "your credential stores");
  add(computer_use, "your screen, keyboard and mouse");
  add(other_folders, "writing folders yours cannot");
  return out;
}

std::string held_message_reply(std::string_view receiver_name, uint8_t gained) {
  const std::string why = gained & no_walls
                              ? fmt::format("{} runs without the sandbox", receiver_name)
                              : fmt::format("{}'s runs reach more than yours ({})", receiver_name, reach_words(gained));
  return fmt::format(
      "{}, so your message waits for the user's word in {}'s chat: it starts nothing until the user allows it there",
      why, receiver_name);
}

Result<int64_t> hold_queued_for_owner(const core::CorePtr& core, const agent::Agent& receiver, HeldMessage message,
                                      std::move_only_function<void()> deliver, Refused refused) {
  ApprovalRequest request;
  request.title = std::move(message.title);
  request.detail = std::move(message.detail);
  request.kind = std::string(kHeldMessageKind);
  auto pending = ask_approval(*core, receiver.id, ThreadSelector::no_thread(), false, std::move(request));
  if (!pending) return std::unexpected(pending.error());
  const int64_t id = pending->id;
  rt::spawn(deliver_when_allowed(core, id, std::move(pending->answer), std::make_shared<Deliver>(std::move(deliver)),
                                 std::make_shared<Refused>(std::move(refused))));
  return id;
}

Result<std::string> hold_for_owner(const core::CorePtr& core, const agent::Agent& receiver, uint8_t gained,
                                   HeldMessage message, std::move_only_function<void()> deliver) {
  auto held = hold_queued_for_owner(core, receiver, std::move(message), std::move(deliver), {});
  if (!held) return std::unexpected(held.error());
  return held_message_reply(receiver.name, gained);
}

run::TaskSender task_sender_of(const agent::Agent& sender, const RunReach& reach) {
  return {sender.id, reach.unread ? uint8_t{0} : reach.grants};
}

int64_t start_run_reach(core::Core& core, const agent::Agent& agent) {
  return task_sender_of(agent, run_reach(core, agent)).reach;
}

namespace {

// What the agent's running turns reached as they started, all of them; nothing where none runs.
std::optional<int64_t> running_turns_reach(core::Core& core, const std::string& agent_id) {
  std::optional<int64_t> reach;
  core.live_turns.with([&](const auto& turns) {
    for (const auto& [task_id, turn] : turns)
      if (turn.agent_id == agent_id && turn.start_reach) reach = reach.value_or(kEveryGrant) & *turn.start_reach;
  });
  return reach;
}

}  // namespace

AdmittedCallReach::AdmittedCallReach(core::Core& core, const std::string& agent_id) : core_(core) {
  const auto reach = running_turns_reach(core, agent_id);
  if (!reach) return;
  static std::atomic<uint64_t> next{0};
  number_ = ++next;
  core.admitted_calls.with([&](auto& calls) { calls[*number_] = core::AdmittedCall{agent_id, *reach}; });
}

AdmittedCallReach::~AdmittedCallReach() {
  if (number_) core_.admitted_calls.with([&](auto& calls) { calls.erase(*number_); });
}

int64_t own_run_reach(core::Core& core, const agent::Agent& caller) {
  // A tool call names its agent, not its task: every running turn of the agent bounds it, and
  // every call still being answered that a run of it made (its run may have ended meanwhile).
  int64_t reach = start_run_reach(core, caller) & running_turns_reach(core, caller.id).value_or(kEveryGrant);
  core.admitted_calls.with([&](const auto& calls) {
    for (const auto& [number, call] : calls)
      if (call.agent_id == caller.id) reach &= call.reach;
  });
  return reach;
}

int64_t ended_run_reach(core::Core& core, const agent::Agent& agent, std::optional<int64_t> start_reach) {
  return own_run_reach(core, agent) & start_reach.value_or(kEveryGrant);
}

RunReach calling_run_reach(core::Core& core, const agent::Agent& caller) {
  // An unread reach is kept as none (task_sender_of), which a sender reads the same way.
  return {static_cast<uint8_t>(own_run_reach(core, caller)), false};
}

}  // namespace pellakin::approvals
