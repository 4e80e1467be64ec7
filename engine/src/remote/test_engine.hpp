#pragma once
// Test support: an engine state on a fresh data folder with a real migrated database and an event
// hub, and a remote server on 127.0.0.1 with a blocking client socket for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/event_hub.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/remote/server.hpp"
#include "engine/src/rt/runtime.hpp"

namespace pellakin::remote::testing {

struct TestEngine {
  pellakin::testing::TempDir dir;
  core::CorePtr core = std::make_shared<core::Core>();
  std::shared_ptr<core::EventHub> hub = core::new_event_hub();

  TestEngine() {
    core->data_dir = dir.path();
    auto db = db::open_database(dir / std::string(db::DATABASE_FILE));
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
    if (db) core->db = std::move(*db);
    core->event_sink = [hub = hub](std::string_view name, const Json& payload) { hub->publish(name, payload); };
  }
  // The connection without the lock: only while no server runs on this engine.
  sqlite::Database& db() { return core->db; }
  // Under the database lock, as the server's own work takes it.
  template <class F>
  auto locked(F&& f) {
    return core->with_db(std::forward<F>(f));
  }
  void sql(std::string_view statements) {
    auto r = locked([&](sqlite::Database& db) { return db.exec(statements); });
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string scalar(std::string_view query) {
    std::lock_guard lock(core->db_mutex);
    auto st = core->db.prepare(query);
    if (!st) return "<error: " + st.error().message + ">";
    auto row = st->step();
    if (!row || !*row) return "<none>";
    return st->is_null(0) ? "<null>" : st->text(0);
  }
};

class TestServer {
 public:
  TestServer(TestEngine& engine, ServerLimits limits = {}, std::optional<std::filesystem::path> web_root = {},
             std::string_view listen = "127.0.0.1") {
    auto address = boost::asio::ip::make_address(std::string(listen));
    server = make_remote_server(engine.core, engine.hub, address, std::move(web_root), limits);
    boost::asio::ip::tcp::acceptor acceptor(rt::executor(), boost::asio::ip::tcp::endpoint(address, 0));
    port = acceptor.local_endpoint().port();
    rt::spawn(remote_accept_loop(std::move(acceptor), server));
  }
  ~TestServer() { server->shutdown->fire(); }

  std::shared_ptr<RemoteServer> server;
  uint16_t port = 0;
};

// A blocking client; reads give up after `timeout_s` so that a fault fails instead of hanging.
class Client {
 public:
  explicit Client(uint16_t port, int timeout_s = 5) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{.tv_sec = timeout_s, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the server closes; closed_by_peer() tells a close from the read limit.
  // Gives up after ten seconds of a server that keeps sending.
  std::string read_to_end() {
    std::string out = std::exchange(pending_, "");
    char buf[65536];
    closed_by_peer_ = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_by_peer_ = n == 0 || errno == ECONNRESET;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool closed_by_peer() const { return closed_by_peer_; }
  // One reply framed by its Content-Length (a HEAD reply: pass `head_only`).
  std::string read_reply(bool head_only = false) {
    while (true) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto pos = pending_.find("\r\nContent-Length: ");
        std::size_t len = pos < end && !head_only ? std::stoul(pending_.substr(pos + 18)) : 0;
        if (pending_.size() >= end + 4 + len) {
          std::string reply = pending_.substr(0, end + 4 + len);
          pending_.erase(0, end + 4 + len);
          return reply;
        }
      }
      if (!fill()) return std::exchange(pending_, "");
    }
  }
  // Reads until `marker` has arrived (or the limit); returns everything read so far.
  std::string read_until(std::string_view marker) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pending_.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
      if (!fill()) break;
    }
    return pending_;
  }
  std::string& pending() { return pending_; }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool closed_by_peer_ = false;
  std::string pending_;
};

// The status of a reply head ("HTTP/1.1 200 OK..." gives 200), and its body.
inline int status_of(std::string_view reply) {
  return reply.size() >= 12 && reply.starts_with("HTTP/1.1 ") ? std::stoi(std::string(reply.substr(9, 3))) : 0;
}
inline std::string body_of(std::string_view reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string() : std::string(reply.substr(end + 4));
}
inline bool has_header(std::string_view reply, std::string_view line) {
  auto end = reply.find("\r\n\r\n");
  return reply.substr(0, end + 2).find(std::string("\r\n") + std::string(line) + "\r\n") != std::string_view::npos;
}

// A request with a Host header and optional extra header lines and body.
inline std::string request(std::string_view method, std::string_view path, std::string_view extra = {},
                           std::string_view body = {}, bool with_length = true) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += extra;
  if (with_length && (!body.empty() || method == "POST")) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace pellakin::remote::testing
