#pragma once
// What the automation and public webhook listeners share: the listening socket on 127.0.0.1,
// the accept loop with its connection permits, and reading one request head under its limits.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/core/result.hpp"
#include "base/http/connection.hpp"
#include "base/http/connection_table.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/automation/automation_request.hpp"
#include "engine/src/rt/stop_signal.hpp"

namespace pellakin::automation {

using LoopbackClock = std::chrono::steady_clock;

// A connection's place in its listener's table; dropping it frees the place and wakes an accept
// loop that waits for one.
class ConnectionPermit {
 public:
  ConnectionPermit(http::ConnectionTable::Place place, std::shared_ptr<boost::asio::steady_timer> wake);
  ConnectionPermit(ConnectionPermit&&) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&&) = delete;
  ~ConnectionPermit();
  // What the connection keeps up to date (see http::Connection).
  const std::shared_ptr<http::RequestProgress>& progress() const { return place_.progress(); }

 private:
  http::ConnectionTable::Place place_;
  std::shared_ptr<boost::asio::steady_timer> wake_;  // lives on the accept loop's strand
};

// Serves one accepted connection (bound to a strand of its own) and keeps the permit to its end.
using ConnectionHandler = std::function<rt::Task<void>(boost::asio::ip::tcp::socket, ConnectionPermit)>;

// The listening socket on 127.0.0.1:port (backlog 128); the system's error text when it fails.
Result<boost::asio::ip::tcp::acceptor> bind_loopback(uint16_t port);

// Accepts until the stop signal, with at most `permits` connections served at once and, when
// `per_peer` is not 0, at most that many of one peer address. A connection beyond either takes
// the place of the connection furthest from a complete request (`bytes_per_second` ranks them);
// when every such connection is being answered, the loop waits for a place (beyond a peer's share
// the newcomer is closed at once). A failed accept pauses 100 ms. Sets `ended` once the socket is
// closed.
rt::Task<void> loopback_accept_loop(boost::asio::ip::tcp::acceptor::native_handle_type fd, std::size_t permits,
                                    std::size_t per_peer, uint64_t bytes_per_second, rt::StopSignalPtr stop,
                                    rt::StopSignalPtr ended, ConnectionHandler handler);

// A head that was not read: its refusal, and whether the whole request's deadline had passed.
struct HeadRefusal {
  AutomationReply reply;
  bool past_deadline = false;
};
// Reads and parses the head (at most `max_head_bytes`, until `head_deadline`); the bytes after
// it stay in the connection's buffer as the start of the body.
rt::Task<std::variant<AutomationRequest, HeadRefusal>> read_request_head(http::Connection& conn,
                                                                         LoopbackClock::time_point head_deadline,
                                                                         LoopbackClock::time_point deadline,
                                                                         std::size_t max_head_bytes);

}  // namespace pellakin::automation
