#pragma once
// Tests only: a scripted HTTP server on 127.0.0.1. Each accepted connection gets the next
// script: its request (head and Content-Length body) is kept, the script's pieces are written,
// and then the connection stays open until the test lets it go (`release`) or is closed at once.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/testing/free_port.hpp"

namespace pellakin::testing {

struct Script {
  std::vector<std::string> pieces;
  bool hold_open = false;  // keep the connection until release()
};

class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    const auto listener = listen_on_loopback();
    listener_ = UniqueFd(listener.fd);
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHttpServer() {
    release();
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void release() {
    std::lock_guard g(lock_);
    released_ = true;
    changed_.notify_all();
  }
  // The requests received so far, as sent.
  std::vector<std::string> requests() {
    std::lock_guard g(lock_);
    return requests_;
  }

 private:
  // Connections are served one after another, each on its own thread once accepted, so a held
  // connection does not stop the next one.
  void serve() {
    std::vector<std::thread> running;
    for (auto& script : scripts_) {
      UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
      if (!conn) break;
      std::string request = read_request(conn.get());
      {
        std::lock_guard g(lock_);
        requests_.push_back(request);
      }
      running.emplace_back([this, &script, conn = std::move(conn)]() mutable { answer(script, std::move(conn)); });
    }
    for (auto& t : running) t.join();
  }

  void answer(const Script& script, UniqueFd conn) {
    {
      for (const auto& piece : script.pieces) {
        std::string_view rest(piece);
        while (!rest.empty()) {
          ssize_t n = ::send(conn.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      }
      if (script.hold_open) {
        std::unique_lock g(lock_);
        changed_.wait(g, [&] { return released_; });
      }
    }
  }

  static std::string read_request(int fd) {
    std::string data;
    char c[4096];
    std::size_t want = std::string::npos;
    while (data.size() < want) {
      ssize_t n = ::read(fd, c, sizeof c);
      if (n <= 0) break;
      data.append(c, static_cast<std::size_t>(n));
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        std::size_t length = 0;
        auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
        want = end + 4 + length;
      }
    }
    return data;
  }

  std::vector<Script> scripts_;
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<std::string> requests_;
};

// A complete response with a Content-Length body.
inline std::string http_response(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra_headers + "\r\n" + body;
}

}  // namespace pellakin::testing
