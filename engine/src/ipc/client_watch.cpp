#include "engine/src/ipc/client_watch.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace pellakin::ipc {
namespace asio = boost::asio;

rt::Task<void> watch_client(LocalSocket& socket, std::shared_ptr<ClientWatch> watch, std::function<void()> on_gone) {
  constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
  while (!watch->stop) {
    auto [ec] = co_await socket.async_wait(LocalSocket::wait_read, tuple_awaitable);
    if (watch->stop) break;
    if (!ec) {
      char byte;
      ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) break;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    }
    watch->gone = true;
    on_gone();
    break;
  }
  watch->finished = true;
  watch->done.notify_one();
}

rt::Task<void> end_client_watch(LocalSocket& socket, std::shared_ptr<ClientWatch> watch) {
  if (watch->finished) co_return;
  watch->stop = true;
  boost::system::error_code ignored;
  socket.cancel(ignored);
  while (!watch->finished) co_await watch->done.async_wait();
}

}  // namespace pellakin::ipc
