#pragma once
// A reply usually fits the socket's send buffer: writing it at once, without waiting, skips the
// scheduler round trip of an asynchronous write that completes at once (asio posts that
// completion and wakes a second thread for it, a context switch per reply).
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <boost/system/error_code.hpp>
#include <string_view>

namespace pellakin::async {

// Writes what the socket takes now of `first` then `second` (a head and its body, sent as one
// without joining them first); the count written (0 when it would block). `ec` is set only for a
// real failure. A send that does not wait, so the socket's mode is left alone (switching it cost
// a system call on every connection).
template <class Socket>
std::size_t write_at_once(Socket& socket, std::string_view first, std::string_view second,
                          boost::system::error_code& ec) {
  ec.clear();
  if (first.empty() && second.empty()) return 0;
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = first.empty() ? parts + 1 : parts;
  message.msg_iovlen = first.empty() || second.empty() ? 1 : 2;
  while (true) {
    ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    return 0;
  }
}

template <class Socket>
std::size_t write_at_once(Socket& socket, std::string_view bytes, boost::system::error_code& ec) {
  return write_at_once(socket, bytes, std::string_view(), ec);
}

}  // namespace pellakin::async
