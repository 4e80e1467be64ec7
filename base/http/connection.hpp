#pragma once
// One accepted TCP connection with timed reads and writes. Every operation of a connection runs
// on the connection's own strand: the socket is expected to be bound to one.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/reply.hpp"
#include "base/http/signal.hpp"

namespace pellakin::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Limits {
  std::chrono::milliseconds head_timeout{10'000};  // first byte of a new connection; rest of a head
  std::chrono::milliseconds idle_timeout{30'000};  // next request on a kept-alive connection
  std::chrono::milliseconds io_timeout{30'000};    // every write; lower bound of a body's read time
  // The longest wait for the next byte of a body: a client that stops sending gives up its
  // connection long before the body's own deadline.
  std::chrono::milliseconds stall_timeout{10'000};
  std::size_t max_head_bytes = http::max_head_bytes;
  std::size_t max_connections = 256;
  std::size_t max_connections_per_peer = 64;  // of max_connections, for one peer address
};

enum class ReadStatus { ok, timeout, closed, shutdown };

class Connection {
 public:
  Connection(tcp::socket socket, const Limits& limits);
  Connection(Connection&&) noexcept = default;
  ~Connection();

  const tcp::endpoint& peer() const;
  const Limits& limits() const;
  // Received bytes not yet taken: the rest of a head, a body's start, pipelined requests.
  std::string& buffer();

  // Appends up to `max` bytes to the buffer, waiting until `deadline` at most.
  asio::awaitable<ReadStatus> read_some(Clock::time_point deadline, std::size_t max = 4096);
  // Like read_some, but also ends (with `shutdown`) when the signal fires while waiting.
  asio::awaitable<ReadStatus> read_some_or_shutdown(Clock::time_point deadline, const ShutdownSignal* signal,
                                                    std::size_t max = 4096);
  // Moves `length` body bytes into `out`: those already buffered first (later bytes stay for
  // the next request), then reads of at most 65,536 bytes, all before `deadline` and none
  // waiting longer than the stall time-out (either gives `timeout`). With
  // `send_continue`, "100 Continue" goes out before the first read from the socket.
  asio::awaitable<ReadStatus> read_body(uint64_t length, Clock::time_point deadline, std::string& out,
                                        bool send_continue);

  // Writes every byte within io_timeout.
  asio::awaitable<bool> write_all(std::string_view bytes);
  asio::awaitable<bool> write_reply(const Reply& reply, const ReplyFacts& facts);

  // Closes at once.
  void close();
  // After a refusal: stops sending, then discards what the client still sends (up to a second
  // and a MiB) so that the reply is not lost to a reset, then closes.
  asio::awaitable<void> close_gracefully();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pellakin::http
