#include "engine/src/ipc/local_listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "base/fs/fd.hpp"
#include "base/rt/io_lanes.hpp"

namespace pellakin::ipc {
namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

class LocalListener {
 public:
  LocalListener(asio::strand<asio::any_io_executor> strand, std::filesystem::path path)
      : strand(std::move(strand)), acceptor(this->strand), path(std::move(path)) {}
  asio::strand<asio::any_io_executor> strand;
  Protocol::acceptor acceptor;
  std::filesystem::path path;
};

namespace {

constexpr auto local_accept_tuple = asio::as_tuple(asio::use_awaitable);

// The same limit on every platform: the smallest local address path field (macOS) is 104 bytes.

std::string local_os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

rt::Task<void> local_accept_loop(LocalListenerPtr listener, ServeConnection serve) {
  Protocol::acceptor& acceptor = listener->acceptor;
  asio::steady_timer pause(acceptor.get_executor());
  while (acceptor.is_open()) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        co_await acceptor.async_wait(Protocol::acceptor::wait_read, local_accept_tuple);
      } else {
        // Out of descriptors and the like: try again in a second, without a word.
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(local_accept_tuple);
      }
      continue;
    }
    if (!peer_is_same_user(fd)) {
      ::close(fd);
      continue;
    }
    auto strand = asio::make_strand(rt::io_lane());
    boost::system::error_code ec;
    auto socket = std::make_shared<LocalSocket>(strand);
    socket->assign(Protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    rt::spawn_on(strand, serve(std::move(socket)));
  }
}

}  // namespace

bool peer_is_same_user(int fd) {
  static const uid_t owner = ::geteuid();
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == owner;
}

std::optional<int> peer_pid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
  return static_cast<int>(cred.pid);
}

Result<LocalListenerPtr> listen_local_socket(const std::filesystem::path& folder,
                                             const std::filesystem::path& socket_path, ServeConnection serve) {
  if (::chmod(folder.c_str(), 0700) != 0) return fail(local_os_error(errno));
  const std::string& bytes = socket_path.native();
  if (bytes.size() >= max_local_socket_path) return failf("path must be shorter than {} bytes", max_local_socket_path);
  if (bytes.find('\0') != std::string::npos) return fail("path must not contain a zero byte");
  ::unlink(bytes.c_str());  // usually there is none

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(local_os_error(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, bytes.data(), bytes.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(local_os_error(errno));
  // -1: the largest backlog the system allows.
  if (::listen(fd.get(), -1) != 0) return fail(local_os_error(errno));
  if (::chmod(bytes.c_str(), 0600) != 0) return fail(local_os_error(errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(local_os_error(errno));

  // On a lane, one thread, whose own poll is the only one to see the socket ready: on the
  // shared runtime another thread's poll could take the readiness between a refused accept and
  // the wait, and the connection then waited for the next one to arrive; each accept there also
  // woke a second thread to take over the poll, and every bridge request is a new connection.
  auto listener = std::make_shared<LocalListener>(asio::make_strand(rt::io_lane()), socket_path);
  boost::system::error_code ec;
  listener->acceptor.assign(Protocol(), fd.get(), ec);
  if (ec) return fail(ec.message());
  fd.release();
  rt::spawn_on(listener->strand, local_accept_loop(listener, std::move(serve)));
  return listener;
}

void close_local_listener(const LocalListenerPtr& listener) {
  if (!listener) return;
  // Gone from the folder first: from here on a client finds no engine instead of a silent one.
  ::unlink(listener->path.c_str());
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(listener->strand, [listener, &closed] {
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
    closed.set_value();
  });
  done.wait();
}

}  // namespace pellakin::ipc
