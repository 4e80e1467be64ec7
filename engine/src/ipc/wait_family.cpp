#include "engine/src/ipc/wait_family.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/core/notify.hpp"
#include "engine/src/ipc/backend.hpp"
#include "engine/src/ipc/client_watch.hpp"

namespace pellakin::ipc {

rt::Task<std::optional<std::string>> serve_wait_request(LocalSocket& socket, bool input_buffered,
                                                        const core::CorePtr& core,
                                                        const approvals::WaitRequest& request) {
  const std::string& agent = std::visit([](const auto& r) -> const std::string& { return r.agent; }, request);
  if (auto ok = check_agent_not_readonly(*core, agent); !ok) {
    Json reply = {{"error", ok.error()}};
    co_return json::write(reply);
  }
  auto start = approvals::begin_wait_request(*core, request);
  if (auto* reply = std::get_if<Json>(&start)) co_return json::write(*reply);
  auto pending = std::move(std::get<approvals::PendingApproval>(start));

  auto watch = std::make_shared<ClientWatch>();
  if (input_buffered) {
    watch->finished = true;
  } else {
    // The client's approval expires when it leaves, which ends the wait.
    auto expire = [core, id = pending.id] {
      approvals::expire_approvals(*core, approvals::ApprovalFilter::approval(id));
    };
    rt::spawn_on(socket.get_executor(), watch_client(socket, watch, std::move(expire)));
  }
  auto waiting = approvals::wait_approval_answer(core, pending.id, std::move(pending.answer));
  auto outcome = co_await std::move(waiting);
  auto ending = end_client_watch(socket, watch);
  co_await std::move(ending);
  if (watch->gone) co_return std::nullopt;
  co_return json::write(approvals::wait_reply(pending.is_question, outcome));
}

}  // namespace pellakin::ipc
