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

namespace pellakin::ipc {
namespace asio = boost::asio;
namespace {

struct Watch {
  bool stop = false;      // the wait has ended; the watch is being called off
  bool gone = false;      // the client left first
  bool finished = false;  // the watch no longer touches the socket
  core::Notify done;
};

// Waits for the socket to become readable. Data stops the watch and stays in the socket for the
// next read; the end of the stream or an error means the client has gone: its approval expires,
// which ends the wait.
rt::Task<void> watch_client(LocalSocket& socket, std::shared_ptr<Watch> watch, core::CorePtr core,
                            int64_t approval_id) {
  constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
  while (!watch->stop) {
    auto [ec] = co_await socket.async_wait(LocalSocket::wait_read, tuple_awaitable);
    if (watch->stop) break;
    if (!ec) {
      char byte;
      ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) break;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    }
    watch->gone = true;
    approvals::expire_approvals(*core, approvals::ApprovalFilter::approval(approval_id));
    break;
  }
  watch->finished = true;
  watch->done.notify_one();
}

}  // namespace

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

  auto watch = std::make_shared<Watch>();
  if (input_buffered) {
    watch->finished = true;
  } else {
    rt::spawn_on(socket.get_executor(), watch_client(socket, watch, core, pending.id));
  }
  auto waiting = approvals::wait_approval_answer(core, pending.id, std::move(pending.answer));
  auto outcome = co_await std::move(waiting);
  if (!watch->finished) {
    watch->stop = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
    while (!watch->finished) co_await watch->done.async_wait();
  }
  if (watch->gone) co_return std::nullopt;
  co_return json::write(approvals::wait_reply(pending.is_question, outcome));
}

}  // namespace pellakin::ipc
