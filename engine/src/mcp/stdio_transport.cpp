#include "engine/src/mcp/stdio_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "engine/src/mcp/probe.hpp"

namespace pellakin::mcp {
namespace {

using Clock = std::chrono::steady_clock;

int reply_millis_left(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

}  // namespace

McpStdioTransport::McpStdioTransport(process::Child child) : child_(std::move(child)) {
  ::fcntl(child_.stdout_pipe().get(), F_SETFL, ::fcntl(child_.stdout_pipe().get(), F_GETFL) | O_NONBLOCK);
}

// The whole process group goes, whatever the outcome; no orderly shutdown.
McpStdioTransport::~McpStdioTransport() {
  child_.stdin_pipe().reset();
  child_.stdout_pipe().reset();
  child_.kill();
}

Result<Json> McpStdioTransport::request(const Json& message, Deadline deadline) {
  if (auto sent = send_line(message); !sent) return std::unexpected(sent.error());
  const int64_t id = message["id"].get<int64_t>();
  while (true) {
    auto line = read_line(deadline);
    if (!line) return std::unexpected(line.error());
    if (!*line) return fail("The server exited before answering");
    if ((*line)->size() >= max_stdio_reply) return fail("The server's reply is too long");
    auto value = json::parse(**line);
    if (!value || !value->is_object()) continue;
    auto got = value->find("id");
    if (got == value->end()) continue;
    auto n = json::as_int64(*got);
    if (n && *n >= 0 && *n == id) return std::move(*value);
  }
}

Status McpStdioTransport::notify(const Json& message) { return send_line(message); }

Status McpStdioTransport::send_line(const Json& message) {
  std::string line = json::write_sorted(message) + "\n";
  std::string_view rest = line;
  int fd = child_.stdin_pipe().get();
  // A write that fails (or a program that stopped reading) ends here, never blocks the client.
  Deadline write_deadline = Clock::now() + std::chrono::seconds(2);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (!rest.empty()) {
    ssize_t n = pipe_write(fd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && reply_millis_left(write_deadline) > 0) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, reply_millis_left(write_deadline));
      continue;
    }
    return closed_input();
  }
  return {};
}

// "The server closed its input", unless its output ends within 2 seconds.
Status McpStdioTransport::closed_input() {
  Deadline until = Clock::now() + std::chrono::seconds(2);
  int fd = child_.stdout_pipe().get();
  char chunk[4096];
  while (int ms = reply_millis_left(until)) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return fail("The server exited before answering");
  }
  return fail("The server closed its input");
}

// One line up to its line feed or the end of the output, at most max_stdio_reply bytes.
Result<std::optional<std::string>> McpStdioTransport::read_line(Deadline deadline) {
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      return std::optional(std::move(line));
    }
    if (buffer_.size() >= max_stdio_reply) return std::optional(std::move(buffer_));
    if (eof_) {
      if (buffer_.empty()) return std::optional<std::string>();
      std::string last = std::move(buffer_);
      buffer_.clear();
      return std::optional(std::move(last));
    }
    int fd = child_.stdout_pipe().get();
    pollfd p{fd, POLLIN, 0};
    int ms = reply_millis_left(deadline);
    if (ms == 0) return fail(std::string(not_in_time));
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) return fail(fs::errno_text(errno));
    if (r <= 0) continue;
    char chunk[8192];
    std::size_t room = max_stdio_reply - buffer_.size();
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, room));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(fs::errno_text(errno));
    if (n == 0) eof_ = true;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace pellakin::mcp
