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
#include "engine/src/core/core.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::automation {
namespace asio = boost::asio;
namespace {

using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kConnectionPermits = 64;
constexpr std::size_t kHeadReadBytes = 4096;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kReplyWriteLimit = std::chrono::seconds(2);

// A connection's permit; giving it back wakes an accept loop that waits for one.
struct ConnectionPermit {
  http::PermitPool::Permit permit;
  std::shared_ptr<asio::steady_timer> wake;  // lives on the accept loop's strand

  ConnectionPermit(http::PermitPool::Permit p, std::shared_ptr<asio::steady_timer> w)
      : permit(std::move(p)), wake(std::move(w)) {}
  ConnectionPermit(ConnectionPermit&&) noexcept = default;
  ~ConnectionPermit() {
    if (!wake) return;
    permit = http::PermitPool::Permit();
    asio::post(wake->get_executor(), [w = wake] { w->cancel(); });
  }
};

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
  const auto& rules = automation_head_rules();
  const auto head_deadline = std::min(SteadyClock::now() + state->head_timeout, deadline);
  std::string& buf = conn.buffer();
  std::size_t scanned = 0;
  std::size_t end;
  while ((end = http::find_head_end(buf, scanned)) == std::string::npos) {
    if (http::head_cannot_fit(buf.size(), kAutomationHeadBytes, rules)) co_return refusal(431, "Headers are too large");
    scanned = buf.size() >= 3 ? buf.size() - 3 : 0;
    auto status = co_await conn.read_some(head_deadline, kHeadReadBytes);
    if (status == http::ReadStatus::timeout) {
      if (SteadyClock::now() >= deadline) co_return timed_out();
      co_return refusal(408, "Request timed out");
    }
    if (status != http::ReadStatus::ok) co_return refusal(400, "Bad request");
  }
  if (!http::head_end_fits(end, kAutomationHeadBytes, rules)) co_return refusal(431, "Headers are too large");

  auto parsed = parse_automation_request(std::string_view(buf).substr(0, end));
  if (auto* reply = std::get_if<AutomationReply>(&parsed)) co_return Answer{std::move(*reply)};
  buf.erase(0, end + 4);
  auto request = std::make_shared<AutomationRequest>(std::move(std::get<AutomationRequest>(parsed)));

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
      if (auto refused = check_automation_token(*core, *route, *request)) return Answer{std::move(*refused)};
      AutomationReply reply = route_automation_request(*core, *request, *route, std::string());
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
  if (*token) co_return Answer{std::move(**token)};

  if (!request->content_length) co_return refusal(411, "Content-Length is required");
  if (*request->content_length > limit) co_return refusal(413, "Body is too large");
  auto body = std::make_shared<std::string>();
  auto status = co_await conn.read_body(*request->content_length, deadline, *body, false);
  if (status == http::ReadStatus::timeout) co_return timed_out();
  if (status != http::ReadStatus::ok) co_return refusal(400, "Body is shorter than Content-Length");

  auto route_task = rt::run_blocking([core, route, request, body, deadline] {
    AutomationReply reply = route_automation_request(*core, *request, *route, *body);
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
  http::Connection conn(std::move(socket), limits);
  const auto deadline = SteadyClock::now() + state->request_timeout;
  auto answer_task = answer_request(conn, state, port, deadline);
  Answer answer = co_await std::move(answer_task);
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

rt::Task<void> automation_accept_loop(std::shared_ptr<AutomationServerState> state, tcp::acceptor::native_handle_type fd,
                                      uint16_t port, rt::StopSignalPtr stop, rt::StopSignalPtr ended) {
  struct Ended {
    rt::StopSignalPtr signal;
    ~Ended() { signal->set(); }
  } mark_ended{ended};
  auto strand = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::acceptor acceptor(strand);
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  http::PermitPool permits(kConnectionPermits);
  auto wake = std::make_shared<asio::steady_timer>(strand);
  asio::steady_timer pause(strand);
  while (!stop->is_set()) {
    auto permit = permits.try_take(1);
    if (!permit) {
      wake->expires_at(asio::steady_timer::time_point::max());
      auto waited = co_await rt::race(wake->async_wait(kTupleAwaitable), stop->wait());
      if (waited.index() == 1) break;
      continue;
    }
    tcp::socket socket(asio::make_strand(rt::executor()));
    auto accepted = co_await rt::race(acceptor.async_accept(socket, kTupleAwaitable), stop->wait());
    if (accepted.index() == 1) break;
    if (auto [accept_error] = std::get<0>(accepted); accept_error) {
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kTupleAwaitable);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto socket_strand = socket.get_executor();
    rt::spawn_on(socket_strand, handle_automation_connection(std::move(socket), ConnectionPermit(std::move(*permit), wake),
                                                             state, port));
  }
  acceptor.close(ec);
}

// The listening socket on 127.0.0.1:port (backlog 128).
Result<tcp::acceptor> bind_loopback(uint16_t port) {
  tcp::acceptor acceptor(rt::executor());
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  return acceptor;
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
  rt::spawn(automation_accept_loop(state, fd, port, running.stop, running.ended));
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
