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

#include "base/http/connection_table.hpp"
#include "base/http/reply.hpp"
#include "base/http/signal.hpp"

namespace pellakin::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Limits {
  std::chrono::milliseconds head_timeout{10'000};  // first byte of a new connection; rest of a head
  std::chrono::milliseconds idle_timeout{30'000};  // next request on a kept-alive connection
  std::chrono::milliseconds io_timeout{30'000};    // every write; lower bound of a body's read time
  // The longest wait for the next byte of a body: a client that stops sending gives up its
  // connection long before the body's own deadline.
  std::chrono::milliseconds stall_timeout{10'000};
  // A head or body on its way must come at this rate once `rate_grace` has passed since its first
  // byte (each byte buys 1/rate of time), so that a byte every few seconds holds no place for
  // long, and a reply the client does not take at once must drain at it too. An idle connection
  // may give way to a newcomer once it has waited `rate_grace`. 0 switches the rate off.
  uint64_t min_bytes_per_second = 1024;
  std::chrono::milliseconds rate_grace{5'000};
  std::size_t max_head_bytes = http::max_head_bytes;
  std::size_t max_connections = 256;
  std::size_t max_connections_per_peer = 64;  // of max_connections, for one peer address or device
  // Clients show who they are (count_against) in their heads: until one has, its head still to come
  // buys no place, and the connection that has waited longest for its head gives way to a newcomer.
  bool unshown_heads_give_way = false;
  // With unshown_heads_give_way, the next request on a kept-alive connection that has shown nobody:
  // past its answer it holds its place only this long, not the whole idle time-out.
  std::chrono::milliseconds unshown_idle_timeout{2'000};
  // A share binds only once the listener is full: one client alone may use every place, and gives
  // back those beyond its share to newcomers within theirs (ConnectionTable's `lend_free_places`).
  bool lend_free_places = false;
};

enum class ReadStatus { ok, timeout, closed, shutdown };

class Connection {
 public:
  // With `progress`, the connection keeps its place in a listener's table up to date, reads a
  // request under the minimum rate, and is closed when the table evicts it.
  Connection(tcp::socket socket, const Limits& limits, std::shared_ptr<RequestProgress> progress = nullptr);
  Connection(Connection&&) noexcept = default;
  ~Connection();

  const tcp::endpoint& peer() const;
  const Limits& limits() const;
  // Received bytes not yet taken: the rest of a head, a body's start, pipelined requests.
  std::string& buffer();

  // Appends up to `max` bytes to the buffer, waiting until `deadline` at most.
  asio::awaitable<ReadStatus> read_some(Clock::time_point deadline, std::size_t max = 4096);
  // Like read_some, but also ends (with `shutdown`) when the signal fires while waiting. The
  // connection subscribes to the signal once and stays subscribed while it lives.
  asio::awaitable<ReadStatus> read_some_or_shutdown(Clock::time_point deadline, const ShutdownSignal* signal,
                                                    std::size_t max = 4096);
  // Moves `length` body bytes into `out`: those already buffered first (later bytes stay for
  // the next request), then reads of at most 65,536 bytes, all before `deadline` and none
  // waiting longer than the stall time-out (either gives `timeout`). With
  // `send_continue`, "100 Continue" goes out before the first read from the socket.
  asio::awaitable<ReadStatus> read_body(uint64_t length, Clock::time_point deadline, std::string& out,
                                        bool send_continue);

  // The request has come whole and is being answered (never evicted meanwhile); false when the
  // connection was evicted first.
  bool answering();
  // Answered: what is in the buffer starts the next request, else the wait for one begins.
  void next_request();
  // Closed to make room for another connection.
  bool evicted() const;
  // Evicted while a request had begun to come, or while one was awaited: it is still answered
  // (busy) before the close.
  // From then on the connection reads and writes again for that answer.
  bool owes_reply();
  // From now on the connection counts against `holder`'s share (a device it has shown) instead
  // of its address's; false when that share is used up and none of its connections can give way
  // (where free places are lent, it then counts against `holder` beyond the share).
  bool count_against(std::string holder);
  // It has shown a holder (count_against), whether it counts against it or was refused there.
  bool shown() const;
  // The connections its listener holds now, this one included (1 outside a listener).
  std::size_t listener_connections() const;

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
