#include "engine/src/automation/loopback_listener.hpp"

#include <boost/asio/strand.hpp>
#include <unistd.h>

#include "base/http/head.hpp"
#include "base/http/signal.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::automation {
namespace asio = boost::asio;
namespace {

using tcp = asio::ip::tcp;
constexpr auto kLoopTupleAwaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadReadChunk = 4096;
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

}  // namespace

ConnectionPermit::ConnectionPermit(http::ConnectionTable::Place place, std::shared_ptr<asio::steady_timer> wake)
    : place_(std::move(place)), wake_(std::move(wake)) {}

ConnectionPermit::~ConnectionPermit() {
  if (!wake_) return;
  place_ = http::ConnectionTable::Place();
  asio::post(wake_->get_executor(), [w = wake_] { w->cancel(); });
}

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

rt::Task<void> loopback_accept_loop(tcp::acceptor::native_handle_type fd, std::size_t permit_count,
                                    std::size_t per_peer, uint64_t bytes_per_second, rt::StopSignalPtr stop,
                                    rt::StopSignalPtr ended, ConnectionHandler handler) {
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
  // Without a share per peer, one peer may take every place.
  http::ConnectionTable table(permit_count, per_peer > 0 ? per_peer : permit_count, bytes_per_second);
  auto wake = std::make_shared<asio::steady_timer>(strand);
  asio::steady_timer pause(strand);
  while (!stop->is_set()) {
    if (!table.has_room()) {
      // Every place is held by a connection being answered: the next one waits in the backlog.
      // A connection that moves on to give way wakes nothing, so the wait is also re-checked soon.
      wake->expires_after(std::chrono::milliseconds(10));
      auto waited = co_await rt::race(wake->async_wait(kLoopTupleAwaitable), stop->wait());
      if (waited.index() == 1) break;
      continue;
    }
    tcp::socket socket(asio::make_strand(rt::executor()));
    auto accepted = co_await rt::race(acceptor.async_accept(socket, kLoopTupleAwaitable), stop->wait());
    if (accepted.index() == 1) break;
    if (auto [accept_error] = std::get<0>(accepted); accept_error) {
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(kLoopTupleAwaitable);
      continue;
    }
    boost::system::error_code ignored;
    auto place = table.admit(socket.remote_endpoint(ignored).address().to_string());
    if (!place) {
      // Over its share with each of its connections being answered: closed before it holds a place.
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto socket_strand = socket.get_executor();
    rt::spawn_on(socket_strand, handler(std::move(socket), ConnectionPermit(std::move(*place), wake)));
  }
  acceptor.close(ec);
}

rt::Task<std::variant<AutomationRequest, HeadRefusal>> read_request_head(http::Connection& conn,
                                                                         LoopbackClock::time_point head_deadline,
                                                                         LoopbackClock::time_point deadline,
                                                                         std::size_t max_head_bytes) {
  using Out = std::variant<AutomationRequest, HeadRefusal>;
  auto refused = [](uint16_t status, std::string_view text, bool late = false) {
    return Out(HeadRefusal{reply_json_error(status, text), late});
  };
  const auto& rules = automation_head_rules();
  std::string& buf = conn.buffer();
  std::size_t scanned = 0;
  std::size_t end;
  while ((end = http::find_head_end(buf, scanned)) == std::string::npos) {
    if (http::head_cannot_fit(buf.size(), max_head_bytes, rules)) co_return refused(431, "Headers are too large");
    scanned = buf.size() >= 3 ? buf.size() - 3 : 0;
    auto status = co_await conn.read_some(head_deadline, kHeadReadChunk);
    if (status == http::ReadStatus::timeout) {
      co_return refused(408, "Request timed out", LoopbackClock::now() >= deadline);
    }
    if (status != http::ReadStatus::ok) co_return refused(400, "Bad request");
  }
  if (!http::head_end_fits(end, max_head_bytes, rules)) co_return refused(431, "Headers are too large");
  auto parsed = parse_automation_request(std::string_view(buf).substr(0, end));
  if (auto* reply = std::get_if<AutomationReply>(&parsed)) co_return Out(HeadRefusal{std::move(*reply), false});
  buf.erase(0, end + 4);
  // From here the request is being answered: the connection no longer gives way to a new one.
  if (!conn.answering()) co_return refused(400, "Bad request");
  co_return Out(std::move(std::get<AutomationRequest>(parsed)));
}

}  // namespace pellakin::automation
