#include "engine/src/automation/public_listener.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/http/connection.hpp"
#include "engine/src/automation/automation_request.hpp"
#include "engine/src/automation/loopback_listener.hpp"
#include "engine/src/automation/webhook_delivery.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::automation {
namespace {

using tcp = boost::asio::ip::tcp;
using PublicClock = std::chrono::steady_clock;
constexpr auto kPublicReplyWriteLimit = std::chrono::seconds(2);

bool take_overall(PublicListenerConfig& config) {
  std::lock_guard hold(config.limiter_lock);
  return rate_window_take(config.overall_window, config.overall_limit, config.rate_window, PublicClock::now());
}

bool take_client(PublicListenerConfig& config, const std::string& client) {
  std::lock_guard hold(config.limiter_lock);
  return client_rate_take(config.clients, client, RateLimits{config.per_client_limit, config.rate_window},
                          PublicClock::now());
}

std::optional<std::string_view> header_value(const AutomationRequest& request, std::string_view name) {
  const std::string* v = http::find_header(request.headers, name);
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// Steps from the head to the verification's status; every outcome is a status alone.
rt::Task<int> public_request_status(http::Connection& conn, std::shared_ptr<PublicListenerConfig> config) {
  const auto deadline = PublicClock::now() + config->request_deadline;
  const auto head_deadline = std::min(PublicClock::now() + config->head_timeout, deadline);
  auto head_task = read_request_head(conn, head_deadline, deadline, config->head_bytes);
  auto head = co_await std::move(head_task);
  if (auto* refused = std::get_if<HeadRefusal>(&head)) co_return refused->reply.status;
  auto request = std::make_shared<AutomationRequest>(std::move(std::get<AutomationRequest>(head)));

  if (header_value(*request, "origin")) co_return 403;
  if (!public_host_allowed(config->host, header_value(*request, "host"))) co_return 404;
  auto route = parse_automation_route(request->target);
  auto* hook = std::get_if<route::Hook>(&route);
  if (!hook) co_return 404;
  if (request->method != "POST") co_return 405;
  // Behind the tunnel every peer is 127.0.0.1: the tunnel's header names the client.
  const std::string client = client_address(header_value(*request, "cf-connecting-ip"), conn.peer().address());
  if (!take_client(*config, client)) co_return 429;
  const SignatureHeaders signature = read_signature_headers(request->headers);

  auto core = config->state->core;
  auto lookup_task = rt::run_blocking([core, token = hook->token] { return public_webhook_lookup_body(*core, token); });
  auto looked = co_await std::move(lookup_task);
  if (PublicClock::now() >= deadline) co_return 408;
  if (!looked) co_return 500;
  if (!*looked) co_return 404;
  auto webhook = std::make_shared<Webhook>(std::move(**looked));

  if (!request->content_length) co_return 411;
  if (*request->content_length > config->body_bytes) co_return 413;
  auto body = std::make_shared<std::string>();
  auto read = co_await conn.read_body(*request->content_length, deadline, *body, false);
  if (read == http::ReadStatus::timeout) co_return 408;
  if (read != http::ReadStatus::ok) co_return 400;

  auto verify_task = rt::run_blocking(
      [core, signature, webhook, body] { return public_webhook_verify_body(*core, signature, *webhook, *body); });
  auto verified = co_await std::move(verify_task);
  if (PublicClock::now() >= deadline) co_return 408;
  if (!verified) co_return 500;
  co_return verified->status;
}

rt::Task<void> handle_public_webhook(tcp::socket socket, ConnectionPermit permit,
                                     std::shared_ptr<PublicListenerConfig> config) {
  [[maybe_unused]] auto held = std::move(permit);
  http::Limits limits;
  limits.io_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPublicReplyWriteLimit);
  limits.max_head_bytes = config->head_bytes;
  http::Connection conn(std::move(socket), limits, held.progress());
  int status = 429;
  if (take_overall(*config)) {
    auto status_task = public_request_status(conn, config);
    status = co_await std::move(status_task);
  }
  if (conn.evicted()) co_return;  // closed to make room: nothing to answer or count
  AutomationServerState& state = *config->state;
  (status >= 200 && status <= 299 ? state.public_accepted : state.public_refused).fetch_add(1);
  if (state.core->trace_enabled.load(std::memory_order_relaxed)) {
    auto core = state.core;
    auto trace_task = rt::run_blocking([core, status] {
      core::write_trace_line(*core, "public_webhook.hit", std::nullopt, fmt::format("status {}", status));
    });
    co_await std::move(trace_task);
  }
  JsonReply generic = status_json_reply(status);
  AutomationReply reply = reply_json(static_cast<uint16_t>(generic.status), generic.body);
  if (generic.status == 405) reply.allow = "POST";
  if (co_await conn.write_all(automation_reply_bytes(reply))) {
    co_await conn.close_gracefully();
  } else {
    conn.close();
  }
}

}  // namespace

Result<std::optional<Webhook>> public_webhook_lookup_body(core::Core& core, const std::string& route_token) {
  auto found = core.with_db([&](sqlite::Database& db) { return find_webhook_by_route_token(db, route_token); });
  if (!found) return fail(db::sql_error_text(found.error()));
  if (!*found || !is_public_webhook((*found)->target_kind, (*found)->secret && !(*found)->secret->empty())) {
    return std::optional<Webhook>();
  }
  return std::move(*found);
}

AutomationReply public_webhook_verify_body(core::Core& core, const SignatureHeaders& headers, const Webhook& webhook,
                                           const std::string& body) {
  return verify_webhook_delivery(core, webhook, headers, body, true);
}

rt::Task<void> start_public_webhook_listener(std::shared_ptr<AutomationServerState> state,
                                             PublicWebhookSettings settings) {
  auto held = co_await state->public_listener.lock();
  if (state->public_listener.running) co_return;
  auto bound = bind_loopback(settings.port);
  if (!bound) {
    std::lock_guard hold(state->public_problem_mutex);
    state->public_start_problem =
        fmt::format("The public webhook port {} is not free ({}). Pick another port", settings.port, bound.error());
    co_return;
  }
  boost::system::error_code ec;
  auto fd = bound->release(ec);
  if (ec) {
    std::lock_guard hold(state->public_problem_mutex);
    state->public_start_problem =
        fmt::format("The public webhook port {} is not free ({}). Pick another port", settings.port, ec.message());
    co_return;
  }
  auto config = std::make_shared<PublicListenerConfig>();
  config->host = PublicHostSettings{settings.host, settings.port};
  config->state = state;
  RunningListener running{rt::StopSignal::create(), rt::StopSignal::create(), settings.port};
  ConnectionHandler handler = [config](tcp::socket socket, ConnectionPermit permit) {
    return handle_public_webhook(std::move(socket), std::move(permit), config);
  };
  // No share per peer: the tunnel's connector on this computer is the only peer it has.
  rt::spawn(loopback_accept_loop(fd, config->connection_slots, 0, http::Limits{}.min_bytes_per_second, running.stop,
                                 running.ended, std::move(handler)));
  state->public_listener.running = std::move(running);
  {
    std::lock_guard hold(state->public_listening_mutex);
    state->public_listening = true;
    state->public_port = settings.port;
  }
  std::lock_guard hold(state->public_problem_mutex);
  state->public_start_problem.reset();
}

rt::Task<void> stop_public_webhook_listener(std::shared_ptr<AutomationServerState> state) {
  auto held = co_await state->public_listener.lock();
  if (!state->public_listener.running) co_return;
  RunningListener running = std::move(*state->public_listener.running);
  state->public_listener.running.reset();
  {
    std::lock_guard hold(state->public_listening_mutex);
    state->public_listening = false;
  }
  running.stop->set();
  co_await running.ended->wait();
}

}  // namespace pellakin::automation
