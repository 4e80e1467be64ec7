#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 that answers GET /{token}/{path} through its handler,
// one thread per connection, one answer per connection, until its handle is dropped; anything
// else, a wrong token included, gets 404. The project's files for one local render are served
// by it from a fixed table.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop::video {

using RenderFileTable = std::map<std::string, std::filesystem::path>;

// Raised once by the handle; the listener's thread, blocked until a connection or this, hears it
// at once.
class ServerStop {
 public:
  ServerStop();
  ~ServerStop();
  ServerStop(const ServerStop&) = delete;
  ServerStop& operator=(const ServerStop&) = delete;
  void raise();
  bool raised() const { return raised_.load(); }
  // Readable once raised (an eventfd; -1 when none could be made, and then the listener polls).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};

// Dropping the handle raises the stop; the listener closes at once.
class FileServerHandle {
 public:
  FileServerHandle(std::string token, std::shared_ptr<ServerStop> stop, uint16_t port)
      : token_(std::move(token)), stop_(std::move(stop)), port_(port) {}
  FileServerHandle(FileServerHandle&&) = default;
  FileServerHandle& operator=(FileServerHandle&&) = default;
  ~FileServerHandle() { release(); }
  void release() {
    if (stop_) stop_->raise();
  }
  const std::string& token() const { return token_; }
  uint16_t port() const { return port_; }

 private:
  std::string token_;
  std::shared_ptr<ServerStop> stop_;
  uint16_t port_;
};

// 64 lower-case hexadecimal characters from the system's entropy source.
std::string new_render_token();

struct LoopbackRequest {
  std::string path;  // the target after "/{token}/", as sent
  std::vector<std::pair<std::string, std::string>> headers;
};
// A body, or a whole file streamed; Content-Length is added when the headers lack it.
struct LoopbackAnswer {
  uint16_t status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::filesystem::path> file;
};
// Called on the connection's own thread, so it may block.
using LoopbackHandler = std::function<LoopbackAnswer(const LoopbackRequest&)>;

// "could not serve the files ({})" when no listener can be opened.
Result<FileServerHandle> loopback_file_server(LoopbackHandler handler);
Result<FileServerHandle> render_file_server(RenderFileTable files);

}  // namespace pellakin::desktop::video
