#include "engine/src/ipc/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fs/fd.hpp"
#include "base/rt/io_lanes.hpp"
#include "engine/src/ipc/connection.hpp"

namespace pellakin::ipc {
namespace asio = boost::asio;
namespace {

using Protocol = asio::local::stream_protocol;
constexpr auto accept_tuple = asio::as_tuple(asio::use_awaitable);

// The same limit on every platform: the smallest local address path field (macOS) is 104 bytes.
constexpr std::size_t max_socket_path = 104;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Only the engine's own user may talk to it.
bool same_user(int fd) {
  static const uid_t owner = ::geteuid();
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == owner;
}

rt::Task<void> ipc_connection_task(core::CorePtr core, std::shared_ptr<LocalSocket> socket) {
  std::chrono::milliseconds limit = core->ipc.line_timeout;
  co_await handle_ipc_connection(*socket, core, limit);
}

rt::Task<void> ipc_accept_loop(core::CorePtr core, std::shared_ptr<Protocol::acceptor> acceptor) {
  asio::steady_timer pause(acceptor->get_executor());
  while (true) {
    int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        co_await acceptor->async_wait(Protocol::acceptor::wait_read, accept_tuple);
      } else {
        // Out of descriptors and the like: try again in a second, without a word.
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(accept_tuple);
      }
      continue;
    }
    if (!same_user(fd)) {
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
    rt::spawn_on(strand, ipc_connection_task(core, std::move(socket)));
  }
}

Result<void> listen_on(const core::CorePtr& core) {
  if (::chmod(core->data_dir.c_str(), 0700) != 0) return fail(os_error(errno));
  auto path = ipc_socket_path(*core);
  ::unlink(path.c_str());  // usually there is none

  const std::string& bytes = path.native();
  if (bytes.size() >= max_socket_path) return failf("path must be shorter than {} bytes", max_socket_path);
  if (bytes.find('\0') != std::string::npos) return fail("path must not contain a zero byte");

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(os_error(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, bytes.data(), bytes.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error(errno));
  // -1: the largest backlog the system allows.
  if (::listen(fd.get(), -1) != 0) return fail(os_error(errno));
  if (::chmod(path.c_str(), 0600) != 0) return fail(os_error(errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error(errno));

  // On a lane, one thread, whose own poll is the only one to see the socket ready: on the
  // shared runtime another thread's poll could take the readiness between a refused accept and
  // the wait, and the connection then waited for the next one to arrive; each accept there also
  // woke a second thread to take over the poll, and every bridge request is a new connection.
  auto strand = asio::make_strand(rt::io_lane());
  auto acceptor = std::make_shared<Protocol::acceptor>(strand);
  boost::system::error_code ec;
  acceptor->assign(Protocol(), fd.get(), ec);
  if (ec) return fail(ec.message());
  fd.release();
  rt::spawn_on(strand, ipc_accept_loop(core, std::move(acceptor)));
  return {};
}

}  // namespace

std::filesystem::path ipc_socket_path(const core::Core& core) { return core.data_dir / "ipc.sock"; }

Result<void> start_ipc_server(const core::CorePtr& core) {
  return core->ipc.started.with([&](bool& started) -> Result<void> {
    if (started) return {};
    auto r = listen_on(core);
    if (r) started = true;
    return r;
  });
}

}  // namespace pellakin::ipc
