#include "engine/src/approvals/message_approval.hpp"

#include <fmt/format.h>

#include <memory>

#include "engine/src/approvals/records.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::approvals {
namespace {

using Deliver = std::move_only_function<void()>;

rt::Task<void> deliver_when_allowed(core::CorePtr core, int64_t approval_id, core::OneShotReceiver<ApprovalOutcome> answer,
                                    std::shared_ptr<Deliver> deliver) {
  auto waiting = wait_approval_answer(core, approval_id, std::move(answer));
  ApprovalOutcome outcome = co_await std::move(waiting);
  if (outcome.kind != ApprovalOutcome::Kind::allow) co_return;
  auto job = [deliver] { (*deliver)(); };
  auto delivered = rt::run_blocking(std::move(job));
  co_await std::move(delivered);
}

}  // namespace

std::string held_message_reply(std::string_view receiver_name) {
  return fmt::format(
      "{0} runs without the sandbox, so your message waits for the user's word in {0}'s chat: it starts nothing "
      "until the user allows it there",
      receiver_name);
}

Result<std::string> hold_for_owner(const core::CorePtr& core, const agent::Agent& receiver, HeldMessage message,
                                   std::move_only_function<void()> deliver) {
  ApprovalRequest request;
  request.title = std::move(message.title);
  request.detail = std::move(message.detail);
  request.kind = "message";
  auto pending = ask_approval(*core, receiver.id, ThreadSelector::no_thread(), false, std::move(request));
  if (!pending) return std::unexpected(pending.error());
  rt::spawn(deliver_when_allowed(core, pending->id, std::move(pending->answer),
                                 std::make_shared<Deliver>(std::move(deliver))));
  return held_message_reply(receiver.name);
}

}  // namespace pellakin::approvals
