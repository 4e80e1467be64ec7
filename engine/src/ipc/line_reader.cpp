#include "engine/src/ipc/line_reader.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace pellakin::ipc {
namespace {

void arm_line_watchdog(boost::asio::steady_timer& timer, LocalSocket& sock,
                       const std::shared_ptr<IpcLineReader::Watch>& w) {
  w->armed = true;
  timer.expires_at(w->deadline);
  timer.async_wait([&timer, &sock, w](boost::system::error_code ec) {
    w->armed = false;
    if (ec || w->deadline == IpcLineReader::Clock::time_point::max()) return;
    if (IpcLineReader::Clock::now() < w->deadline) return arm_line_watchdog(timer, sock, w);
    w->timed_out = true;
    boost::system::error_code ignored;
    sock.cancel(ignored);
  });
}

}  // namespace

IpcLineReader::~IpcLineReader() {
  watch->deadline = Clock::time_point::max();
  watchdog.cancel();
}

void IpcLineReader::begin_line(std::chrono::milliseconds limit) {
  watch->deadline = Clock::now() + limit;
  watch->timed_out = false;
}

void IpcLineReader::before_wait() {
  if (!watch->armed) arm_line_watchdog(watchdog, socket, watch);
}

rt::Task<IpcLineReader::Status> IpcLineReader::read_line(std::string& line, std::chrono::milliseconds limit) {
  line.clear();
  begin_line(limit);
  while (true) {
    while (start < end) {
      char c = buffer[start++];
      line.push_back(c);
      if (c == '\n' || line.size() > max_request_bytes) {
        end_line();
        co_return Status::line;
      }
    }
    start = end = 0;
    // Asio's edge-triggered reactor may never complete a second read after the end of the
    // stream: the end is remembered instead.
    if (ended) co_return line.empty() ? Status::end : Status::line;
    // Read what is there first: the request line has usually arrived with the connection, and
    // then neither the reactor nor the watchdog is troubled.
    ssize_t got = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A read of the reactor's own, not a bare wait for readiness: on a runtime of several
      // threads another one may have taken the readiness since the refused read.
      before_wait();
      auto [ec, read] = co_await socket.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::eof) {
        got = 0;
      } else if (ec) {
        got = -1;
      } else {
        got = static_cast<ssize_t>(read);
        n = read;
      }
    }
    if (got == 0) {
      ended = true;
      end_line();
      co_return line.empty() ? Status::end : Status::line;
    }
    if (got < 0 || watch->timed_out) {
      end_line();
      co_return Status::failed;
    }
    end = n;
  }
}

}  // namespace pellakin::ipc
