#include "engine/src/remote/server.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/rt/io_lanes.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/dispatch/table.hpp"
#include "engine/src/remote/checks.hpp"
#include "engine/src/remote/device_routes.hpp"
#include "engine/src/remote/event_stream.hpp"
#include "engine/src/remote/file_routes.hpp"
#include "engine/src/remote/request_gate.hpp"
#include "engine/src/remote/request_replies.hpp"
#include "engine/src/remote/rpc_calls.hpp"
#include "engine/src/remote/rpc_reply.hpp"
#include "engine/src/turn/stream/memory_relief.hpp"

namespace pellakin::remote {
namespace asio = boost::asio;
using http::Clock;
using http::Reply;

// The headers of every JSON reply.
http::Headers json_headers() {
  static const http::Headers headers{{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  return headers;
}

namespace {

// Steps 6 and 7 of a request, from its head alone (the upload budget apart): the refusal, if
// any, and the body's length (nothing without a Content-Length).
struct BodyRules {
  std::optional<Reply> refusal;
  std::optional<uint64_t> length;
};

BodyRules body_rules(const http::RequestHead& head, bool post, bool rpc_path, const ServerLimits& limits) {
  BodyRules out;
  // 6. Content-Length.
  if (const std::string* cl = head.header("content-length")) {
    out.length = http::parse_content_length(*cl);
    if (!out.length) {
      out.refusal = error_reply(400, "Bad Content-Length");
      return out;
    }
  }
  // 7. Body rules.
  if (!post) {
    if (out.length && *out.length > 0) out.refusal = error_reply(400, "This request takes no body");
    return out;
  }
  if (!out.length) {
    out.refusal = error_reply(411, "Content-Length is required");
  } else if (*out.length > (rpc_path ? limits.max_rpc_body : limits.max_other_body)) {
    out.refusal = error_reply(413, "The request is too large");
  }
  return out;
}

// Steps 2 to 5 from the request's head, for a hand-off to run.
struct HeadChecks {
  std::shared_ptr<RemoteServer> server;
  HeadCopies texts;
  bool rpc_path = false;
  RequestGate operator()() const { return open_request(*server, texts.texts(), rpc_path); }
};

// A request after the checks that read its head alone: the checks before the body on the
// blocking pool, then the body, then the route.
rt::Task<bool> handle_in_steps(http::Connection& conn, http::RequestHead& head, std::shared_ptr<RemoteServer> server,
                               Facts facts, HeadChecks checks_before, BodyRules rules);

}  // namespace

std::string device_holder(std::string_view device_id) { return "device " + std::string(device_id); }

Reply error_reply(int status, std::string_view text) {
  Json v = Json::object();
  v["error"] = std::string(text);
  return json_reply(status, v);
}

Reply json_reply(int status, const Json& value) {
  std::string body = json::write_sorted(value);
  // A large reply leaves the allocator holding its pages once it is sent.
  turn::request_memory_relief(body.size());
  return Reply{.status = static_cast<uint16_t>(status), .headers = json_headers(), .body = std::move(body)};
}

Reply rpc_ok_reply(std::string_view result_json) {
  std::string body = rpc_ok_body(result_json);
  turn::request_memory_relief(body.size());
  return Reply{.status = 200, .headers = json_headers(), .body = std::move(body)};
}

rt::Task<bool> handle_remote_request(http::Connection& conn, http::RequestHead& head, std::shared_ptr<RemoteServer> server) {
  // 1. Keep-alive.
  // As views: a comparison with a literal then needs no length of it counted.
  std::string_view method = head.method;
  Facts facts{.close = close_requested(head), .head_request = method == "HEAD"};
  bool post = method == "POST";
  bool rpc_path = post && std::string_view(head.path) == "/rpc";
  HeadTexts texts = head_texts(head, rpc_path);
  // 6. and 7. read the head alone, so they are judged here; their refusal still comes after
  // those of the checks before them.
  BodyRules rules = body_rules(head, post, rpc_path, server->limits);
  std::optional<uint64_t> length = rules.length;

  // A call whose whole body came with its head: the checks before the body run in the call's
  // own hand-off, in the same order; the call is the request's one coroutine.
  if (rpc_path && !rules.refusal && length && conn.buffer().size() >= *length) {
    std::optional<http::PermitPool::Permit> upload;
    if (*length > 0) upload = server->uploads.try_take(*length);
    if (*length == 0 || upload)
      return serve_rpc(conn, head, std::move(server), std::move(facts), std::string(), std::move(upload), texts,
                       *length);
  }
  HeadChecks checks_before{server, HeadCopies(texts), rpc_path};
  return handle_in_steps(conn, head, std::move(server), std::move(facts), std::move(checks_before), std::move(rules));
}

namespace {

rt::Task<bool> handle_in_steps(http::Connection& conn, http::RequestHead& head, std::shared_ptr<RemoteServer> server,
                               Facts facts, HeadChecks checks_before, BodyRules rules) {
  const ServerLimits& limits = server->limits;
  bool post = head.method == "POST";
  bool rpc_path = post && head.path == "/rpc";
  std::optional<uint64_t> length = rules.length;
  // 2. to 5. The options, read fresh for every request, the host and origin checks, and for
  // commands the device, before any body byte is read: one body on the blocking pool.
  auto gate_task = rt::run_blocking(std::move(checks_before));
  auto gate = co_await std::move(gate_task);
  if (!gate) gate = RequestGate{.refusal = error_reply(500, "The server failed")};
  // Set before a refusal: the early 401 of a command follows an allowed origin.
  facts.origin = std::move(gate->origin);
  if (gate->refusal) {
    auto reply_task = refuse(conn, std::move(*gate->refusal), facts);
    co_return co_await std::move(reply_task);
  }
  bool remote_allow_computer = gate->remote_allow_computer;
  if (rules.refusal) {
    auto reply_task = refuse(conn, std::move(*rules.refusal), facts);
    co_return co_await std::move(reply_task);
  }
  // A call's connection and body count against its device.
  std::string holder;
  if (gate->caller.device) {
    holder = device_holder(gate->caller.device->id);
    if (!conn.count_against(holder)) {
      auto reply_task = refuse(conn, busy_reply(), facts);
      co_return co_await std::move(reply_task);
    }
  }
  // 7. The upload budget of a call's body.
  std::optional<http::PermitPool::Permit> upload;
  if (rpc_path && *length > 0) {
    if (*length < (uint64_t(1) << 32))
      upload = holder.empty() ? server->uploads.try_take(*length)
                              : server->uploads.try_take(*length, holder, limits.upload_share);
    if (!upload) {
      Reply busy = error_reply(503, "The server is busy with other uploads. Try again in a moment");
      busy.headers.push_back({"Retry-After", "5"});
      auto reply_task = refuse(conn, busy, facts);
      co_return co_await std::move(reply_task);
    }
  }
  // 8. The body, within one deadline that grows with its size.
  std::string body;
  if (length && *length > 0) {
    auto seconds = (*length + limits.body_bytes_per_second - 1) / limits.body_bytes_per_second;
    auto allowed = std::max<Clock::duration>(limits.io_timeout, std::chrono::seconds(seconds));
    const std::string* expect = head.header("expect");
    bool send_continue = expect && expect->size() == 12 && text::ascii_lower(*expect) == "100-continue";
    auto status = co_await conn.read_body(*length, Clock::now() + allowed, body, send_continue);
    if (status == http::ReadStatus::timeout) {
      auto reply_task = refuse(conn, error_reply(408, "Request timeout"), facts);
      co_return co_await std::move(reply_task);
    }
    if (status != http::ReadStatus::ok) co_return false;
  }

  // 9. Route.
  const std::string& m = head.method;
  const std::string& path = head.path;
  if (m == "OPTIONS") {
    Reply r{.status = 204,
            .headers = {{"Content-Type", "text/plain"},
                        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                        {"Access-Control-Allow-Headers", "Authorization, Content-Type, Last-Event-ID"},
                        {"Access-Control-Max-Age", "600"}}};
    {
      auto reply_task = answer(conn, r, facts);
      co_return co_await std::move(reply_task);
    }
  }
  std::optional<rt::Task<bool>> route;
  if (m == "GET" && path == "/capabilities") route = serve_capabilities(conn, head, server, facts, remote_allow_computer);
  else if (m == "GET" && path == "/events") route = remote_event_stream(conn, head, facts.origin, server);
  else if (m == "GET" && path.starts_with("/download/")) route = serve_download(conn, head, server, facts);
  else if (m == "GET" || m == "HEAD") route = serve_web_app(conn, head, server, facts);
  else if (rpc_path) route = serve_rpc(conn, head, server, facts, std::move(body), std::move(upload), std::nullopt);
  else if (post && path == "/pair") route = serve_pair(conn, head, server, facts, std::move(body));
  if (route) co_return co_await std::move(*route);
  {
    auto reply_task = answer(conn, error_reply(405, "Method not allowed"), facts);
    co_return co_await std::move(reply_task);
  }
}

}  // namespace

std::map<std::string_view, RemoteServer::KeptReply, std::less<>> RemoteServer::kept_reply_slots() {
  std::map<std::string_view, KeptReply, std::less<>> slots;
  for (const dispatch::CommandEntry& row : dispatch::command_table())
    if (row.has(dispatch::RowFlag::kept)) slots[row.name];
  return slots;
}

std::shared_ptr<RemoteServer> make_remote_server(core::CorePtr core, std::shared_ptr<core::EventHub> events,
                                                 boost::asio::ip::address listen,
                                                 std::optional<std::filesystem::path> web_root, ServerLimits limits) {
  auto s = std::make_shared<RemoteServer>();
  s->limits = limits;
  s->uploads = http::PermitPool(limits.upload_budget);
  s->core = std::move(core);
  s->events = std::move(events);
  s->listen = listen;
  s->web_root = std::move(web_root);
  return s;
}

rt::Task<void> remote_accept_loop(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<RemoteServer> server) {
  auto options = std::make_shared<http::ListenerOptions>();
  options->limits.head_timeout = server->limits.head_timeout;
  options->limits.idle_timeout = server->limits.idle_timeout;
  options->limits.unshown_idle_timeout = server->limits.unshown_idle_timeout;
  options->limits.io_timeout = server->limits.io_timeout;
  options->limits.max_connections = server->limits.max_connections;
  options->limits.max_connections_per_peer = server->limits.max_connections_per_peer;
  options->limits.min_bytes_per_second = server->limits.min_bytes_per_second;
  options->limits.rate_grace = server->limits.rate_grace;
  // Devices show their token in each head; tunnel users all come from 127.0.0.1.
  options->limits.unshown_heads_give_way = true;
  // 256 connections of one device are all served; the shares hold once others need the places.
  options->limits.lend_free_places = true;
  options->shutdown = server->shutdown;
  options->refusal = [](int status, std::string_view text) { return error_reply(status, text); };
  options->connection_executor = [] { return rt::io_lane(); };
  options->handler = [server](http::Connection& conn, http::RequestHead& head) {
    return handle_remote_request(conn, head, server);
  };
  auto executor = co_await asio::this_coro::executor;
  auto loop = http::accept_loop(std::move(listener), std::move(options), executor);
  co_await std::move(loop);
}

}  // namespace pellakin::remote