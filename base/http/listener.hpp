#pragma once
// The accept loop and the per-connection request loop of an HTTP/1.1 listener: connection slots
// taken without waiting, strict heads under size and time limits, keep-alive, pipelining.
// What a request means is the handler's business.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "base/http/connection.hpp"

namespace pellakin::http {

// Handles one parsed request: reads its body from the connection if it has one, writes exactly
// one reply (or a stream) and answers whether the connection stays open.
using Handler = std::function<asio::awaitable<bool>(Connection&, RequestHead&)>;

// Builds the reply of a refusal that the transport writes itself (busy, timeouts, bad heads);
// `text` is the transport's own sentence for it.
using RefusalReply = std::function<Reply(int status, std::string_view text)>;

struct ListenerOptions {
  Limits limits;
  Handler handler;
  RefusalReply refusal;
  std::shared_ptr<const ShutdownSignal> shutdown;  // may be null
  // Where each connection's strand runs; the accept loop's executor when unset.
  std::function<asio::any_io_executor()> connection_executor;
};

// The transport's sentences: "The server is busy", "Request timeout", "Request headers are too
// large", "Bad request", "HTTP version not supported", "Chunked request bodies are not supported".
std::string_view head_refusal_text(HeadFault fault);

// Accepts until the shutdown signal fires, then drops the listener. Every connection runs on a
// strand of `executor`. Accept errors pause 50 ms and never end the loop. A connection beyond
// the slots, or beyond its peer address's share of them, takes the place of the connection
// furthest in arrears; when none is, it is answered busy and closed. A connection that gives way
// while a request is coming on it answers that request busy before it closes.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const ListenerOptions> options,
                                  asio::any_io_executor executor);

// The request loop of one connection; its `place` is released when it ends.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ListenerOptions> options,
                                       ConnectionTable::Place place);

}  // namespace pellakin::http
