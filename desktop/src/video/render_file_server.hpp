#pragma once
// The project's files for one local render: a tiny HTTP/1.1 server on 127.0.0.1 that answers
// GET /{token}/{name} with exactly the files of its table, one thread per connection, until
// its handle is dropped.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/core/result.hpp"

namespace pellakin::desktop::video {

using RenderFileTable = std::map<std::string, std::filesystem::path>;

// Dropping the handle raises the stop flag; the listener closes within one idle pause.
class FileServerHandle {
 public:
  FileServerHandle(std::string token, std::shared_ptr<std::atomic<bool>> stop, uint16_t port)
      : token_(std::move(token)), stop_(std::move(stop)), port_(port) {}
  FileServerHandle(FileServerHandle&&) = default;
  FileServerHandle& operator=(FileServerHandle&&) = default;
  ~FileServerHandle() { release(); }
  void release() {
    if (stop_) stop_->store(true);
  }
  const std::string& token() const { return token_; }
  uint16_t port() const { return port_; }

 private:
  std::string token_;
  std::shared_ptr<std::atomic<bool>> stop_;
  uint16_t port_;
};

// 64 lower-case hexadecimal characters from the system's entropy source.
std::string new_render_token();

// "could not serve the files ({})" when no listener can be opened.
Result<FileServerHandle> render_file_server(RenderFileTable files);

}  // namespace pellakin::desktop::video
