#include "engine/src/automation/automation_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <unistd.h>

#include "base/http/connection.hpp"
#include "base/http/signal.hpp"
#include "engine/src/automation/api_routes.hpp"
#include "engine/src/automation/automation_request.hpp"
#include "engine/src/automation/automation_settings.hpp"
#include "engine/src/automation/automation_token.hpp"
#include "engine/src/automation/loopback_listener.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::automation {
namespace asio = boost::asio;
namespace {

using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
constexpr std::size_t kConnectionPermits = 64;
constexpr std::size_t kPermitsPerPeer = 16;  // a local program that floods the port leaves room
constexpr auto kReplyWriteLimit = std::chrono::seconds(2);

// The reply of one request, and whether it is traced (a timed-out request is not).
struct Answer {
  AutomationReply reply;
  bool trace = true;
};

Answer refusal(uint16_t status, std::string_view text) { return Answer{reply_json_error(status, text)}; }
Answer timed_out() { return Answer{reply_json_error(408, "Request timed out"), false}; }

void trace_status(core::Core& core, uint16_t status) {
  core::write_trace_line(core, "automation.hit", std::nullopt, fmt::format("status {}", status));
}

// Steps up to the route's reply; the caller writes it.
rt::Task<Answer> answer_request(http::Connection& conn, std::shared_ptr<AutomationServerState> state, uint16_t port,
                                SteadyClock::time_point deadline) {
  const auto head_deadline = std::min(SteadyClock::now() + state->head_timeout, deadline);
  auto head_task = read_request_head(conn, head_deadline, deadline, kAutomationHeadBytes);
  auto head = co_await std::move(head_task);
  if (auto* refused = std::get_if<HeadRefusal>(&head)) {
    if (refused->past_deadline) co_return timed_out();
    co_return Answer{std::move(refused->reply)};
  }
  auto request = std::make_shared<AutomationRequest>(std::move(std::get<AutomationRequest>(head)));

  if (http::find_header(request->headers, "origin")) co_return refusal(403, "Browser requests are refused");
  if (!check_host_header(request->headers, port)) co_return refusal(403, "Invalid Host header");
  auto route = std::make_shared<AutomationRoute>(parse_automation_route(request->target));
  std::string_view method = route_method(*route);
  if (method.empty()) co_return refusal(404, "Not found");
  if (request->method != method) {
    AutomationReply reply = reply_json_error(405, "Method not allowed");
    reply.allow = std::string(method);
    co_return Answer{std::move(reply)};
  }
  const uint64_t limit = route_body_limit(*route);

  auto core = state->core;
  // A GET has no body to wait for: the token check and the route share one hand-off.
  if (method == "GET") {
    auto get_task = rt::run_blocking([core, route, request, deadline] {
      auto checked = check_automation_token(*core, *route, *request);
      if (auto* refused = std::get_if<AutomationReply>(&checked)) return Answer{std::move(*refused)};
      AutomationReply reply = route_automation_request(*core, *request, *route, std::nullopt, std::string());
      if (SteadyClock::now() < deadline) trace_status(*core, reply.status);
      return Answer{std::move(reply), false};
    });
    auto answered = co_await std::move(get_task);
    if (SteadyClock::now() >= deadline) co_return timed_out();
    if (!answered) co_return refusal(500, "Internal error");
    co_return std::move(*answered);
  }
  auto token_task = rt::run_blocking([core, route, request] { return check_automation_token(*core, *route, *request); });
  auto token = co_await std::move(token_task);
  if (SteadyClock::now() >= deadline) co_return timed_out();
  if (!token) co_return refusal(500, "Internal error");
  if (auto* refused = std::get_if<AutomationReply>(&*token)) co_return Answer{std::move(*refused)};
  auto webhook = std::make_shared<std::optional<Webhook>>(std::move(std::get<TokenPassed>(*token).webhook));

  if (!request->content_length) co_return refusal(411, "Content-Length is required");
  if (*request->content_length > limit) co_return refusal(413, "Body is too large");
  auto body = std::make_shared<std::string>();
  auto status = co_await conn.read_body(*request->content_length, deadline, *body, false);
  if (status == http::ReadStatus::timeout) co_return timed_out();
  if (status != http::ReadStatus::ok) co_return refusal(400, "Body is shorter than Content-Length");

  auto route_task = rt::run_blocking([core, route, request, webhook, body, deadline] {
    AutomationReply reply = route_automation_request(*core, *request, *route, *webhook, *body);
    if (SteadyClock::now() < deadline) trace_status(*core, reply.status);
    return reply;
  });
  auto routed = co_await std::move(route_task);
  if (SteadyClock::now() >= deadline) co_return timed_out();
  if (!routed) co_return refusal(500, "Internal error");
  co_return Answer{std::move(*routed), false};  // traced with its route work
}

rt::Task<void> handle_automation_connection(tcp::socket socket, ConnectionPermit permit,
                                            std::shared_ptr<AutomationServerState> state, uint16_t port) {
  [[maybe_unused]] auto held = std::move(permit);
  http::Limits limits;
  limits.io_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReplyWriteLimit);
  limits.max_head_bytes = kAutomationHeadBytes;
  limits.rate_grace = state->rate_grace;
  http::Connection conn(std::move(socket), limits, held.progress());
  const auto deadline = SteadyClock::now() + state->request_timeout;
  auto answer_task = answer_request(conn, state, port, deadline);
  Answer answer = co_await std::move(answer_task);
  if (conn.evicted()) co_return;  // closed to make room: nothing to answer or trace
  if (answer.trace && state->core->trace_enabled.load(std::memory_order_relaxed)) {
    auto core = state->core;
    auto trace_task = rt::run_blocking([core, status = answer.reply.status] { trace_status(*core, status); });
    co_await std::move(trace_task);
  }
  // One request per connection: after the reply the late input is discarded and the socket closed.
  if (co_await conn.write_all(automation_reply_bytes(answer.reply))) {
    co_await conn.close_gracefully();
  } else {
    conn.close();
  }
}

}  // namespace

rt::Task<Status> start_automation_listener(std::shared_ptr<AutomationServerState> state) {
  if (state->automation.running) co_return Status{};
  auto core = state->core;
  auto read_port = rt::run_blocking([core] {
    return core->with_db([](sqlite::Database& db) { return read_automation_port_setting(db); });
  });
  auto stored = co_await std::move(read_port);
  std::optional<tcp::acceptor> acceptor;
  if (stored && *stored && **stored != 0) {
    if (auto bound = bind_loopback(**stored)) acceptor.emplace(std::move(*bound));
  }
  if (!acceptor) {
    auto bound = bind_loopback(0);
    if (!bound) co_return std::unexpected(bound.error());
    acceptor.emplace(std::move(*bound));
  }
  boost::system::error_code ec;
  uint16_t port = acceptor->local_endpoint(ec).port();
  if (ec) co_return fail(ec.message());
  auto store_port = rt::run_blocking([core, port]() -> Status {
    return core->with_db([&](sqlite::Database& db) { return db::write_setting(db, "automationPort", std::to_string(port)); });
  });
  auto stored_port = co_await std::move(store_port);
  if (!stored_port) co_return std::unexpected(stored_port.error());
  RunningListener running{rt::StopSignal::create(), rt::StopSignal::create(), port};
  auto fd = acceptor->release(ec);
  if (ec) co_return fail(ec.message());
  ConnectionHandler handler = [state, port](tcp::socket socket, ConnectionPermit permit) {
    return handle_automation_connection(std::move(socket), std::move(permit), state, port);
  };
  rt::spawn(loopback_accept_loop(fd, kConnectionPermits, kPermitsPerPeer, http::Limits{}.min_bytes_per_second,
                                 running.stop, running.ended, std::move(handler)));
  state->automation.running = std::move(running);
  co_return Status{};
}

rt::Task<void> stop_automation_listener(std::shared_ptr<AutomationServerState> state) {
  if (!state->automation.running) co_return;
  RunningListener running = std::move(*state->automation.running);
  state->automation.running.reset();
  running.stop->set();
  co_await running.ended->wait();
}

}  // namespace pellakin::automation
