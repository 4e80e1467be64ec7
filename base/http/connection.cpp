#include "base/http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <array>

#include "base/async/write_at_once.hpp"

namespace pellakin::http {
namespace {
// Awaited in place: an operation lives in the awaiting coroutine's frame, not in a frame of its
// own that each read would allocate.
constexpr auto tuple_deferred = asio::as_tuple(asio::deferred);
constexpr std::size_t body_piece = 65536;
}  // namespace

// Time limits work through one watchdog timer per connection: when the current deadline
// passes, it cancels whatever the socket is doing and marks the connection as timed out. The
// timer is only re-armed when a deadline moves earlier than its pending expiry.
struct Connection::Impl : std::enable_shared_from_this<Impl> {
  tcp::socket socket;
  asio::steady_timer watchdog;
  Limits limits;
  tcp::endpoint peer;
  std::string buffer;
  std::string reply_head;  // kept from one reply to the next for its buffer
  std::shared_ptr<RequestProgress> progress;  // none outside a listener's table
  std::string holder;  // what it counts against since count_against, if not its address
  bool shown = false;  // count_against was called, whether or not the holder had room

  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();  // expiry of the pending wait, max when none
  bool deadline_hit = false;
  bool shutdown_hit = false;
  bool waiting_for_shutdown = false;
  bool closed = false;
  // Evicted, it still answers a request that had begun and drains before the close.
  bool giving_way = false;
  // A reply that failed midway: the close resets, so that what the client did not take is dropped
  // at once rather than held in the socket's buffers.
  bool reset_on_close = false;
  const ShutdownSignal* watched = nullptr;
  ShutdownSignal::Subscription shutdown_watch;

  Impl(tcp::socket s, const Limits& l, std::shared_ptr<RequestProgress> p)
      : socket(std::move(s)), watchdog(socket.get_executor()), limits(l), progress(std::move(p)) {
    boost::system::error_code ec;
    peer = socket.remote_endpoint(ec);
    buffer.reserve(4096);
  }

  void set_deadline(Clock::time_point d) {
    deadline = d;
    deadline_hit = false;
    if (d < armed) arm(d);
  }
  void clear_deadline() { deadline = Clock::time_point::max(); }

  void arm(Clock::time_point at) {
    armed = at;
    watchdog.expires_at(at);  // cancels a pending wait; its handler sees operation_aborted
    watchdog.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted || self->closed) return;
      self->armed = Clock::time_point::max();
      if (self->deadline == Clock::time_point::max()) return;
      if (Clock::now() >= self->deadline) {
        self->deadline_hit = true;
        self->deadline = Clock::time_point::max();
        boost::system::error_code ignored;
        self->socket.cancel(ignored);
      } else {
        self->arm(self->deadline);
      }
    });
  }

  ReadStatus failure() const {
    if (deadline_hit) return ReadStatus::timeout;
    if (shutdown_hit) return ReadStatus::shutdown;
    return ReadStatus::closed;
  }

  // The deadline of a read: `d`, or sooner when a request on its way falls below the minimum rate.
  // `credited`: bytes counted before they are read.
  Clock::time_point read_deadline(Clock::time_point d, Clock::time_point now, std::size_t& credited) {
    if (!progress) return d;
    if (progress->phase() == Phase::fresh) {
      // What the client sent with its connect counts at once: its place is then worth as much as
      // that of a connection already read from.
      boost::system::error_code ec;
      credited = socket.available(ec);
      if (ec) credited = 0;
      if (credited > 0) progress->begin_opening(now, credited);
      else progress->begin_waiting(now);
    }
    if (progress->phase() == Phase::receiving && limits.min_bytes_per_second > 0)
      d = std::min(d, progress->rate_deadline(limits.rate_grace, limits.min_bytes_per_second));
    return d;
  }

  // Subscribed once for the connection's life, not for every read: a read that waits on the
  // signal says so with waiting_for_shutdown.
  void watch(const ShutdownSignal& signal) {
    if (watched == &signal) return;
    watched = &signal;
    // The callback may run on any thread: hop onto the connection's strand before touching it.
    shutdown_watch = signal.subscribe([weak = weak_from_this(), executor = socket.get_executor()] {
      asio::post(executor, [weak] {
        auto self = weak.lock();
        if (!self || !self->waiting_for_shutdown) return;
        self->shutdown_hit = true;
        boost::system::error_code ignored;
        self->socket.cancel(ignored);
      });
    });
  }

  // With `signal`, the read also ends (with `shutdown`) when it fires meanwhile; watch() has
  // subscribed to it. One coroutine, so that a read costs one frame.
  asio::awaitable<ReadStatus> read_into(std::string& out, std::size_t max, Clock::time_point d,
                                        const ShutdownSignal* signal = nullptr) {
    if (signal) {
      if (signal->fired()) co_return ReadStatus::shutdown;
      shutdown_hit = false;
    }
    ReadStatus status = ReadStatus::ok;
    std::size_t credited = 0;
    if (closed || (evicted() && !giving_way)) {
      status = ReadStatus::closed;
    } else if (auto now = Clock::now(); (d = read_deadline(d, now, credited)) <= now) {
      status = ReadStatus::timeout;
    } else {
      set_deadline(d);
      std::size_t old = out.size();
      // Room for the read without zeroing it first: the read fills what is kept.
      out.resize_and_overwrite(old + max, [](char*, std::size_t size) { return size; });
      waiting_for_shutdown = signal != nullptr;
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(out.data() + old, max), tuple_deferred);
      waiting_for_shutdown = false;
      out.resize(old + n);
      clear_deadline();
      if (progress && n > credited) progress->received(n - credited, Clock::now());
      if (credited > 0) progress->end_opening();
      if (evicted() && !giving_way) status = ReadStatus::closed;
      else if (ec || n == 0) status = failure();
    }
    if (signal && status != ReadStatus::ok && signal->fired()) status = ReadStatus::shutdown;
    co_return status;
  }

  bool evicted() const { return progress && progress->phase() == Phase::evicted; }

  // Writes `first` then `second` within io_timeout: what the socket takes at once without a
  // wait, the rest asynchronously. A reply the client does not take at once must drain at the
  // minimum rate after the grace, and is in arrears (it may give way) once it does not.
  asio::awaitable<bool> write(std::string_view first, std::string_view second = {}) {
    if (closed) co_return false;
    boost::system::error_code at_once_ec;
    std::size_t done = async::write_at_once(socket, first, second, at_once_ec);
    if (at_once_ec) co_return false;
    if (done == first.size() + second.size()) co_return true;
    std::size_t from_first = std::min(done, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(done - from_first);
    auto start = Clock::now();
    auto limit = start + limits.io_timeout;
    bool rated = progress && !giving_way && progress->begin_sending(start) &&
                 progress->phase() == Phase::sending && limits.min_bytes_per_second > 0;
    bool ok = true;
    while (!first.empty() || !second.empty()) {
      if (evicted() && !giving_way) {
        ok = false;
        break;
      }
      auto d = rated ? std::min(limit, progress->rate_deadline(limits.rate_grace, limits.min_bytes_per_second)) : limit;
      if (d <= Clock::now()) {
        ok = false;
        break;
      }
      std::array<asio::const_buffer, 2> rest{asio::buffer(first.data(), first.size()),
                                             asio::buffer(second.data(), second.size())};
      set_deadline(d);
      auto [ec, n] = co_await socket.async_write_some(rest, tuple_deferred);
      clear_deadline();
      if (ec) {
        ok = false;
        break;
      }
      if (rated) progress->sent(n);
      std::size_t from = std::min(n, first.size());
      first.remove_prefix(from);
      second.remove_prefix(n - from);
    }
    if (rated) progress->end_sending();
    if (!ok) reset_on_close = true;
    co_return ok;
  }

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    if (reset_on_close) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    else socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    watchdog.cancel();
  }
};

Connection::Connection(tcp::socket socket, const Limits& limits, std::shared_ptr<RequestProgress> progress)
    : impl_(std::make_shared<Impl>(std::move(socket), limits, std::move(progress))) {
  if (!impl_->progress) return;
  // The table evicts from the accept loop's thread: on the strand, what the connection waits for
  // ends, and the connection then answers or closes (owes_reply).
  impl_->progress->on_evicted([weak = std::weak_ptr<Impl>(impl_), executor = impl_->socket.get_executor()] {
    asio::post(executor, [weak] {
      auto self = weak.lock();
      if (!self || self->closed) return;
      // Its place is free; its drain goes on, or a reset would drop the answer it took.
      if (self->progress->evicted_from() == Phase::closing) return;
      boost::system::error_code ignored;
      self->socket.cancel(ignored);
    });
  });
}

Connection::~Connection() {
  if (impl_) impl_->close();
}

const tcp::endpoint& Connection::peer() const { return impl_->peer; }
const Limits& Connection::limits() const { return impl_->limits; }
std::string& Connection::buffer() { return impl_->buffer; }

asio::awaitable<ReadStatus> Connection::read_some(Clock::time_point deadline, std::size_t max) {
  return impl_->read_into(impl_->buffer, max, deadline);
}

asio::awaitable<ReadStatus> Connection::read_some_or_shutdown(Clock::time_point deadline, const ShutdownSignal* signal,
                                                              std::size_t max) {
  if (signal) impl_->watch(*signal);
  return impl_->read_into(impl_->buffer, max, deadline, signal);
}

asio::awaitable<ReadStatus> Connection::read_body(uint64_t length, Clock::time_point deadline, std::string& out,
                                                  bool send_continue) {
  auto impl = impl_;
  out.clear();
  std::string& buf = impl->buffer;
  std::size_t from_buffer = static_cast<std::size_t>(std::min<uint64_t>(length, buf.size()));
  out.assign(buf, 0, from_buffer);
  // Mostly the body was all that was left of the read.
  if (from_buffer == buf.size()) buf.clear();
  else buf.erase(0, from_buffer);
  if (out.size() == length) co_return ReadStatus::ok;
  // Until it has come whole, the body is a request on its way again.
  if (impl->progress && !impl->progress->begin_body()) co_return ReadStatus::closed;
  if (send_continue && !co_await impl->write(continue_line)) co_return ReadStatus::closed;
  out.reserve(static_cast<std::size_t>(length));
  while (out.size() < length) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(body_piece, length - out.size()));
    auto status = co_await impl->read_into(out, want, std::min(deadline, Clock::now() + impl->limits.stall_timeout));
    if (status != ReadStatus::ok) co_return status;
  }
  if (impl->progress && !impl->progress->set(Phase::answering)) co_return ReadStatus::closed;
  co_return ReadStatus::ok;
}

bool Connection::answering() { return !impl_->progress || impl_->progress->set(Phase::answering); }

void Connection::next_request() {
  if (!impl_->progress) return;
  if (impl_->buffer.empty()) impl_->progress->begin_waiting(Clock::now());
  else impl_->progress->begin_receiving(Clock::now(), impl_->buffer.size());
}

bool Connection::evicted() const { return impl_->evicted(); }

bool Connection::owes_reply() {
  if (!impl_->evicted() || impl_->closed) return false;
  Phase from = impl_->progress->evicted_from();
  // One waiting for a request may have it on its way, sent before the close could reach the
  // client: it is told busy, never closed silent.
  bool begun = from == Phase::receiving || from == Phase::waiting;
  impl_->giving_way = begun;
  return begun;
}

bool Connection::count_against(std::string holder) {
  // Mostly the same holder call after call: no lock then.
  if (!impl_->progress || impl_->holder == holder) return true;
  impl_->shown = true;
  if (!impl_->progress->count_against(holder)) return false;
  impl_->holder = std::move(holder);
  return true;
}

bool Connection::shown() const { return impl_->shown; }

std::size_t Connection::listener_connections() const {
  return impl_->progress ? impl_->progress->listener_connections() : 1;
}

asio::awaitable<bool> Connection::write_all(std::string_view bytes) { return impl_->write(bytes); }

asio::awaitable<bool> Connection::write_reply(const Reply& reply, const ReplyFacts& facts) {
  // The head goes out in front of the body in one send: the body is never copied.
  impl_->reply_head.clear();
  append_wire_head(impl_->reply_head, reply, facts);
  return impl_->write(impl_->reply_head, facts.head_request ? std::string_view() : std::string_view(reply.body));
}

void Connection::close() { impl_->close(); }

asio::awaitable<void> Connection::close_gracefully() {
  auto impl = impl_;
  if (impl->closed) co_return;
  // Answered: this connection is the first to give way to a new one.
  if (impl->progress) impl->progress->set(Phase::closing);
  impl->giving_way = true;  // an eviction now only frees its place
  boost::system::error_code ignored;
  impl->socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto until = Clock::now() + std::min<Clock::duration>(impl->limits.io_timeout, std::chrono::seconds(1));
  std::string sink;
  std::size_t drained = 0;
  while (drained < (1u << 20)) {
    sink.clear();
    if (co_await impl->read_into(sink, 65536, until) != ReadStatus::ok) break;
    drained += sink.size();
  }
  impl->close();
}

}  // namespace pellakin::http
