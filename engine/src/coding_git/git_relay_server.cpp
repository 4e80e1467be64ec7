#include "engine/src/coding_git/git_relay_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/coding_git/push_policy.hpp"
#include "engine/src/coding_git/relay_reader.hpp"
#include "engine/src/coding_git/relay_routes.hpp"
#include "engine/src/coding_git/relay_text.hpp"
#include "engine/src/coding_git/relay_upstream.hpp"
#include "engine/src/platform/relay_peer_check.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::coding_git {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Reader = RelayReader<tcp::socket>;

constexpr std::size_t request_head_budget = 32768;
constexpr std::size_t chunk_line_budget = 1024;
constexpr uint64_t request_body_limit = 4294967296ULL;
constexpr auto connection_deadline = std::chrono::seconds(1800);
constexpr auto accept_pause = std::chrono::milliseconds(200);
// After an answer, what the client still sends is read and dropped for a moment, so that closing
// with unread bytes does not reset the connection before the client has read the answer.
constexpr std::size_t linger_bytes = 1 << 20;
constexpr auto linger_time = std::chrono::seconds(5);

std::atomic<uint64_t> body_counter{0};

// Removed when the connection ends, however it ends.
class BodyFile {
 public:
  explicit BodyFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile() {
    close_file();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool close_file() {
    if (fd_ < 0) return true;
    bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  std::filesystem::path path_;
  int fd_;
};

// A fresh body file in the relay folder, "body-{engine pid}-{counter}", mode 0600.
std::unique_ptr<BodyFile> relay_body_file(const std::filesystem::path& relay_dir) {
  auto path = relay_dir / fmt::format("body-{}-{}", ::getpid(), body_counter.fetch_add(1));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::make_unique<BodyFile>(std::move(path), fd);
}

struct RequestHead {
  std::string request_line;
  std::vector<std::string> headers;
};

rt::Task<std::optional<RequestHead>> read_request_head(Reader& reader) {
  std::size_t budget = request_head_budget;
  RequestHead head;
  bool first = true;
  while (true) {
    auto line = co_await reader.read_line(budget);
    if (!line || !text::is_valid_utf8(*line)) co_return std::nullopt;
    std::string_view cut = cut_line_end(*line);
    if (cut.empty()) co_return head;
    if (first) {
      head.request_line = cut;
      first = false;
    } else {
      head.headers.emplace_back(cut);
    }
  }
}

rt::Task<bool> copy_body_bytes(Reader& reader, uint64_t count, BodyFile& file) {
  while (count > 0) {
    auto piece = co_await reader.next(static_cast<std::size_t>(std::min<uint64_t>(count, 65536)));
    if (piece.empty() || !file.write(piece)) co_return false;
    count -= piece.size();
  }
  co_return true;
}

rt::Task<Result<void>> read_chunked_body(Reader& reader, BodyFile& file) {
  uint64_t total = 0;
  while (true) {
    std::size_t budget = chunk_line_budget;
    auto line = co_await reader.read_line(budget);
    if (!line) co_return fail("a chunk size could not be read");
    std::string_view size_text = text::trim_ascii(cut_line_end(*line));
    size_text = text::trim_ascii(size_text.substr(0, size_text.find(';')));
    auto size = relay_hex(size_text);
    if (!size) co_return fail("a chunk size could not be read");
    if (*size > request_body_limit - total) co_return fail("the request body is too long");
    total += *size;
    if (*size == 0) break;
    if (!co_await copy_body_bytes(reader, *size, file)) co_return fail("the request body ended early");
    for (std::size_t dropped = 0; dropped < 2;) {
      auto piece = co_await reader.next(2 - dropped);
      if (piece.empty()) co_return fail("the request body ended early");
      dropped += piece.size();
    }
  }
  while (true) {
    std::size_t budget = chunk_line_budget;
    auto trailer = co_await reader.read_line(budget);
    if (!trailer) co_return fail("the request body ended early");
    if (cut_line_end(*trailer).empty()) co_return Result<void>{};
  }
}

rt::Task<Result<void>> read_request_body(Reader& reader, const RelayRequest& request, BodyFile& file) {
  if (request.chunked) co_return co_await read_chunked_body(reader, file);
  uint64_t length = request.content_length.value_or(0);
  if (length > request_body_limit) co_return fail("the request body is too long");
  if (!co_await copy_body_bytes(reader, length, file)) co_return fail("the request body ended early");
  co_return Result<void>{};
}

// The commands at the start of a push body; the pack after them is never read.
std::string read_push_commands(const std::filesystem::path& path) {
  std::string bytes(push_commands_window, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

rt::Task<void> drain_after_answer(tcp::socket& socket) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, linger_time);
  auto drain = [](tcp::socket& s) -> rt::Task<void> {
    std::array<char, 8192> sink;
    std::size_t total = 0;
    while (total < linger_bytes) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) co_return;
      total += n;
    }
  };
  auto draining = rt::race(drain(socket), limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_await std::move(draining);
}

rt::Task<void> send_answer(tcp::socket& socket, std::string_view answer) {
  if (co_await relay_write(socket, answer)) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await drain_after_answer(socket);
  }
}

// One request (the connection is never reused). Errors close it without an answer.
rt::Task<void> git_relay_connection(tcp::socket& socket, bool allowed, const GitRelayConfig& config) {
  Reader reader(socket);
  auto head = co_await read_request_head(reader);
  // Answers are named before they are sent: g++ 12 destroys a temporary inside a co_await twice.
  std::string answer;
  if (!head) {
    answer = relay_status_reply("400 Bad Request");
  } else if (!allowed) {
    answer = relay_status_reply("403 Forbidden");
  } else if (is_deploy_request(head->request_line, config.id)) {
    if (config.deploy) {
      auto deploying = config.deploy();
      std::string text = co_await std::move(deploying);
      answer = relay_deploy_reply(text);
    } else {
      answer = relay_status_reply("404 Not Found");
    }
  }
  if (!answer.empty()) co_return co_await send_answer(socket, answer);
  auto request = git_relay_routes(head->request_line, head->headers, config.id);
  if (!request) {
    answer = relay_status_reply("404 Not Found");
    co_return co_await send_answer(socket, answer);
  }

  std::unique_ptr<BodyFile> body;
  if (request->has_body) {
    if (request->expect_continue && !co_await relay_write(socket, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
    body = relay_body_file(config.relay_dir);
    if (!body) co_return;
    auto read = co_await read_request_body(reader, *request, *body);
    if (!read || !body->close_file()) co_return;
  }
  std::optional<AcceptedPush> accepted;
  if (request->is_push()) {
    auto judging = judge_push(read_push_commands(body->path()), request->has_header("content-encoding"), config);
    auto verdict = co_await std::move(judging);
    if (auto* refusal = std::get_if<std::string>(&verdict)) {
      answer = push_refusal_answer(*refusal);
      co_return co_await send_answer(socket, answer);
    }
    accepted = std::get<PushLetThrough>(verdict).accepted;
  }
  std::optional<std::filesystem::path> body_path;
  if (body) body_path = body->path();
  auto relaying = relay_upstream(*request, body_path, accepted, config, socket);
  co_await std::move(relaying);
}

struct ConnectionSlot {
  std::shared_ptr<std::atomic<int>> active;
  ~ConnectionSlot() { active->fetch_sub(1); }
};

// One accepted connection: the peer check, then the request under its deadline. Nothing is
// logged; the agent's git reports what it got.
rt::Task<void> git_relay_guard(tcp::socket socket, uint16_t relay_port, std::shared_ptr<const GitRelayConfig> config,
                               std::shared_ptr<std::atomic<int>> active) {
  ConnectionSlot slot{std::move(active)};
  try {
    bool allowed = false;
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    uint32_t pid = config->agent_pid->load();
    if (!ec && peer.address().is_loopback() && pid != 0) {
      uint16_t peer_port = peer.port();
      auto checking = rt::run_blocking(
          [pid, peer_port, relay_port] { return platform::relay_peer_check(pid, peer_port, relay_port); });
      auto checked = co_await std::move(checking);
      allowed = checked && *checked;
    }
    asio::steady_timer deadline(co_await asio::this_coro::executor, connection_deadline);
    auto serving = rt::race(git_relay_connection(socket, allowed, *config),
                            deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_await std::move(serving);
  } catch (...) {
    // A failed connection only ends itself.
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

rt::Task<void> git_relay_server(tcp::acceptor listener, std::shared_ptr<const GitRelayConfig> config,
                                rt::StopSignalPtr stop) {
  auto strand = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto local = listener.local_endpoint(ec);
  if (ec) co_return;
  const uint16_t relay_port = local.port();
  auto acceptor = std::make_shared<tcp::acceptor>(strand, local.protocol(), listener.release());
  stop->on_set([acceptor, strand] {
    asio::post(strand, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });
  auto active = std::make_shared<std::atomic<int>>(0);
  asio::steady_timer pause(strand);
  while (!stop->is_set()) {
    auto connection_strand = asio::make_strand(rt::executor());
    auto accepting = acceptor->async_accept(connection_strand, asio::as_tuple(asio::use_awaitable));
    auto [accept_error, socket] = co_await std::move(accepting);
    if (stop->is_set()) break;
    if (accept_error) {
      pause.expires_after(accept_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (active->fetch_add(1) >= relay_connection_limit) {
      active->fetch_sub(1);
      socket.close(ec);
      continue;
    }
    rt::spawn_on(socket.get_executor(), git_relay_guard(std::move(socket), relay_port, config, active));
  }
  acceptor->close(ec);
}

}  // namespace pellakin::coding_git
