#include "engine/src/ipc/bridge_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/fs/fd.hpp"
#include "engine/src/ipc/bridge_tokens.hpp"
#include "engine/src/ipc/connection.hpp"

namespace pellakin::ipc {

namespace {
std::string& bridge_token() {
  static std::string token;
  return token;
}

// The refusal of a request the engine would not read whole, naming the member that makes it so
// (the tool's argument as the engine receives it) and the limit.
std::string request_too_long(const Json& request, std::size_t size) {
  std::string largest;
  std::size_t most = 0;
  if (request.is_object()) {
    for (auto it = request.begin(); it != request.end(); ++it) {
      if (it.key() == bridge_token_key) continue;
      std::size_t n = json::write(it.value()).size();
      if (n > most) {
        most = n;
        largest = it.key();
      }
    }
  }
  if (largest.empty())
    return fmt::format("The request is too long: Pellakin takes at most {} bytes (256 KiB) a request, this one is {}",
                       max_request_bytes, size);
  return fmt::format("{} is too long: Pellakin takes at most {} bytes (256 KiB) a request, this one is {}", largest,
                     max_request_bytes, size);
}
}  // namespace

// Holds a connection open to cancellation; let go before the descriptor is closed, so that a
// late cancel never shuts a descriptor number used again.
class CancelWatch {
 public:
  CancelWatch(RequestCancel* cancel, int fd) : cancel_(cancel) {
    if (!cancel_) return;
    std::lock_guard lock(cancel_->mutex_);
    if (cancel_->cancelled_) ::shutdown(fd, SHUT_RDWR);
    else cancel_->fd_ = fd;
  }
  ~CancelWatch() {
    if (!cancel_) return;
    std::lock_guard lock(cancel_->mutex_);
    cancel_->fd_ = -1;
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  RequestCancel* cancel_;
};

void RequestCancel::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool RequestCancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void set_bridge_token(std::string token) { bridge_token() = std::move(token); }

std::chrono::seconds bridge_request_timeout(const Json& request) {
  if (request.is_object()) {
    auto op = request.find("op");
    if (op != request.end() && op->is_string()) {
      const auto& name = op->get_ref<const std::string&>();
      if (name == "approval" || name == "ask_user" || name == "computer") return std::chrono::seconds(3660);
      // The owner's word, then the server's own call (mcp::outside_call_limit).
      if (name == "outside_mcp") return std::chrono::seconds(3660 + 600);
      if (name == "swarm_integrate") return std::chrono::seconds(600);
      // The spawn reads the worktree's git status (and gh) before it answers.
      if (name == "swarm_spawn") return std::chrono::seconds(120);
    }
  }
  return std::chrono::seconds(15);
}

std::optional<std::string> read_reply_line(int fd) {
  std::string line;
  char buf[8192];
  bool cut = false;
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    std::string_view got(buf, static_cast<std::size_t>(n));
    std::size_t nl = got.find('\n');
    if (cut) {
      if (nl != std::string_view::npos) break;
      continue;
    }
    std::size_t take = nl == std::string_view::npos ? got.size() : nl + 1;
    std::size_t room = max_reply_bytes + 1 - line.size();
    line.append(got.substr(0, std::min(take, room)));
    if (take <= room && nl != std::string_view::npos) break;
    if (line.size() > max_reply_bytes) {
      // Too long: the rest of the line is thrown away and the cut text will not parse.
      if (nl != std::string_view::npos) break;
      cut = true;
    }
  }
  if (line.empty()) return std::nullopt;
  return line;
}

Result<Json> bridge_engine_request(const std::string& socket_path, const Json& request, RequestCancel* cancel) {
  std::string text;
  if (!bridge_token().empty() && request.is_object()) {
    Json presented = request;
    presented[std::string(bridge_token_key)] = bridge_token();
    text = json::write_sorted(presented);
  } else {
    text = json::write_sorted(request);
  }
  if (text.size() > max_request_bytes) return fail(request_too_long(request, text.size()));
  auto unreachable = [] { return fail(std::string(not_reachable)); };

  sockaddr_un addr{};
  if (socket_path.size() >= sizeof addr.sun_path) return unreachable();
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return unreachable();
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return unreachable();
  std::optional<CancelWatch> watch(std::in_place, cancel, fd.get());

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(bridge_request_timeout(request).count());
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return unreachable();
  }

  text += '\n';
  std::string_view rest(text);
  while (!rest.empty()) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unreachable();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  auto line = read_reply_line(fd.get());
  watch.reset();
  fd.reset();
  if (!line) return unreachable();
  auto reply = json::parse(*line);
  if (!reply || !reply->is_object()) return unreachable();
  auto result = reply->find("result");
  if (result != reply->end()) return std::move(*result);
  auto error = reply->find("error");
  if (error != reply->end() && error->is_string()) return fail(error->get<std::string>());
  return unreachable();
}

}  // namespace pellakin::ipc
