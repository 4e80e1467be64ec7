#include "engine/src/mcp/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/db/settings_rules.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::mcp {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t read_size = 8192;

int millis_left(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

enum class Ready { ready, late, cancelled };

// Waits until `fd` is ready for `events`, the deadline passes or the call is cancelled.
Ready wait_ready(int fd, short events, Deadline deadline, const CallCancel* cancel) {
  while (true) {
    pollfd p[2] = {{fd, events, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    int ms = millis_left(deadline);
    if (ms == 0) return Ready::late;
    int r = ::poll(p, 2, ms);
    if (r > 0 && p[1].revents) return Ready::cancelled;
    if (r > 0) return Ready::ready;
    if (r < 0 && errno != EINTR) return Ready::ready;  // let the read or write report it
  }
}

enum class ReadOutcome { data, end, error, late, cancelled };

// One read of at most 8,192 bytes appended to `buffer`.
ReadOutcome read_some(int fd, std::string& buffer, std::size_t& got, std::string& error, Deadline deadline,
                      const CallCancel* cancel = nullptr) {
  char chunk[read_size];
  while (true) {
    if (auto ready = wait_ready(fd, POLLIN, deadline, cancel); ready != Ready::ready)
      return ready == Ready::late ? ReadOutcome::late : ReadOutcome::cancelled;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      error = fs::errno_text(errno);
      return ReadOutcome::error;
    }
    got = static_cast<std::size_t>(n);
    buffer.append(chunk, got);
    return n == 0 ? ReadOutcome::end : ReadOutcome::data;
  }
}

std::optional<int64_t> awaited_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  auto n = json::as_int64(*id);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

bool has_id(const Json& value, int64_t id) {
  if (!value.is_object()) return false;
  auto it = value.find("id");
  if (it == value.end()) return false;
  auto n = json::as_int64(*it);
  return n && *n >= 0 && *n == id;
}

// The reading loop shared by both paths: until the reply is in, the stream ends, or it fails.
Result<McpHttpResponse> read_response(int fd, std::optional<int64_t> awaited, Deadline deadline,
                                      const CallCancel* cancel) {
  std::string buffer;
  while (true) {
    std::size_t got = 0;
    std::string error;
    auto outcome = read_some(fd, buffer, got, error, deadline, cancel);
    if (outcome == ReadOutcome::late) return fail(std::string(not_in_time));
    if (outcome == ReadOutcome::cancelled) return fail(std::string(call_cancelled));
    if (outcome == ReadOutcome::error) return fail(error);
    if (buffer.size() > max_http_response) return fail("The server's reply is too long");
    auto response = mcp_http_response_parse(buffer, awaited);
    if (!response) {
      if (got == 0) return fail("The server closed without answering");
      continue;
    }
    bool more = got > 0 && !response->reply && response->status <= 299 && awaited.has_value();
    if (!more) return std::move(*response);
  }
}

std::string decode_chunks(std::string_view data) {
  std::string out;
  while (data.size() >= 2) {
    auto line_end = data.find("\r\n");
    if (line_end == std::string_view::npos) break;
    std::string_view size_text = data.substr(0, line_end);
    size_text = size_text.substr(0, size_text.find(';'));
    size_text = text::trim_ascii(size_text);
    if (size_text.starts_with('+')) size_text.remove_prefix(1);
    if (size_text.empty()) break;
    uint64_t size = 0;
    bool bad = false;
    for (char c : size_text) {
      int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                   : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (digit < 0 || size > (UINT64_MAX >> 4)) {
        bad = true;
        break;
      }
      size = size * 16 + static_cast<uint64_t>(digit);
    }
    if (bad || size == 0) break;
    data.remove_prefix(line_end + 2);
    if (size > data.size()) {
      out.append(data);
      break;
    }
    out.append(data.substr(0, size));
    data.remove_prefix(size);
    if (data.size() < 2) break;
    data.remove_prefix(2);
  }
  return out;
}

std::optional<Json> pick_reply(const std::string& body, int64_t awaited) {
  if (auto whole = json::parse(body)) {
    if (has_id(*whole, awaited)) return std::move(*whole);
    return std::nullopt;
  }
  std::string text = text::lossy_utf8(body);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("data:")) {
      auto value = json::parse(text::trim(line.substr(5)));
      if (value && has_id(*value, awaited)) return std::move(*value);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

Status check_headers(const McpServer& server, const std::optional<std::string>& session_id) {
  for (const auto& [name, value] : server.headers) {
    if (db::has_ascii_control(name) || db::has_ascii_control(value)) return fail("Invalid header");
  }
  if (session_id && db::has_ascii_control(*session_id)) return fail("Invalid header");
  return {};
}

// Writes all of `bytes`, waiting as needed; the error text of a failure.
Status write_all(int fd, std::string_view bytes, Deadline deadline, const CallCancel* cancel) {
  while (!bytes.empty()) {
    if (auto ready = wait_ready(fd, POLLOUT, deadline, cancel); ready != Ready::ready)
      return fail(std::string(ready == Ready::late ? not_in_time : call_cancelled));
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return fail(fs::errno_text(n < 0 ? errno : EPIPE));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// ---- https through curl ----

Result<McpHttpResponse> curl_exchange(int limit_seconds, const McpServer& server, const std::string& body,
                                      const std::optional<std::string>& session_id, std::optional<int64_t> awaited,
                                      Deadline deadline, const CallCancel* cancel) {
  const std::string& path = rt::discover_login_path();
  auto curl = core::find_user_program("curl", path);
  if (!curl) return fail("https needs curl, which was not found");
  process::Command command(*curl);
  command.args({"-q", "-sS", "-N", "-i", "--proto", "=https", "--max-time", std::to_string(std::max(limit_seconds, 1)),
                "-K", "-"})
      .env("PATH", path)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::pipe)
      .new_process_group(true);
  auto input = mcp_curl_input(*server.url, server.headers, session_id, body);
  process::give_curl_input_pipes(command, input);
  auto child = command.spawn();
  if (!child) return failf("Could not start curl: {}", child.error());
  if (!child->stdin_pipe() || !child->fd3_pipe() || !child->stdout_pipe() || !child->stderr_pipe()) {
    child->kill();
    return fail("Could not start curl");
  }
  int out = child->stdout_pipe().get();
  set_nonblocking(out);
  set_nonblocking(child->stderr_pipe().get());

  // The input is written beside the reading, so neither can block the other; once curl is
  // ended below, the writing ends too.
  std::thread writer(process::write_curl_input, std::move(child->stdin_pipe()), std::move(child->fd3_pipe()),
                     std::cref(input));
  std::string buffer;
  Result<McpHttpResponse> result = fail("The server closed without answering");
  while (true) {
    pollfd fds[2] = {{out, POLLIN, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    int ms = millis_left(deadline);
    if (ms == 0) {
      result = fail(std::string(not_in_time));
      break;
    }
    int r = ::poll(fds, 2, ms);
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents) {
      result = fail(std::string(call_cancelled));  // curl is ended below, its connection with it
      break;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char chunk[read_size];
    ssize_t n = ::read(out, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      result = fail(fs::errno_text(errno));
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (buffer.size() > max_http_response) {
      result = fail("The server's reply is too long");
      break;
    }
    auto response = mcp_http_response_parse(buffer, awaited);
    if (!response) {
      if (n == 0) break;  // "The server closed without answering"
      continue;
    }
    bool more = n > 0 && !response->reply && response->status <= 299 && awaited.has_value();
    if (!more) {
      result = std::move(*response);
      break;
    }
  }
  if (!result && result.error() != call_cancelled) {
    // curl's own message says more (a name that does not resolve, its own time limit).
    std::string err;
    Deadline one_second = Clock::now() + std::chrono::seconds(1);
    while (true) {
      std::size_t got = 0;
      std::string ignored;
      auto outcome = read_some(child->stderr_pipe().get(), err, got, ignored, one_second);
      if (outcome != ReadOutcome::data || err.size() > max_http_response) break;
    }
    std::string_view trimmed = text::trim(err);
    if (!trimmed.empty()) result = fail(std::string(trimmed));
  }
  child->stdout_pipe().reset();
  child->kill();
  writer.join();
  return result;
}

// ---- http directly ----

struct Target {
  std::string authority;  // as written
  std::string connect;    // with a port
  std::string path;
};

Target split_target(std::string_view after_scheme) {
  Target t;
  std::size_t end = after_scheme.find_first_of("/?");
  t.authority = std::string(after_scheme.substr(0, end));
  if (end == std::string_view::npos) {
    t.path = "/";
  } else if (after_scheme[end] == '?') {
    t.path = "/" + std::string(after_scheme.substr(end));
  } else {
    t.path = std::string(after_scheme.substr(end));
  }
  std::size_t bracket = t.authority.rfind(']');
  std::size_t colon = t.authority.rfind(':');
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  t.connect = has_port ? t.authority : t.authority + ":80";
  return t;
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// A numeric address with its port, or nothing.
std::optional<Endpoint> numeric_endpoint(std::string_view connect) {
  std::size_t colon = connect.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(connect.substr(0, colon));
  std::string port(connect.substr(colon + 1));
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long p = std::stoul(port);
  if (p > 65535) return std::nullopt;
  Endpoint e;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) return std::nullopt;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(p));
    e.len = sizeof(sockaddr_in6);
    return e;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&e.addr);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return std::nullopt;
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(p));
  e.len = sizeof(sockaddr_in);
  return e;
}

Result<std::vector<Endpoint>> resolve(std::string_view connect) {
  if (auto e = numeric_endpoint(connect)) return std::vector<Endpoint>{*e};
  std::size_t colon = connect.rfind(':');
  std::string host(connect.substr(0, colon));
  std::string port(colon == std::string_view::npos ? "80" : connect.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return failf("Could not reach the server: {}", ::gai_strerror(rc));
  std::vector<Endpoint> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Endpoint e;
    std::memcpy(&e.addr, a->ai_addr, a->ai_addrlen);
    e.len = a->ai_addrlen;
    out.push_back(e);
  }
  ::freeaddrinfo(found);
  return out;
}

Result<UniqueFd> connect_any(const std::vector<Endpoint>& endpoints, Deadline deadline, const CallCancel* cancel) {
  std::string last = "could not resolve to any address";
  for (const auto& e : endpoints) {
    UniqueFd fd(::socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      last = fs::errno_text(errno);
      continue;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = fs::errno_text(errno);
      continue;
    }
    if (auto ready = wait_ready(fd.get(), POLLOUT, deadline, cancel); ready != Ready::ready)
      return fail(std::string(ready == Ready::late ? not_in_time : call_cancelled));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return fd;
    last = fs::errno_text(err);
  }
  return failf("Could not reach the server: {}", last);
}

Result<McpHttpResponse> direct_exchange(const McpServer& server, const std::string& body,
                                        const std::optional<std::string>& session_id, std::optional<int64_t> awaited,
                                        Deadline deadline, const CallCancel* cancel) {
  Target target = split_target(std::string_view(*server.url).substr(7));
  auto endpoints = resolve(target.connect);
  if (!endpoints) return std::unexpected(endpoints.error());
  auto fd = connect_any(*endpoints, deadline, cancel);
  if (!fd) return std::unexpected(fd.error());
  std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json, text/event-stream\r\nContent-Type: "
      "application/json\r\nConnection: close\r\nContent-Length: {}\r\n",
      target.path, target.authority, body.size());
  for (const auto& [name, value] : server.headers) request += fmt::format("{}: {}\r\n", name, value);
  if (session_id) request += fmt::format("Mcp-Session-Id: {}\r\n", *session_id);
  request += "\r\n";
  request += body;
  if (auto w = write_all(fd->get(), request, deadline, cancel); !w) {
    if (w.error() == not_in_time || w.error() == call_cancelled) return std::unexpected(w.error());
    return failf("Could not reach the server: {}", w.error());
  }
  return read_response(fd->get(), awaited, deadline, cancel);
}

}  // namespace

CallCancel::CallCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CallCancel::cancel() const {
  const uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

ssize_t pipe_write(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && errno == EPIPE) {
    timespec zero{};
    sigtimedwait(&pipe_only, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
  return n;
}

std::optional<McpHttpResponse> mcp_http_response_parse(std::string_view bytes, std::optional<int64_t> awaited) {
  auto head = split_http_head(bytes);
  if (!head) return std::nullopt;
  McpHttpResponse response;
  response.status = head->status;
  auto encoding = rt::header_value(head->head, "transfer-encoding");
  if (encoding && text::ascii_lower(*encoding).find("chunked") != std::string::npos) {
    response.body = decode_chunks(head->rest);
  } else {
    response.body = std::string(head->rest);
  }
  if (awaited) response.reply = pick_reply(response.body, *awaited);
  response.session_id = rt::header_value(head->head, "mcp-session-id");
  return response;
}

process::CurlInput mcp_curl_input(std::string_view url, const std::map<std::string, std::string>& headers,
                                  const std::optional<std::string>& session_id, std::string body) {
  using process::escape_curl_config_value;
  std::string out = "url = " + escape_curl_config_value(url) + "\n";
  out += "request = \"POST\"\n";
  out += "header = \"Accept: application/json, text/event-stream\"\n";
  out += "header = \"Content-Type: application/json\"\n";
  for (const auto& [name, value] : headers) {
    out += "header = " + escape_curl_config_value(fmt::format("{}: {}", name, value)) + "\n";
  }
  if (session_id) out += "header = " + escape_curl_config_value("Mcp-Session-Id: " + *session_id) + "\n";
  return {.config = std::move(out), .body = std::move(body)};
}

Result<McpHttpResponse> mcp_http_exchange(int limit_seconds, const McpServer& server, const Json& message,
                                          const std::optional<std::string>& session_id, Deadline deadline,
                                          const CallCancel* cancel) {
  if (!server.url || db::has_ascii_control(*server.url)) return fail("Invalid URL");
  if (auto h = check_headers(server, session_id); !h) return std::unexpected(h.error());
  std::string body = json::write_sorted(message);
  auto awaited = awaited_id(message);
  if (server.url->starts_with("https://")) {
    return curl_exchange(limit_seconds, server, body, session_id, awaited, deadline, cancel);
  }
  if (!server.url->starts_with("http://")) return fail("Invalid URL");
  return direct_exchange(server, body, session_id, awaited, deadline, cancel);
}

}  // namespace pellakin::mcp
