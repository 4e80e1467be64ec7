#include "engine/src/ipc/line_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof || (!ec && n == 0)) {
      ended = true;
      end_line();
      co_return line.empty() ? Status::end : Status::line;
    }
    if (ec || watch->timed_out) {
      end_line();
      co_return Status::failed;
    }
    end = n;
  }
}

}  // namespace pellakin::ipc
