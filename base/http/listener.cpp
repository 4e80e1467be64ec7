#include "base/http/listener.hpp"

#include "base/async/strand.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <optional>

namespace pellakin::http {
namespace {

constexpr auto accept_tuple = asio::as_tuple(asio::use_awaitable);
constexpr unsigned char tls_handshake = 0x16;

asio::awaitable<void> refuse(Connection& conn, const ListenerOptions& options, int status, std::string_view text) {
  Reply reply = options.refusal(status, text);
  ReplyFacts facts{.close = true};
  if (co_await conn.write_reply(reply, facts)) {
    co_await conn.close_gracefully();
  } else {
    conn.close();
  }
}

}  // namespace

std::string_view head_refusal_text(HeadFault fault) {
  switch (fault) {
    case HeadFault::bad_version: return "HTTP version not supported";
    case HeadFault::chunked: return "Chunked request bodies are not supported";
    case HeadFault::bad_request: break;
  }
  return "Bad request";
}

namespace {

asio::awaitable<void> serve_requests(Connection& conn, const std::shared_ptr<const ListenerOptions>& options) {
  const Limits& limits = options->limits;
  std::string& buf = conn.buffer();
  // One head for the connection's life: each request parses into the buffers of the last.
  RequestHead head;
  bool first_contact = true;
  while (true) {
    // 1. Waiting for a request.
    if (buf.empty()) {
      auto wait = first_contact ? limits.head_timeout : limits.idle_timeout;
      // Past its answer, a connection that has shown nobody keeps its place only briefly.
      if (!first_contact && limits.unshown_heads_give_way && !conn.shown())
        wait = std::min(wait, limits.unshown_idle_timeout);
      auto status = co_await conn.read_some_or_shutdown(Clock::now() + wait, options->shutdown.get());
      if (status == ReadStatus::timeout && first_contact) {
        co_await refuse(conn, *options, 408, "Request timeout");
        co_return;
      }
      if (status != ReadStatus::ok) co_return;
    }
    // 2. A TLS handshake on a plain port gets nothing back.
    if (first_contact && static_cast<unsigned char>(buf[0]) == tls_handshake) co_return;
    first_contact = false;
    // Taken when the head is found unfinished: most heads come whole with their first read.
    std::optional<Clock::time_point> head_deadline;

    // 3. The end of the head, counted in bytes whatever the read boundaries.
    std::size_t scanned = 0;
    std::size_t end;
    while ((end = find_head_end(buf, scanned)) == std::string::npos) {
      if (!head_deadline) head_deadline = Clock::now() + limits.head_timeout;
      if (head_cannot_fit(buf.size(), limits.max_head_bytes)) {
        co_await refuse(conn, *options, 431, "Request headers are too large");
        co_return;
      }
      scanned = buf.size() >= 3 ? buf.size() - 3 : 0;
      auto status = co_await conn.read_some(*head_deadline);
      if (status == ReadStatus::timeout) {
        co_await refuse(conn, *options, 408, "Request timeout");
        co_return;
      }
      if (status != ReadStatus::ok) co_return;
    }
    if (end > limits.max_head_bytes) {
      co_await refuse(conn, *options, 431, "Request headers are too large");
      co_return;
    }

    // 4. Parse it; 5. the rest stays in the buffer for the body or the next request.
    auto parsed = parse_head_into(std::string_view(buf).substr(0, end), head);
    if (!parsed) {
      co_await refuse(conn, *options, parsed.error().status, head_refusal_text(parsed.error().fault));
      co_return;
    }
    buf.erase(0, end + 4);

    // 6. The handler decides whether the connection stays open.
    if (!conn.answering()) co_return;
    bool keep = co_await options->handler(conn, head);
    if (!keep) co_return;
    conn.next_request();
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ListenerOptions> options,
                                       ConnectionTable::Place place) {
  // Held until the connection ends.
  [[maybe_unused]] auto held = std::move(place);
  Connection conn(std::move(socket), options->limits, held.progress());
  co_await serve_requests(conn, options);
  // Made to give way while a request was coming: that request is still answered.
  if (conn.owes_reply()) co_await refuse(conn, *options, 503, "The server is busy");
}

namespace {

// A strand over the io_context's own executor fits in any_io_executor's inline storage; one over
// a type-erased executor does not, so every copy and work-tracking `prefer` of the socket's
// executor (two a request) would allocate a shared target.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

// The loop proper, on a strand of its own: the shutdown callback cancels the acceptor there, never
// at the same time as the loop touches it.
asio::awaitable<void> accept_on_strand(std::shared_ptr<tcp::acceptor> acceptor,
                                       std::shared_ptr<const ListenerOptions> options, asio::any_io_executor executor) {
  ConnectionTable table(options->limits.max_connections, options->limits.max_connections_per_peer,
                        options->limits.min_bytes_per_second, options->limits.rate_grace,
                        options->limits.unshown_heads_give_way, options->limits.lend_free_places);
  ShutdownSignal::Subscription sub;
  if (options->shutdown) {
    auto acceptor_executor = acceptor->get_executor();
    sub = options->shutdown->subscribe([acceptor, acceptor_executor] {
      asio::post(acceptor_executor, [acceptor] {
        boost::system::error_code ignored;
        acceptor->cancel(ignored);
      });
    });
  }
  auto stopped = [&] { return options->shutdown && options->shutdown->fired(); };
  asio::steady_timer pause(acceptor->get_executor());
  while (!stopped()) {
    auto strand = connection_strand(options->connection_executor ? options->connection_executor() : executor);
    auto [ec, socket] = co_await acceptor->async_accept(strand, accept_tuple);
    if (stopped()) break;
    if (ec) {
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(accept_tuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto place = table.admit(socket.remote_endpoint(ignored).address().to_string());
    if (!place) {
      // No connection that would have to give way is in arrears. Not queued: answered busy and
      // closed. The write of the short reply goes into an empty
      // send buffer; the lingering close runs apart so that the loop never waits for the client.
      auto strand = socket.get_executor();
      auto busy = std::make_shared<Connection>(std::move(socket), options->limits);
      Reply reply = options->refusal(503, "The server is busy");
      ReplyFacts facts{.close = true};
      if (co_await busy->write_reply(reply, facts)) {
        auto linger = [](std::shared_ptr<Connection> c) -> asio::awaitable<void> { co_await c->close_gracefully(); };
        async::spawn_on(strand, linger(busy));
      }
      continue;
    }
    auto conn_executor = socket.get_executor();
    async::spawn_on(conn_executor, serve_connection(std::move(socket), options, std::move(*place)));
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const ListenerOptions> options,
                                  asio::any_io_executor executor) {
  auto strand = asio::make_strand(executor);
  boost::system::error_code ec;
  auto protocol = acceptor.local_endpoint(ec).protocol();
  auto bound = std::make_shared<tcp::acceptor>(strand, protocol, acceptor.release());
  auto loop = accept_on_strand(std::move(bound), std::move(options), executor);
  auto accepting = async::spawn_on(strand, std::move(loop), asio::use_awaitable);
  co_await std::move(accepting);
}

}  // namespace pellakin::http
