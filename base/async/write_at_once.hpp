#pragma once
// A reply usually fits the socket's send buffer: writing it at once, without waiting, skips the
// scheduler round trip of an asynchronous write that completes at once (asio posts that
// completion and wakes a second thread for it, a context switch per reply).
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>

namespace pellakin::async {

// Writes what the socket takes now; the count written (0 when it would block). `ec` is set only
// for a real failure. The socket is switched to non-blocking mode, which asio's asynchronous
// operations on it handle as well.
template <class Socket>
std::size_t write_at_once(Socket& socket, std::string_view bytes, boost::system::error_code& ec) {
  ec.clear();
  if (bytes.empty()) return 0;
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec) {
      ec.clear();  // then the asynchronous write does it all
      return 0;
    }
  }
  std::size_t n = socket.write_some(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec.clear();
    return 0;
  }
  return ec ? 0 : n;
}

}  // namespace pellakin::async
